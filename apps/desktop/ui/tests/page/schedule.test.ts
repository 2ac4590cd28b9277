// The scheduler, the end-of-queue shutdown, the chime and the four small dialogs, in
// Chromium over the fake bridge; the scheduler's time comes from Playwright's clock.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { item, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

// Sunday 20 December 2026; the pages run in UTC.
// The clock starts well before the minute, so that a slow page load stays before it.
const SUNDAY_0159 = new Date("2026-12-20T01:59:00Z");
const SCHEDULED = {
  ...SETTINGS,
  scheduler: { enabled: true, start: "02:00", stop: "", days: [true, true, true, true, true, false, true], shutdownWhenDone: true },
};

async function main(over: Record<string, unknown> = {}, options: Parameters<typeof open>[3] = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: [], settings: SETTINGS, ...over }, options);
  await suite.session.page.waitForSelector(".main-view");
  return suite.session;
}

const dialog = '[role="dialog"]';

// Holds the answers to `cmd` until the test lets them go, with the fake's answer or a failure.
async function hold(page: Page, cmd: string) {
  await page.evaluate((cmd) => {
    type Msg = { cmd: string };
    const w = window as unknown as {
      webkit: { messageHandlers: { ondrix: { postMessage: (m: Msg) => Promise<unknown> } } };
      __held: Record<string, ((error?: string) => void)[]>;
    };
    w.__held ??= {};
    w.__held[cmd] = [];
    const real = w.webkit.messageHandlers.ondrix.postMessage;
    w.webkit.messageHandlers.ondrix.postMessage = (m) => {
      if (m.cmd !== cmd) return real(m);
      return new Promise((ok) => w.__held[cmd].push((error) => (error ? ok({ ok: false, error }) : ok(real(m)))));
    };
  }, cmd);
  return {
    waiting: () => page.evaluate((cmd) => (window as unknown as { __held: Record<string, unknown[]> }).__held[cmd].length, cmd),
    release: (error?: string) =>
      page.evaluate(
        ([cmd, error]) => {
          const w = window as unknown as { __held: Record<string, ((e?: string) => void)[]> };
          for (const f of w.__held[cmd as string].splice(0)) f(error ?? undefined);
        },
        [cmd, error ?? null] as const,
      ),
  };
}

describe("scheduler and shutdown", () => {
  it("starts the queue once at 02:00 on a ticked Sunday; the end of that queue counts down to a shutdown that only its button cancels", async () => {
    const s = await main({ settings: SCHEDULED }, { before: (page) => page.clock.install({ time: SUNDAY_0159 }) });
    await s.page.clock.pauseAt(new Date("2026-12-20T01:59:45Z"));
    expect(await s.calls("start_queue")).toEqual([]);
    await s.page.clock.runFor(15_000); // 02:00:00
    await s.page.clock.runFor(15_000);
    expect((await s.calls("start_queue")).length).toBe(1);
    await s.page.clock.runFor(120_000);
    expect((await s.calls("start_queue")).length).toBe(1);

    await s.emit("queue-finished", null);
    await s.page.waitForSelector('[role="alertdialog"]');
    expect((await s.calls("shutdown_pc")).length).toBe(1);
    expect(await s.page.textContent('[role="alertdialog"] h2')).toBe("Shutting down the computer in 60 s");
    expect(await s.page.textContent('[role="alertdialog"] p')).toBe("The scheduled queue has finished.");
    expect(await s.page.evaluate(() => document.activeElement?.getAttribute("data-action"))).toBe("cancel-shutdown");
    await s.page.clock.runFor(1000);
    expect(await s.page.textContent('[role="alertdialog"] h2')).toBe("Shutting down the computer in 59 s");
    await s.page.clock.runFor(2000);
    expect(await s.page.textContent('[role="alertdialog"] h2')).toBe("Shutting down the computer in 57 s");
    await s.page.keyboard.press("Escape");
    await s.page.mouse.click(5, 300);
    expect(await s.page.isVisible('[role="alertdialog"]')).toBe(true);
    // Shortcuts sleep under the notice.
    await s.page.keyboard.press("Control+n");
    expect(await s.page.$("#add-url")).toBeNull();
    await s.page.click('[data-action="cancel-shutdown"]');
    await s.page.waitForSelector('[role="alertdialog"]', { state: "detached" });
    expect((await s.calls("cancel_shutdown")).length).toBe(1);
    // A second end of the queue (the user's own start this time) shuts nothing down.
    await s.emit("queue-finished", null);
    await s.page.clock.runFor(1000);
    expect((await s.calls("shutdown_pc")).length).toBe(1);
    expect(await s.page.$('[role="alertdialog"]')).toBeNull();
  });

  it("a failing shutdown shows its text in the status bar and no countdown", async () => {
    const s = await main(
      { settings: SCHEDULED, failures: { shutdown_pc: "Failed to schedule shutdown: Access denied" } },
      { before: (page) => page.clock.install({ time: new Date("2026-12-20T02:00:03Z") }) },
    );
    await s.page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "start_queue"));
    await s.emit("queue-finished", null);
    await s.page.waitForSelector(".statusbar .err");
    expect(await s.page.textContent(".statusbar .err-text")).toBe("Failed to schedule shutdown: Access denied");
    expect(await s.page.$('[role="alertdialog"]')).toBeNull();
  });
});

describe("chime", () => {
  it("plays two tones with their envelope for a completed download only, and only with the sound on", async () => {
    const wrap = () => {
      const Real = window.AudioContext;
      const log: string[] = [];
      (window as unknown as { __audio: string[] }).__audio = log;
      // Times are logged against the context's clock at the chime's first call.
      let base: number | null = null;
      const at = (_ctx: AudioContext, t: number) => ((base ??= t), (t - base).toFixed(2));
      const watch = (ctx: AudioContext, p: AudioParam, name: string) => {
        for (const m of ["setValueAtTime", "linearRampToValueAtTime", "exponentialRampToValueAtTime"] as const) {
          const f = p[m].bind(p);
          p[m] = ((v: number, t: number) => (log.push(`${name} ${m} ${v} +${at(ctx, t)}`), f(v, t))) as never;
        }
      };
      window.AudioContext = class extends Real {
        constructor(o?: AudioContextOptions) {
          super(o);
          log.push("context");
        }
        createOscillator() {
          const o = super.createOscillator();
          watch(this, o.frequency, "freq");
          const start = o.start.bind(o);
          const stop = o.stop.bind(o);
          o.start = (t = 0) => (log.push(`start +${at(this, t)}`), start(t));
          o.stop = (t = 0) => (log.push(`stop +${at(this, t)}`), stop(t));
          return o;
        }
        createGain() {
          const g = super.createGain();
          watch(this, g.gain, "gain");
          return g;
        }
      } as typeof AudioContext;
    };
    const s = await main({ settings: { ...SETTINGS, soundOnComplete: true } }, { before: (page) => page.addInitScript(wrap) });
    const audio = () => s.page.evaluate(() => (window as unknown as { __audio: string[] }).__audio);
    await s.emit("download-finished", { id: 1, status: "error", filename: "a.zip" });
    expect(await audio()).toEqual([]);
    await s.emit("download-finished", { id: 2, status: "completed", filename: "b.zip" });
    const log = await audio();
    expect(log[0]).toBe("context");
    expect(log.filter((l) => l.startsWith("freq"))).toEqual(["freq setValueAtTime 880 +0.00", "freq setValueAtTime 1318.5 +0.12"]);
    expect(log.filter((l) => l.startsWith("gain"))).toEqual([
      "gain setValueAtTime 0 +0.00",
      "gain linearRampToValueAtTime 0.18 +0.02",
      "gain exponentialRampToValueAtTime 0.001 +0.45",
      "gain setValueAtTime 0 +0.12",
      "gain linearRampToValueAtTime 0.18 +0.14",
      "gain exponentialRampToValueAtTime 0.001 +0.57",
    ]);
    expect(log.filter((l) => /^(start|stop)/.test(l))).toEqual(["start +0.00", "stop +0.50", "start +0.12", "stop +0.62"]);
    await s.emit("download-finished", { id: 3, status: "completed", filename: "c.zip" });
    expect((await audio()).filter((l) => l === "context").length).toBe(1);
    // Sound off: silence.
    await s.emit("settings", { ...SETTINGS, soundOnComplete: false });
    const before = (await audio()).length;
    await s.emit("download-finished", { id: 4, status: "completed", filename: "d.zip" });
    expect((await audio()).length).toBe(before);
  });
});

describe("rename and remove", () => {
  it("selects the name before its extension, sends it as typed and keeps a failure's text", async () => {
    const s = await main({ items: [item({ id: 7, filename: "archive.tar.gz", status: "paused" })], failures: { rename: "A file named “x.gz” already exists" } });
    await s.page.click('[data-id="7"]');
    const opener = await s.page.evaluateHandle(() => document.activeElement);
    await s.page.keyboard.press("F2");
    await s.page.waitForSelector("#rename-name");
    expect(await s.page.evaluate(() => {
      const f = document.activeElement as HTMLInputElement;
      return [f.id, f.value.slice(f.selectionStart ?? 0, f.selectionEnd ?? 0)];
    })).toEqual(["rename-name", "archive.tar"]);
    expect(await s.page.isVisible("text=what has already been downloaded is kept")).toBe(true);
    await s.page.keyboard.type("x");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector(`${dialog} .error`);
    expect(await s.page.textContent(`${dialog} .error`)).toBe("A file named “x.gz” already exists");
    expect((await s.calls("rename")).map((c) => c.args)).toEqual([{ id: 7, name: "x.gz" }]);
    await s.page.evaluate(() => delete (window as unknown as { __fake: { failures: Record<string, string> } }).__fake.failures.rename);
    await s.page.click('[data-action="rename"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    expect(await s.page.evaluate((el) => el !== document.body && document.activeElement === el, opener)).toBe(true);
  });

  it("asks with the item's name, starts on Cancel so Enter removes nothing, and Clean keeps the files", async () => {
    const s = await main({ items: [item({ id: 1, filename: "report.pdf", status: "completed" }), item({ id: 2, status: "completed" })] });
    await s.page.click('[data-id="1"]');
    await s.page.keyboard.press("Delete");
    await s.page.waitForSelector(dialog);
    expect(await s.page.textContent(`${dialog} h2`)).toBe("Remove “report.pdf” from the list?");
    expect(await s.page.evaluate(() => document.activeElement?.getAttribute("data-action"))).toBe("cancel");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector(dialog, { state: "detached" });
    expect(await s.calls("remove")).toEqual([]);
    await s.page.click('[data-id="1"]');
    await s.page.keyboard.press("Delete");
    await s.page.check('[data-key="deleteFile"]');
    await s.page.click('[data-action="delete"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    await s.page.click('[data-tb="clean"]');
    await s.page.waitForSelector(dialog);
    expect(await s.page.textContent(`${dialog} h2`)).toBe("Remove the 2 completed downloads from the list?");
    expect(await s.page.$('[data-key="deleteFile"]')).toBeNull();
    await s.page.click('[data-action="delete"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    expect((await s.calls("remove")).map((c) => c.args)).toEqual([
      { ids: [1], deleteFile: true },
      { ids: [1, 2], deleteFile: false },
    ]);
  });
});

describe("escape in the small dialogs", () => {
  it("the removal closes on Escape from anywhere inside it but not from outside; the rename from anywhere", async () => {
    const s = await main({ items: [item({ id: 1, filename: "report.pdf", status: "completed" })] });
    await s.page.click('[data-id="1"]');
    const ask = async () => {
      await s.page.keyboard.press("Delete");
      await s.page.waitForSelector(dialog);
    };
    const blur = () => s.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    // From Cancel, the check box, the Delete button and the panel itself.
    for (const inside of ['[data-action="cancel"]', '[data-key="deleteFile"]', '[data-action="delete"]', '[role="dialog"]']) {
      await ask();
      await s.page.focus(inside);
      await s.page.keyboard.press("Escape");
      await s.page.waitForSelector(dialog, { state: "detached" });
    }
    // With the focus outside the dialog, Escape leaves it open; its backdrop still closes it.
    await ask();
    await blur();
    expect(await s.page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await s.page.keyboard.press("Escape");
    await s.page.waitForTimeout(100);
    expect(await s.page.isVisible(dialog)).toBe(true);
    await s.page.mouse.click(5, 300);
    await s.page.waitForSelector(dialog, { state: "detached" });
    expect(await s.calls("remove")).toEqual([]);
    // The rename dialog closes on Escape wherever the focus is.
    await s.page.click('[data-id="1"]');
    await s.page.keyboard.press("F2");
    await s.page.waitForSelector("#rename-name");
    await blur();
    await s.page.keyboard.press("Escape");
    await s.page.waitForSelector(dialog, { state: "detached" });
  });
});

describe("welcome", () => {
  it("needs a folder, saves the three choices, makes no folders when unchecked and goes with the settings event", async () => {
    const first = { ...SETTINGS, setupDone: false, downloadDir: "" };
    const s = await main({ settings: first, failures: { base_dir: "no Downloads folder" } });
    await s.page.waitForSelector('[data-action="start"]');
    expect(await s.page.textContent(`${dialog} h2`)).toBe("Welcome to Ondrix");
    expect(await s.page.isDisabled('[data-action="start"]')).toBe(true);
    await s.page.keyboard.press("Escape");
    await s.page.mouse.click(5, 300);
    expect(await s.page.isVisible(dialog)).toBe(true);
    await s.page.fill("#welcome-dir", "  /home/user/Get  ");
    await s.page.uncheck('[data-key="categories"]');
    expect(await s.page.isVisible("text=are created in the download folder")).toBe(false);
    await s.page.click('[data-action="start"]');
    await s.page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "set_settings"));
    const [saved] = await s.calls("set_settings");
    expect(saved.args.settings).toEqual({ ...first, downloadDir: "/home/user/Get", categoryFolders: false, setupDone: true });
    expect(await s.calls("create_category_folders")).toEqual([]);
    expect(await s.page.isVisible(dialog)).toBe(true);
    await s.emit("settings", { ...first, downloadDir: "/home/user/Get", categoryFolders: false, setupDone: true });
    await s.page.waitForSelector(dialog, { state: "detached" });
  });

  it("a folder creation failing after the dialog has gone shows in the status bar", async () => {
    const first = { ...SETTINGS, setupDone: false };
    const s = await main({ settings: first, failures: {} });
    await s.page.waitForFunction(() => (document.querySelector("#welcome-dir") as HTMLInputElement | null)?.value === "/home/user/Downloads");
    const folders = await hold(s.page, "create_category_folders");
    await s.page.click('[data-action="start"]');
    await s.page.waitForFunction(() => (window as unknown as { __held: Record<string, unknown[]> }).__held.create_category_folders.length === 1);
    await s.emit("settings", { ...first, setupDone: true });
    await s.page.waitForSelector(dialog, { state: "detached" });
    await folders.release("Permission denied: /home/user/Downloads/Video");
    await s.page.waitForSelector(".statusbar .err");
    expect(await s.page.textContent(".statusbar .err-text")).toBe("Permission denied: /home/user/Downloads/Video");
  });
});

describe("update dialog", () => {
  it("shows the notes as text, follows the download and lets a failed install be retried", async () => {
    const s = await main({ items: [item({ status: "downloading", speed: 1000 })] });
    await s.emit("update", { version: "0.4.0", notes: "Fixes:\n<b>bold</b> <img src=x onerror=alert(1)>" });
    await s.page.click(".statusbar .update");
    await s.page.waitForSelector(dialog);
    expect(await s.page.textContent(`${dialog} h2`)).toBe("Ondrix 0.4.0 is available");
    expect(await s.page.$eval(".notes", (n) => [n.innerText, n.children.length])).toEqual(["Fixes:\n<b>bold</b> <img src=x onerror=alert(1)>", 0]);
    expect(await s.page.isVisible("text=The running download will be paused")).toBe(true);
    const install = await hold(s.page, "install_update");
    await s.page.click('[data-action="install"]');
    await s.page.waitForSelector('[data-state="downloading"]');
    expect(await s.page.textContent('[data-action="install"]')).toBe("Installing…");
    expect(await s.page.isDisabled('[data-action="later"]')).toBe(true);
    const bar = () => s.page.$eval(".fill", (f) => (f as HTMLElement).style.width);
    expect(await bar()).toBe("5%");
    await s.emit("update-progress", { done: 262_144, total: 1_048_576 });
    expect((await s.page.textContent('[data-state="downloading"]'))?.replace(/\s+/g, " ").trim()).toBe(
      "Downloading the update… 25% (256.0 KB of 1.00 MB)",
    );
    expect(await bar()).toBe("25%");
    await s.emit("update-progress", { done: 999, total: 1000 });
    expect(await s.page.textContent('[data-state="downloading"]')).toContain("99%");
    await s.emit("update-progress", { done: 5000, total: null });
    expect(await bar()).toBe("5%");
    expect((await s.page.textContent('[data-state="downloading"]'))?.trim()).toBe("Downloading the update…");
    await s.page.keyboard.press("Escape");
    expect(await s.page.isVisible(dialog)).toBe(true);
    await install.release("The update could not be downloaded");
    await s.page.waitForSelector(`${dialog} .error`);
    expect(await s.page.textContent(`${dialog} .error`)).toBe("The update could not be downloaded");
    expect(await s.page.isEnabled('[data-action="install"]')).toBe(true);
    expect(await s.page.isEnabled('[data-action="later"]')).toBe(true);
    await s.page.click('[data-action="later"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    expect(await s.page.evaluate(() => document.activeElement?.classList.contains("update"))).toBe(true);
  });
});

describe("screenshots", () => {
  it.each([
    ["en", false],
    ["en", true],
    ["ar", false],
    ["ar", true],
  ] as const)("%s dark %s: options, welcome, shutdown notice, update", async (locale, dark) => {
    const settings = {
      ...SCHEDULED,
      proxy: { mode: "manual", kind: "http", host: "proxy.lan", port: 3128, user: "me", passwordEnc: "ab", bypass: "" },
      antivirus: { markInternet: true, scan: true, extensions: "exe", command: "", args: "%f" },
    };
    const s = await main({ settings }, { locale, dark, before: (page) => page.clock.install({ time: new Date("2026-12-20T02:00:02Z") }) });
    const name = (what: string) => `${what}-${locale}-${dark ? "dark" : "light"}`;
    await s.page.click('[data-tb="options"]');
    await s.page.waitForSelector(dialog);
    await s.shot(name("options-general"));
    await s.page.click('[data-tab="proxy"]');
    await s.shot(name("options-proxy"));
    await s.page.click('[data-tab="scheduler"]');
    expect(await s.page.inputValue("#opt-start")).toBe(locale === "ar" ? "٠٢" : "02");
    await s.shot(name("options-scheduler"));
    await s.page.keyboard.press("Escape");
    await s.emit("update", { version: "0.4.0", notes: "Faster downloads.\nFixes." });
    await s.page.click(".statusbar .update");
    await s.page.waitForSelector(dialog);
    await s.shot(name("update"));
    await s.page.keyboard.press("Escape");
    await s.page.waitForSelector(dialog, { state: "detached" });
    await s.page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "start_queue"));
    await s.emit("queue-finished", null);
    await s.page.waitForSelector('[role="alertdialog"]');
    await s.shot(name("shutdown"));
    await s.page.click('[data-action="cancel-shutdown"]');
    await s.emit("settings", { ...settings, setupDone: false });
    await s.page.waitForSelector('[data-action="start"]');
    await s.shot(name("welcome"));
    expect(await s.page.getAttribute("html", "dir")).toBe(locale === "ar" ? "rtl" : "ltr");
  });
});
