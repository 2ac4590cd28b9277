// Serves the built page on loopback with the program's content policy and drives it in
// Chromium; a fake command bridge, installed before the page's own script, records every
// command and answers it, and the tests play the core's events through the page's own
// dispatch.
import { mkdirSync, readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";

const UI = resolve(__dirname, "../..");
export const DIST = process.env.ONDRIX_UI_DIST ?? join(UI, "dist");
export const ARTIFACTS = process.env.ONDRIX_PAGE_ARTIFACTS ?? "";
const APP_CONFIG = process.env.ONDRIX_APP_CONFIG ?? join(UI, "../app_config.cpp");

// The policy the program serves its pages with, read from its configuration source; the
// program adds the page's script hashes to script-src, and the built page has no inline
// script, so 'self' is all of it here.
export function contentPolicy(): string {
  const source = readFileSync(APP_CONFIG, "utf8");
  const header = readFileSync(APP_CONFIG.replace(/\.cpp$/, ".hpp"), "utf8");
  const bridge = /kBridgeOrigin\s*=\s*"([^"]+)"/.exec(header)?.[1];
  const body = /configured_content_security_policy\(\)\s*\{([\s\S]*?)\n\}/.exec(source)?.[1];
  if (!bridge || !body) throw new Error("no content policy in " + APP_CONFIG);
  const parts = [...body.matchAll(/"([^"]*)"|std::string\(kBridgeOrigin\)/g)].map((m) => m[1] ?? bridge);
  const configured = parts.join("");
  return /script-src/.test(configured) ? configured : `${configured}; script-src 'self'`;
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

export async function serve(): Promise<{ url: string; close: () => Promise<void> }> {
  const policy = contentPolicy();
  const server: Server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0])).replace(/^(\.\.[/\\])+/, "");
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const bytes = await readFile(file);
      const headers: Record<string, string> = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
      res.writeHead(200, headers).end(bytes);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(() => ok())) };
}

export function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.ONDRIX_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
  });
}

export interface FakeInit {
  items: unknown[];
  settings: Record<string, unknown>;
  queueRunning?: boolean;
  inspect?: Record<string, unknown>;
  failures?: Record<string, string>;
  replies?: Record<string, unknown>;
  // The list every basket reply carries, and the error text of its operations but get.
  basket?: unknown[];
  basketError?: string;
  // Commands answered only when the test releases them (release(cmd, value)).
  hold?: string[];
}

export const SETTINGS = {
  downloadDir: "",
  categoryFolders: true,
  connections: 8,
  maxParallel: 3,
  speedLimitKbps: 0,
  captureEnabled: true,
  captureExtensions: "zip",
  startWithWindows: false,
  soundOnComplete: false,
  notifyOnComplete: true,
  clipboardMonitor: false,
  closeToTray: true,
  autoUpdate: true,
  language: "auto",
  setupDone: true,
};

// Every section of the settings filled, as the options dialog shows them all.
export const FULL_SETTINGS = {
  ...SETTINGS,
  scheduler: { enabled: false, start: "02:00", stop: "", days: [true, true, true, true, true, false, false], shutdownWhenDone: false },
  proxy: { mode: "system", kind: "http", host: "", port: 0, user: "", passwordEnc: "", bypass: "" },
  antivirus: { markInternet: true, scan: true, extensions: "exe msi", command: "/usr/bin/clamscan", args: "--no-summary %f" },
};

// The page's 24 languages.
export const LANGUAGES = [
  "ar", "bn", "de", "en", "es", "fa", "fi", "fr", "ha", "hi", "id", "it",
  "ja", "ko", "pl", "pt-BR", "ru", "sw", "tr", "uk", "ur", "vi", "wo", "zh-CN",
];

// Runs in the page before its own script.
function installFake(init: FakeInit) {
  type Call = { cmd: string; args: Record<string, unknown> };
  const state = {
    calls: [] as Call[],
    violations: [] as string[],
    nextId: 1000,
    shifts: [] as number[],
    held: {} as Record<string, (reply: unknown) => void>,
    // Tests may change these while the page runs.
    failures: { ...(init.failures ?? {}) } as Record<string, string>,
    replies: { ...(init.replies ?? {}) } as Record<string, unknown>,
  };
  (window as unknown as { __fake: typeof state }).__fake = state;
  document.addEventListener("securitypolicyviolation", (e) => state.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) state.shifts.push((entry as unknown as { value: number }).value);
  }).observe({ type: "layout-shift", buffered: true });
  const answer = (cmd: string, args: Record<string, unknown>) => {
    if (cmd in state.failures) return { ok: false, error: state.failures[cmd] };
    switch (cmd) {
      case "plugin:event|listen":
        return { ok: true, value: args.handler };
      case "list":
        return { ok: true, value: init.items };
      case "queue_running":
        return { ok: true, value: !!init.queueRunning };
      case "get_settings":
        return { ok: true, value: init.settings };
      case "basket": {
        const op = (args.op as { op?: string } | undefined)?.op;
        if (init.basketError && op !== "get") return { ok: true, value: { ok: false, error: init.basketError } };
        const items = init.basket ?? [];
        return { ok: true, value: { ok: true, items, count: items.length } };
      }
      case "base_dir":
        return { ok: true, value: "/home/user/Downloads" };
      case "add":
        return { ok: true, value: state.nextId++ };
      case "simplify_name":
        return { ok: true, value: String(args.title).replace(/[^\p{L}\p{N}]+/gu, " ").trim() };
      case "inspect_media": {
        const reply = init.inspect?.[String(args.url)];
        return reply ? { ok: true, value: reply } : { ok: false, error: "not an HLS playlist" };
      }
      default:
        return { ok: true, value: cmd in state.replies ? state.replies[cmd] : null };
    }
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      ondrix: {
        postMessage(message: Call) {
          state.calls.push({ cmd: message.cmd, args: JSON.parse(JSON.stringify(message.args ?? {})) });
          if (init.hold?.includes(message.cmd)) {
            return new Promise((ok) => (state.held[message.cmd] = (value) => ok({ ok: true, value })));
          }
          return Promise.resolve(answer(message.cmd, message.args ?? {}));
        },
      },
    },
  };
}

export interface Session {
  page: Page;
  context: BrowserContext;
  errors: string[];
  calls: (prefix?: string) => Promise<{ cmd: string; args: Record<string, unknown> }[]>;
  emit: (event: string, payload: unknown) => Promise<void>;
  violations: () => Promise<string[]>;
  // Answers a held command with `value`, once it has been called.
  release: (cmd: string, value: unknown) => Promise<void>;
  shot: (name: string) => Promise<void>;
}

export async function open(
  browser: Browser,
  base: string,
  init: FakeInit,
  options: {
    query?: string;
    locale?: string;
    dark?: boolean;
    width?: number;
    height?: number;
    // The desktop asks for less motion.
    reducedMotion?: boolean;
    // Runs before the page loads (a fake clock, an init script of the test's own).
    before?: (page: Page) => Promise<void>;
  } = {},
): Promise<Session> {
  const context = await browser.newContext({
    locale: options.locale ?? "en-US",
    colorScheme: options.dark ? "dark" : "light",
    viewport: { width: options.width ?? 1000, height: options.height ?? 620 },
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
    timezoneId: "UTC",
  });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(`${e}${process.env.ONDRIX_PAGE_STACKS ? e.stack : ""}`));
  await page.addInitScript(installFake, init);
  await options.before?.(page);
  await page.goto(base + "index.html" + (options.query ?? ""));
  await page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "get_settings"));
  return {
    page,
    context,
    errors,
    calls: (prefix = "") =>
      page.evaluate(
        (p) =>
          (window as unknown as { __fake: { calls: { cmd: string; args: Record<string, unknown> }[] } }).__fake.calls.filter(
            (c) => !c.cmd.startsWith("plugin:event") && c.cmd.startsWith(p),
          ),
        prefix,
      ),
    emit: (event, payload) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __ondrixDispatch: (e: string, p: unknown) => void }).__ondrixDispatch(e as string, p),
        [event, payload] as const,
      ),
    violations: () => page.evaluate(() => (window as unknown as { __fake: { violations: string[] } }).__fake.violations),
    release: async (cmd, value) => {
      type Held = { __fake: { held: Record<string, (v: unknown) => void> } };
      await page.waitForFunction((c) => !!(window as unknown as Held).__fake.held[c], cmd);
      await page.evaluate(([c, v]) => (window as unknown as Held).__fake.held[c as string](v), [cmd, value] as const);
    },
    shot: async (name) => {
      if (!ARTIFACTS) return;
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
    },
  };
}

let nextId = 1;
export function item(over: Record<string, unknown> = {}): Record<string, unknown> {
  const id = (over.id as number) ?? nextId++;
  return {
    id,
    url: `https://files.example/${id}.zip`,
    dir: "/home/user/Downloads",
    filename: `file-${id}.zip`,
    path: null,
    size: 1_048_576,
    downloaded: 0,
    status: "paused",
    error: null,
    added: 1_760_000_000 + id * 60,
    max_connections: 8,
    headers: [],
    filename_override: null,
    speed: 0,
    connections: 0,
    resumable: true,
    segments: [],
    parts: null,
    kind: "file",
    audio_url: null,
    work_dir: null,
    auto_dir: false,
    quality: null,
    scan: null,
    ...over,
  };
}

// One Chromium and one page server for a test file, and the session a test opened checked
// for console errors and policy violations when it ends.
// The bar's motion: a steady download's step must start no animation (the page would draw
// every frame while it runs), a jump moves unless the desktop asks for less motion. `bar`
// selects the bar's fill; `step(downloaded)` plays the event.
export async function checkBarMotion(s: Session, bar: string, step: (downloaded: number) => Promise<void>, reduced: boolean) {
  const running = () => s.page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length);
  const width = () => s.page.$eval(bar, (e) => (e as HTMLElement).style.width);
  const before = await width();
  await step(530_000); // 50.0 % to 50.5 % of 1 MiB
  expect(await width()).not.toBe(before);
  expect(await running()).toBe(0);
  await step(1_000_000); // a jump to 95 %
  expect(await width()).toMatch(/^95\./);
  expect(await running()).toBe(reduced ? 0 : 1);
}

export function pageSuite() {
  const suite = {
    browser: null as unknown as Browser,
    server: null as unknown as { url: string; close: () => Promise<void> },
    session: null as Session | null,
  };
  beforeAll(async () => {
    [suite.browser, suite.server] = await Promise.all([launch(), serve()]);
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  afterEach(async () => {
    if (!suite.session) return;
    const s = suite.session;
    suite.session = null;
    const violations = await s.violations();
    await s.context.close();
    expect(s.errors).toEqual([]);
    expect(violations).toEqual([]);
  });
  return suite;
}
