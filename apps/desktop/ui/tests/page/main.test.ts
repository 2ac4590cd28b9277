import { describe, expect, it } from "vitest";
import { checkBarMotion, item, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const ITEMS = [
  item({ id: 1, filename: "archive.zip", status: "completed", downloaded: 1_048_576, added: 1_760_000_100 }),
  item({ id: 2, filename: "movie.mp4", status: "downloading", downloaded: 524_288, speed: 102_400, added: 1_760_000_200 }),
  item({ id: 3, filename: "song.mp3", status: "paused", downloaded: 0, added: 1_760_000_300 }),
  item({ id: 4, filename: "clip.mkv", status: "queued", downloaded: 0, added: 1_760_000_400 }),
];

async function start(over: Partial<Parameters<typeof open>[2]> = {}, options: Parameters<typeof open>[3] = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: ITEMS, settings: SETTINGS, ...over }, options);
  await suite.session.page.waitForSelector(".row");
  return suite.session;
}

const rowIds = (s: Session) => s.page.$$eval(".rows .row", (rows) => rows.map((r) => Number(r.getAttribute("data-id"))));

describe("main window", () => {
  it("lists the downloads newest first and redraws only the rows that changed", async () => {
    const s = await start();
    expect(await rowIds(s)).toEqual([4, 3, 2, 1]);
    expect(await s.page.textContent(".statusbar")).toContain("4 downloads");
    await s.page.evaluate(() => {
      const touched = new Set<string>();
      (window as unknown as { __touched: Set<string> }).__touched = touched;
      new MutationObserver((records) => {
        for (const r of records) {
          const node = r.target instanceof Element ? r.target : r.target.parentElement;
          const row = node?.closest(".row");
          if (row) touched.add(row.getAttribute("data-id") ?? "");
        }
      }).observe(document.querySelector(".rows")!, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await s.emit("downloads", { changed: [{ ...ITEMS[1], downloaded: 786_432, speed: 204_800 }], removed: [] });
    await s.page.waitForFunction(() => document.querySelector('[data-id="2"] .status-text')?.textContent?.includes("75"));
    const touched = await s.page.evaluate(() => [...(window as unknown as { __touched: Set<string> }).__touched]);
    expect(touched).toEqual(["2"]);
  });

  it.each([false, true])("draws a steady step of a bar at once, moves a jump (reduced motion: %s)", async (reduced) => {
    const s = await start({}, { reducedMotion: reduced });
    const step = (downloaded: number) => s.emit("downloads", { changed: [{ ...ITEMS[1], downloaded }], removed: [] });
    await checkBarMotion(s, '[data-id="2"] .bar > span', step, reduced);
  });

  it("draws nothing while hidden and shows the latest list once seen again", async () => {
    const s = await start();
    const status = () => s.page.textContent('[data-id="2"] .status-text');
    const before = await status();
    const setHidden = (hidden: boolean) =>
      s.page.evaluate((h) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    await s.page.evaluate(() => {
      const touched: string[] = [];
      (window as unknown as { __touched: string[] }).__touched = touched;
      new MutationObserver((records) => touched.push(...records.map((r) => r.type))).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    await s.emit("downloads", { changed: [{ ...ITEMS[1], downloaded: 786_432 }], removed: [] });
    await s.emit("downloads", { changed: [{ ...ITEMS[2], status: "downloading", downloaded: 10 }], removed: [] });
    await s.page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    expect(await s.page.evaluate(() => (window as unknown as { __touched: string[] }).__touched)).toEqual([]);
    expect(await status()).toBe(before);
    await setHidden(false);
    await s.page.waitForFunction(() => document.querySelector('[data-id="2"] .status-text')?.textContent?.includes("75"));
    expect(await s.page.textContent(".statusbar")).toContain("2 active");
  });

  it("shows texts from outside as text", async () => {
    const hostile = "<img src=x onerror=\"document.title='owned'\">.zip";
    const s = await start({ items: [item({ id: 9, filename: hostile, error: "<b>bad</b>", status: "error" })] });
    expect(await s.page.textContent('[data-id="9"] .name')).toBe(hostile);
    expect(await s.page.$$eval(".rows img, .rows b", (n) => n.length)).toBe(0);
    expect(await s.page.textContent('[data-id="9"] .status-text')).toBe("<b>bad</b>");
    expect(await s.page.title()).toBe("Ondrix");
  });

  it("enables the toolbar after the selection and sends its commands", async () => {
    const s = await start();
    const enabled = (name: string) => s.page.$eval(`[data-tb="${name}"]`, (b) => !(b as HTMLButtonElement).disabled);
    expect(await enabled("resume")).toBe(false);
    expect(await enabled("stopAll")).toBe(true);
    expect(await enabled("queue")).toBe(true);
    expect(await enabled("clean")).toBe(true);
    await s.page.click('[data-id="3"]');
    expect(await enabled("resume")).toBe(true);
    expect(await enabled("stop")).toBe(false);
    await s.page.click('[data-tb="resume"]');
    await s.page.click('[data-id="4"]', { modifiers: ["Control"] });
    await s.page.click('[data-tb="stop"]');
    await s.page.click('[data-tb="queue"]');
    await s.page.click('[data-tb="stopAll"]');
    const calls = (await s.calls()).filter((c) => !["list", "queue_running", "get_settings", "basket"].includes(c.cmd));
    expect(calls).toEqual([
      { cmd: "resume", args: { ids: [3] } },
      { cmd: "pause", args: { ids: [3, 4] } },
      { cmd: "start_queue", args: {} },
      { cmd: "pause_all", args: {} },
    ]);
  });

  it("filters by tree node and shows the counts, kept right while downloads run", async () => {
    const s = await start();
    expect(await s.page.textContent('[data-node="video"] .count')).toBe("2");
    expect(await s.page.$('[data-node="images"] .count')).toBeNull();
    await s.page.click('[data-node="video"]');
    expect(await rowIds(s)).toEqual([4, 2]);
    await s.page.click('[data-node="finished"]');
    expect(await rowIds(s)).toEqual([1]);
    await s.page.click('[data-node="queue"]');
    expect(await rowIds(s)).toEqual([4]);
    // While downloads run, the events' changes keep the view, its counts and the order:
    // the queued one starts, the running one finishes, a new image is queued.
    await s.emit("downloads", {
      changed: [
        { ...ITEMS[1], status: "completed", downloaded: 1_048_576 },
        { ...ITEMS[3], status: "downloading", downloaded: 10, speed: 5 },
        item({ id: 5, filename: "photo.png", status: "queued", downloaded: 0, added: 1_760_000_500 }),
      ],
      removed: [],
    });
    await s.page.waitForFunction(() => document.querySelector('[data-node="images"] .count')?.textContent === "1");
    expect(await rowIds(s)).toEqual([5]);
    const count = (node: string) => s.page.textContent(`[data-node="${node}"] .count`);
    expect([await count("finished"), await count("unfinished"), await count("queue"), await count("video")]).toEqual(["2", "3", "1", "2"]);
    await s.page.click('[data-node="all"]');
    await s.page.click('[data-col="status"]');
    // By progress: the two untouched at 0 % in the list's order, the started one, the finished ones.
    expect(await rowIds(s)).toEqual([3, 5, 4, 1, 2]);
    // A step that passes others moves its row.
    await s.emit("downloads", { changed: [{ ...ITEMS[2], status: "downloading", downloaded: 524_288, speed: 5 }], removed: [] });
    await s.page.waitForFunction(() => document.querySelector('.rows .row[data-id="3"]')?.getAttribute("aria-rowindex") === "4");
    expect(await rowIds(s)).toEqual([5, 4, 3, 1, 2]);
  });

  it("sorts by a column and reverses on a second click", async () => {
    const s = await start();
    await s.page.click('[data-col="filename"]');
    expect(await rowIds(s)).toEqual([1, 4, 2, 3]);
    await s.page.click('[data-col="filename"]');
    expect(await rowIds(s)).toEqual([3, 2, 4, 1]);
    expect(await s.page.textContent('[data-col="filename"] .arrow')).toBe("▼");
  });

  it("opens the context menu, works it from the keyboard and shows failures in the status bar", async () => {
    const s = await start({ failures: { open_folder: "Dossier introuvable" } });
    await s.page.click('[data-id="3"]', { button: "right" });
    const menu = s.page.locator('[role="menu"]');
    await menu.waitFor();
    const focused = () => s.page.evaluate(() => document.activeElement?.textContent?.trim());
    expect(await focused()).toBe("Progress…");
    await s.page.keyboard.press("ArrowDown");
    expect(await focused()).toBe("Open folder");
    await s.page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    await s.page.waitForSelector(".statusbar .err");
    expect(await s.page.textContent(".statusbar .err-text")).toBe("Dossier introuvable");
    await s.page.click(".statusbar .link");
    expect(await s.page.textContent(".statusbar")).toContain("4 downloads");
    // The menu's enable rules follow the item under the pointer: a queued item resumes, but cannot be queued again.
    await s.page.click('[data-id="4"]', { button: "right" });
    const disabled = await s.page.$$eval('[role="menuitem"]', (items) =>
      items.filter((i) => (i as HTMLButtonElement).disabled).map((i) => i.textContent?.trim()),
    );
    expect(disabled).toEqual(["Add to queue"]);
    await s.page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await s.page.evaluate(() => document.activeElement?.classList.contains("rows"))).toBe(true);
  });

  it("moves and extends the selection with the keyboard, acts on Enter and opens the menu with Shift+F10", async () => {
    const s = await start();
    await s.page.focus(".rows");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Shift+ArrowDown");
    const selected = () => s.page.$$eval('.row[aria-selected="true"]', (r) => r.map((x) => Number(x.getAttribute("data-id"))));
    expect(await selected()).toEqual([3, 2]);
    expect(await s.page.textContent(".statusbar")).toContain("2 selected");
    await s.page.keyboard.press("ArrowUp");
    expect(await selected()).toEqual([3]);
    await s.page.keyboard.press("Enter");
    await s.page.keyboard.press("Shift+F10");
    await s.page.locator('[role="menu"]').waitFor();
    await s.page.keyboard.press("Escape");
    await s.page.keyboard.press("Control+a");
    expect((await selected()).length).toBe(4);
    expect(await s.page.textContent('[data-tb="select"]')).toContain("Done (4)");
    await s.page.keyboard.press("Escape");
    expect(await selected()).toEqual([]);
    expect((await s.calls("open_progress")).map((c) => c.args)).toEqual([{ id: 3 }]);
  });

  it("double-click opens a completed file but never one the scan found infected", async () => {
    const threat = item({ id: 7, filename: "bad.exe", status: "completed", scan: { state: "threat", message: "Menace" } });
    const s = await start({ items: [...ITEMS, threat] });
    await s.page.dblclick('[data-id="1"]');
    await s.page.dblclick('[data-id="7"]');
    await s.page.dblclick('[data-id="3"]');
    const calls = (await s.calls()).filter((c) => c.cmd.startsWith("open_"));
    expect(calls).toEqual([
      { cmd: "open_file", args: { id: 1 } },
      { cmd: "open_progress", args: { id: 7 } },
      { cmd: "open_progress", args: { id: 3 } },
    ]);
  });

  it("reaches the toolbar, the tree and the list with Tab and draws a focus ring", async () => {
    const s = await start();
    const seen: string[] = [];
    for (let i = 0; i < 25; i++) {
      await s.page.keyboard.press("Tab");
      const info = await s.page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const style = getComputedStyle(el);
        const ring = style.outlineStyle !== "none" || style.boxShadow !== "none";
        return `${el.closest(".toolbar") ? "toolbar" : el.closest(".tree") ? "tree" : el.classList.contains("rows") ? "list" : "other"}:${ring}`;
      });
      seen.push(info);
    }
    expect(seen).toContain("toolbar:true");
    expect(seen).toContain("tree:true");
    expect(seen).toContain("list:true");
  });

  it("shows three captures one after the other in arrival order", async () => {
    const s = await start();
    for (const n of [1, 2, 3]) {
      await s.emit("capture", { capture: { url: `https://cap.example/${n}.zip`, kind: null, title: null, filename: null }, headers: [] });
    }
    await s.emit("capture-links", { links: [], pageUrl: null });
    const shown: string[] = [];
    for (let i = 0; i < 3; i++) {
      await s.page.waitForFunction((prev) => {
        const field = document.querySelector("#add-url") as HTMLInputElement | null;
        return !!field && field.value !== prev;
      }, shown.at(-1) ?? "");
      shown.push(await s.page.inputValue("#add-url"));
      await s.page.keyboard.press("Escape");
    }
    await s.page.waitForSelector("#add-url", { state: "detached" });
    expect(shown).toEqual(["https://cap.example/1.zip", "https://cap.example/2.zip", "https://cap.example/3.zip"]);
  });

  it("keeps the focus inside a dialog and gives it back on close", async () => {
    const s = await start();
    await s.page.focus('[data-node="music"]');
    await s.page.keyboard.press("Control+n");
    await s.page.waitForSelector("#add-url");
    expect(await s.page.evaluate(() => document.activeElement?.id)).toBe("add-url");
    for (let i = 0; i < 12; i++) {
      await s.page.keyboard.press("Tab");
      expect(await s.page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
    }
    await s.page.keyboard.press("Escape");
    await s.page.waitForSelector("#add-url", { state: "detached" });
    expect(await s.page.evaluate(() => document.activeElement?.getAttribute("data-node"))).toBe("music");
  });

  it("does not shift the layout while events play and dialogs open and close", async () => {
    const s = await start();
    const widths = () => s.page.$$eval(".head .col-head", (h) => h.map((x) => Math.round(x.getBoundingClientRect().width)));
    const before = await widths();
    for (let i = 0; i < 20; i++) {
      await s.emit("downloads", { changed: [{ ...ITEMS[1], downloaded: 524_288 + i * 10_000, speed: 100_000 + i * 997 }], removed: [] });
      if (i % 5 === 0) {
        await s.page.keyboard.press("Control+n");
        await s.page.waitForSelector("#add-url");
        await s.page.keyboard.press("Escape");
      }
    }
    await s.page.waitForTimeout(200);
    const shifts = await s.page.evaluate(() => (window as unknown as { __fake: { shifts: number[] } }).__fake.shifts);
    expect(shifts.reduce((a, b) => a + b, 0)).toBe(0);
    expect(await widths()).toEqual(before);
  });

  it("mirrors the layout in Arabic and keeps the file names' own direction", async () => {
    const s = await start({ settings: { ...SETTINGS, language: "ar" } });
    await s.page.waitForFunction(() => document.documentElement.dir === "rtl");
    expect(await s.page.getAttribute("html", "lang")).toBe("ar");
    const tree = await s.page.$eval(".tree", (t) => t.getBoundingClientRect().left);
    const list = await s.page.$eval(".content", (t) => t.getBoundingClientRect().left);
    expect(tree).toBeGreaterThan(list);
    expect(await s.page.$eval('[data-id="1"] .name', (n) => getComputedStyle(n).unicodeBidi)).toBe("plaintext");
    await s.shot("main-ar-light");
  });

  it("follows the dark preference", async () => {
    const s = await start({}, { dark: true });
    expect(await s.page.$eval("html", (b) => getComputedStyle(b).backgroundColor)).toBe("rgb(32, 32, 32)");
    await s.shot("main-en-dark");
  });

  it("draws the main window in English, light", async () => {
    const s = await start();
    expect(await s.page.$eval("html", (b) => getComputedStyle(b).backgroundColor)).toBe("rgb(243, 243, 243)");
    await s.shot("main-en-light");
  });
});
