// What a user does and sees on the main window's page: what the actions act on, what a
// click selects, what the dialogs say and how long their answers stay.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST, item, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const ITEMS = [
  item({ id: 1, filename: "archive.zip", status: "completed", downloaded: 1_048_576, added: 1_760_000_100 }),
  item({ id: 2, filename: "movie.mp4", status: "paused", downloaded: 524_288, added: 1_760_000_200 }),
  item({ id: 3, filename: "song.mp3", status: "paused", downloaded: 0, added: 1_760_000_300 }),
  item({ id: 4, filename: "clip.mkv", status: "queued", downloaded: 0, added: 1_760_000_400 }),
];

async function start(over: Record<string, unknown> = {}, options: Parameters<typeof open>[3] = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: ITEMS, settings: SETTINGS, ...over }, options);
  await suite.session.page.waitForSelector(".row");
  return suite.session;
}

const enabled = (s: Session, name: string) => s.page.$eval(`[data-tb="${name}"]`, (b) => !(b as HTMLButtonElement).disabled);
const removeCalls = async (s: Session) => (await s.calls("remove")).map((c) => c.args);
const textSelection = (s: Session) => s.page.evaluate(() => window.getSelection()?.toString() ?? "");

describe("actions act on the rows in view", () => {
  it("a view without the selected rows offers no Delete, neither button nor key", async () => {
    const s = await start();
    await s.page.click('[data-id="2"]');
    expect(await enabled(s, "delete")).toBe(true);
    await s.page.click('[data-node="basket"]');
    await s.page.waitForSelector(".row", { state: "detached" });
    expect(await enabled(s, "delete")).toBe(false);
    await s.page.keyboard.press("Delete");
    expect(await s.page.$('[role="dialog"]')).toBeNull();
    // Back in a view that shows the download, nothing is selected any more.
    await s.page.click('[data-node="all"]');
    await s.page.waitForSelector(".row");
    expect(await s.page.$$eval('.row[aria-selected="true"]', (r) => r.length)).toBe(0);
    expect(await enabled(s, "delete")).toBe(false);
  });

  it("another view keeps only the selected rows it shows, and the actions take only those", async () => {
    const s = await start();
    await s.page.click('[data-id="1"]');
    await s.page.click('[data-id="3"]', { modifiers: ["Control"] });
    await s.page.click('[data-node="unfinished"]');
    await s.page.waitForSelector('[data-id="1"]', { state: "detached" });
    await s.page.keyboard.press("Delete");
    await s.page.waitForSelector('[role="dialog"]');
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Remove “song.mp3” from the list?");
    await s.page.click('[data-action="delete"]');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect(await removeCalls(s)).toEqual([{ ids: [3], deleteFile: false }]);
  });

  it("a selected row that leaves the view while shown is not acted on", async () => {
    const s = await start();
    await s.page.click('[data-node="unfinished"]');
    await s.page.click('[data-id="2"]');
    await s.page.click('[data-id="3"]', { modifiers: ["Control"] });
    // Download 2 finishes: it leaves the Unfinished view.
    await s.emit("downloads", { changed: ITEMS.filter((i) => i.id === 2).map((i) => ({ ...i, status: "completed" })), removed: [] });
    await s.page.waitForSelector('[data-id="2"]', { state: "detached" });
    await s.page.click('[data-id="3"]', { button: "right" });
    await s.page.click('[role="menuitem"]:has-text("Delete")');
    await s.page.click('[data-action="delete"]');
    await s.page.click('[data-id="4"]');
    await s.page.click('[data-tb="resume"]');
    expect(await removeCalls(s)).toEqual([{ ids: [3], deleteFile: false }]);
    expect((await s.calls("resume")).map((c) => c.args)).toEqual([{ ids: [4] }]);
  });
});

describe("picking rows", () => {
  it("Shift and Ctrl clicks pick rows and leave no text selected", async () => {
    const s = await start({ failures: { open_progress: "No progress window here" } });
    // Text selected in the status bar first, where it may be selected.
    await s.page.dblclick('[data-id="3"] .name');
    await s.page.click(".statusbar .err-text", { clickCount: 3 });
    expect(await textSelection(s)).toBe("No progress window here");
    await s.page.click('[data-id="4"] .name');
    expect(await textSelection(s)).toBe("");
    await s.page.click('[data-id="2"] .name', { modifiers: ["Shift"] });
    expect(await textSelection(s)).toBe("");
    await s.page.click('[data-id="1"] .status-text', { modifiers: ["Control"] });
    expect(await textSelection(s)).toBe("");
    expect(await s.page.$$eval('.row[aria-selected="true"]', (r) => r.map((e) => Number(e.getAttribute("data-id"))))).toEqual([4, 3, 2, 1]);
    // The list has the focus, as after a plain click.
    expect(await s.page.evaluate(() => document.activeElement?.classList.contains("rows"))).toBe(true);
  });

  // Chromium reads both names as one property, the program's window engine only the
  // prefixed one: the built style sheet must carry it beside every plain declaration.
  it("the built styles turn text selection off under the window engine's name as well", () => {
    const css = readdirSync(join(DIST, "assets"))
      .filter((f) => f.endsWith(".css"))
      .map((f) => readFileSync(join(DIST, "assets", f), "utf8"))
      .join("\n");
    const rules = [...css.matchAll(/[^{}]+\{[^{}]*user-select[^{}]*\}/g)].map((m) => m[0].trim());
    expect(rules.length).toBeGreaterThan(0);
    for (const rule of rules) {
      const plain = [...rule.matchAll(/(?<![-\w])user-select:\s*(\w+)/g)].map((m) => m[1]);
      const prefixed = [...rule.matchAll(/-webkit-user-select:\s*(\w+)/g)].map((m) => m[1]);
      expect([rule, prefixed]).toEqual([rule, plain]);
    }
  });
});

describe("add dialog answers", () => {
  it("both buttons wait for an address, and a refusal goes once the address changes", async () => {
    const s = await start({ failures: { add: "The address must start with http:// or https://." } });
    await s.page.keyboard.press("Control+n");
    await s.page.waitForSelector("#add-url");
    expect(await s.page.isDisabled('[data-action="later"]')).toBe(true);
    expect(await s.page.isDisabled('[data-action="start"]')).toBe(true);
    await s.page.fill("#add-url", "   ");
    expect(await s.page.isDisabled('[data-action="later"]')).toBe(true);
    await s.page.fill("#add-url", "ftp://files.example/a.zip");
    await s.page.click('[data-action="later"]');
    await s.page.waitForSelector('[role="alert"]');
    expect(await s.page.textContent('[role="alert"]')).toBe("The address must start with http:// or https://.");
    await s.page.fill("#add-url", "https://files.example/a.zip");
    await s.page.waitForSelector('[role="alert"]', { state: "detached" });
    expect((await s.calls("add")).map((c) => c.args.url)).toEqual(["ftp://files.example/a.zip"]);
  });
});

describe("proxy tab answers", () => {
  const PROXY = { mode: "manual", kind: "http", host: "127.0.0.1", port: 3128, user: "", passwordEnc: "", bypass: "" };

  async function proxyTab(over: Record<string, unknown> = {}, locale = "en-US") {
    const s = await start({ replies: { test_proxy: "Through the proxy: HTTP 204" }, ...over }, { locale });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="proxy"]');
    return s;
  }

  it("a test's result goes when the settings it tested change", async () => {
    const s = await proxyTab({ settings: { ...SETTINGS, proxy: PROXY } });
    await s.page.click('[data-action="test-proxy"]');
    await s.page.waitForSelector(".result");
    await s.page.fill("#proxy-port", "8080");
    await s.page.waitForSelector(".result", { state: "detached" });
    await s.page.click('[data-action="test-proxy"]');
    await s.page.waitForSelector(".result");
    await s.page.check('input[value="none"]');
    await s.page.waitForSelector(".result", { state: "detached" });
  });

  it("an answer to settings changed meanwhile is not shown", async () => {
    const s = await proxyTab({ settings: { ...SETTINGS, proxy: PROXY }, hold: ["test_proxy"] });
    await s.page.click('[data-action="test-proxy"]');
    await s.page.check('input[value="system"]');
    await s.release("test_proxy", "Through the proxy: HTTP 204");
    await s.page.waitForSelector('[data-action="test-proxy"]:has-text("Test the proxy")');
    expect(await s.page.$(".result")).toBeNull();
  });

  it.each([
    ["en-US", "Uses the proxy"],
    ["ar", "يستخدم الوكيل"],
  ])("the desktop proxy's note in %s is one sentence on its line", async (locale, opening) => {
    const s = await proxyTab({ settings: { ...SETTINGS, proxy: { ...PROXY, mode: "system" } } }, locale);
    const note = (await s.page.textContent(".mode .note.block"))!;
    expect(note.startsWith(opening)).toBe(true);
    expect(note).not.toMatch(/^\s*[:：]/);
    await s.shot(`proxy-note-${locale}`);
  });
});

describe("remove dialog", () => {
  const button = (s: Session) => s.page.textContent('[data-action="delete"]');
  const box = (s: Session) => s.page.textContent("label.check:has([data-key=deleteFile])");

  it("its button says whether the entries or also the files go, for one download or several", async () => {
    const s = await start();
    await s.page.click('[data-id="3"]');
    await s.page.keyboard.press("Delete");
    expect(await box(s)).toBe("Also delete the file from the disk");
    expect(await button(s)).toBe("Remove from the list");
    await s.page.check("[data-key=deleteFile]");
    expect(await button(s)).toBe("Delete the file");
    await s.page.click('[data-action="cancel"]');
    await s.page.click('[data-id="2"]', { modifiers: ["Control"] });
    await s.page.keyboard.press("Delete");
    expect(await box(s)).toBe("Also delete the files from the disk");
    await s.page.check("[data-key=deleteFile]");
    expect(await button(s)).toBe("Delete the files");
    await s.page.click('[data-action="delete"]');
    expect(await removeCalls(s)).toEqual([{ ids: [2, 3], deleteFile: true }]);
  });

  it("the Clean removal keeps the files and says so", async () => {
    const s = await start();
    await s.page.click('[data-tb="clean"]');
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Remove the completed download from the list?");
    expect(await s.page.$("[data-key=deleteFile]")).toBeNull();
    expect(await button(s)).toBe("Remove from the list");
  });

  it("speaks Russian by its plural rule", async () => {
    const s = await start({}, { locale: "ru" });
    await s.page.click('[data-id="3"]');
    await s.page.click('[data-id="2"]', { modifiers: ["Control"] });
    await s.page.keyboard.press("Delete");
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Убрать 2 загрузки из списка?");
    await s.page.check("[data-key=deleteFile]");
    expect(await button(s)).toBe("Удалить файлы");
  });
});

describe("a failed download", () => {
  const REASON = "network: the server refused the connection";
  const FAILED = item({ id: 7, filename: "big.iso", size: null, downloaded: 0, status: "error", error: REASON });

  it("shows its reason in the list, not only in a tooltip", async () => {
    const s = await start({ items: [...ITEMS, FAILED] });
    expect(await s.page.textContent('[data-id="7"] .status-text')).toBe(REASON);
    // Shown whole, it needs no tooltip; the row has none of its own.
    expect(await s.page.getAttribute('[data-id="7"] .status-text', "title")).toBeNull();
    expect(await s.page.getAttribute('[data-id="7"]', "title")).toBeNull();
    // Other rows keep their status text.
    expect(await s.page.textContent('[data-id="3"] .status-text')).toBe("Paused (0.0%)");
    await s.shot("failed-row-en");
  });

  it("its progress window says it failed and why, in full", async () => {
    const long = "network: " + "the server refused the connection ".repeat(4).trim();
    suite.session = await open(
      suite.browser,
      suite.server.url,
      { items: [{ ...FAILED, error: long }], settings: SETTINGS },
      { query: "?progress=7", width: 560, height: 640 },
    );
    const s = suite.session;
    await s.page.waitForSelector(".card");
    expect(await s.page.textContent(".percent")).toBe("Error");
    expect(await s.page.textContent(".state.err")).toBe(long);
    // Nothing of the reason is cut away, nor of the sizes beside it.
    expect(await s.page.$eval(".state.err", (e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    const sizes = await s.page.$eval(".sizes", (e) => ({
      text: e.textContent,
      oneLine: new Set([...(() => { const r = document.createRange(); r.selectNodeContents(e); return r.getClientRects(); })()].map((b) => Math.round(b.top))).size === 1,
    }));
    expect(sizes).toEqual({ text: "0 B", oneLine: true });
    await s.shot("failed-progress-en");
  });
});

describe("tooltips", () => {
  const tip = (s: Session) =>
    s.page.evaluate(() => {
      const t = document.querySelector<HTMLElement>(".tip");
      return t && !t.hidden ? t.textContent : null;
    });

  it("a row's tooltip shows after a rest, and goes when its menu opens", async () => {
    const long = "a-name-longer-than-its-column-".repeat(4) + "song.mp3";
    const s = await start({ items: ITEMS.map((i) => (i.id === 3 ? { ...i, filename: long } : i)) });
    await s.page.hover('[data-id="3"] .name');
    await s.page.waitForFunction(() => !document.querySelector<HTMLElement>(".tip")?.hidden);
    expect(await tip(s)).toBe(long);
    // The window's own tooltip never shows: the title is kept aside while the pointer rests.
    expect(await s.page.getAttribute('[data-id="3"] .name', "title")).toBeNull();
    await s.page.click('[data-id="3"] .name', { button: "right" });
    await s.page.waitForSelector('[role="menu"]');
    expect(await tip(s)).toBeNull();
    // Resting on, the menu stays uncovered.
    await s.page.mouse.move(5, 5);
    await s.page.hover('[data-id="4"] .name');
    await s.page.waitForTimeout(900);
    expect(await tip(s)).toBeNull();
    await s.page.keyboard.press("Escape");
    // Left, the name has its title back.
    await s.page.mouse.move(600, 500);
    expect(await s.page.getAttribute('[data-id="3"] .name', "title")).toBe(long);
  });

  it("a toolbar button's tooltip goes when its dialog opens and does not come back over it", async () => {
    const s = await start();
    await s.page.hover('[data-tb="options"]');
    await s.page.waitForFunction(() => !document.querySelector<HTMLElement>(".tip")?.hidden);
    expect(await tip(s)).toBe("Options");
    await s.page.click('[data-tb="options"]');
    await s.page.waitForSelector('[role="dialog"]');
    expect(await tip(s)).toBeNull();
    await s.page.waitForTimeout(900);
    expect(await tip(s)).toBeNull();
  });

  it("a dialog that an event opens hides the tooltip under it", async () => {
    const s = await start();
    await s.page.hover('[data-tb="grab"]');
    await s.page.waitForFunction(() => !document.querySelector<HTMLElement>(".tip")?.hidden);
    await s.emit("capture", { capture: { url: "https://cap.example/a.zip", kind: null, title: null, filename: null }, headers: [] });
    await s.page.waitForSelector('[role="dialog"]');
    expect(await tip(s)).toBeNull();
  });
});
