import { describe, expect, it } from "vitest";
import { open, pageSuite, SETTINGS, type FakeInit, type Session } from "./harness";

const suite = pageSuite();

const entry = (id: string, name: string, label: string) => ({
  id,
  name,
  choice: { url: `https://v.example/${id}.m3u8`, kind: "hls", label },
  pageUrl: "https://v.example/show",
  pageTitle: "The show",
  added: 1_760_000_000_000,
});
const BASKET = [entry("1-0", "First", "1080p"), entry("2-1", "Second", "720p"), entry("3-2", "Third", "480p")];

async function start(over: Partial<FakeInit> = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: [], settings: SETTINGS, ...over });
  await suite.session.page.waitForSelector(".empty");
  return suite.session;
}

async function basketView(over: Partial<FakeInit> = {}) {
  const s = await start({ basket: BASKET, ...over });
  await s.page.click('[data-node="basket"]');
  await s.page.waitForSelector(".basket .entry");
  return s;
}

const ops = async (s: Session) =>
  (await s.calls("basket")).map((c) => c.args.op as Record<string, unknown>).filter((op) => op.op !== "get");
const disabled = (s: Session, selector: string) => s.page.$eval(selector, (b) => (b as HTMLButtonElement).disabled);

describe("basket view", () => {
  it("lists the entries with their place, name and quality, and follows the basket event", async () => {
    const s = await basketView();
    expect(await s.page.textContent('[data-node="basket"] .count')).toBe("3");
    expect(await s.page.$$eval(".entry .pos", (n) => n.map((e) => e.textContent))).toEqual(["1.", "2.", "3."]);
    expect(await s.page.$$eval(".entry .name", (n) => n.map((e) => (e as HTMLInputElement).value))).toEqual(["First", "Second", "Third"]);
    expect(await s.page.$$eval(".entry .label", (n) => n.map((e) => e.textContent))).toEqual(["1080p", "720p", "480p"]);
    expect(await s.page.getAttribute('.entry[data-id="2-1"]', "title")).toBe("720p\nThe show");
    await s.emit("basket", [BASKET[2]]);
    await s.page.waitForFunction(() => document.querySelectorAll(".entry").length === 1);
    await s.emit("basket", []);
    await s.page.waitForSelector(".basket .empty");
    expect(await disabled(s, '[data-basket="send"]')).toBe(true);
    expect(await disabled(s, '[data-basket="clear"]')).toBe(true);
  });

  it("disables the ends' arrows and numbering with a blank pattern, and numbers with the fields", async () => {
    const s = await basketView();
    expect(await disabled(s, '.entry[data-id="1-0"] [data-move="up"]')).toBe(true);
    expect(await disabled(s, '.entry[data-id="1-0"] [data-move="down"]')).toBe(false);
    expect(await disabled(s, '.entry[data-id="3-2"] [data-move="down"]')).toBe(true);
    expect(await disabled(s, '[data-basket="number"]')).toBe(true);
    await s.page.fill('[data-basket="pattern"]', "   ");
    expect(await disabled(s, '[data-basket="number"]')).toBe(true);
    await s.page.fill('[data-basket="pattern"]', "Episode {n}");
    // A start that is no number is marked and numbers nothing.
    await s.page.fill('[data-basket="start"]', "");
    expect(await disabled(s, '[data-basket="number"]')).toBe(true);
    expect(await s.page.getAttribute('[data-basket="start"]', "aria-invalid")).toBe("true");
    await s.page.fill('[data-basket="start"]', "0");
    await s.page.selectOption('[data-basket="digits"]', "3");
    await s.page.click('[data-basket="number"]');
    await s.page.waitForSelector('[data-basket="note"]');
    expect(await s.page.textContent('[data-basket="note"]')).toBe("Renamed");
    await s.page.click('.entry[data-id="2-1"] [data-move="up"]');
    await s.page.click('.entry[data-id="2-1"] [data-move="remove"]');
    await s.page.fill('.entry[data-id="3-2"] .name', "  ");
    await s.page.press('.entry[data-id="3-2"] .name', "Enter");
    expect(await ops(s)).toEqual([
      { op: "number", pattern: "Episode {n}", start: 0, digits: 3 },
      { op: "move", id: "2-1", to: 0 },
      { op: "remove", id: "2-1" },
      { op: "rename", id: "3-2", name: "  " },
    ]);
  });

  it("moves a dropped entry to the target's place and sends nothing for a drop on itself", async () => {
    const s = await basketView();
    await s.page.dragAndDrop('.entry[data-id="3-2"] .handle', '.entry[data-id="1-0"]');
    await s.page.dragAndDrop('.entry[data-id="2-1"] .handle', '.entry[data-id="2-1"]');
    await s.page.dragAndDrop('.entry[data-id="1-0"] .handle', '.entry[data-id="2-1"]');
    expect(await ops(s)).toEqual([
      { op: "move", id: "3-2", to: 0 },
      { op: "move", id: "1-0", to: 1 },
    ]);
    expect(await s.page.$$(".entry.dragging")).toHaveLength(0);
  });

  it("sends all, each in its type's folder or into the chosen folder, and says how many", async () => {
    const s = await basketView();
    await s.page.click('input[name="basket-dest"][value="folder"]');
    await s.page.fill(".basket .folder-input input", "   ");
    await s.page.click('[data-basket="send"]');
    expect(await s.page.textContent(".statusbar .err-text")).toBe("Choose a folder");
    await s.page.fill(".basket .folder-input input", " /home/user/Videos ");
    await s.page.click('[data-basket="send"]');
    await s.page.waitForSelector('[data-basket="note"]');
    expect(await s.page.textContent('[data-basket="note"]')).toBe("3 videos added to the queue.");
    await s.page.click('input[name="basket-dest"][value="category"]');
    await s.page.click('[data-basket="send"]');
    expect(await ops(s)).toEqual([
      { op: "send", dir: "/home/user/Videos" },
      { op: "send", dir: null },
    ]);
  });

  it("shows a refused operation in the status bar and keeps the list", async () => {
    const s = await basketView({ basketError: "item not found in the basket" });
    await s.page.click('.entry[data-id="1-0"] [data-move="remove"]');
    await s.page.waitForSelector(".statusbar .err-text");
    expect(await s.page.textContent(".statusbar .err-text")).toBe("item not found in the basket");
    expect(await s.page.$$(".entry")).toHaveLength(3);
    expect(await s.page.$('[data-basket="note"]')).toBeNull();
  });

  it("puts the stored name back in the field when a rename is refused", async () => {
    const s = await basketView({ basketError: "item not found in the basket" });
    const field = '.entry[data-id="2-1"] input.name';
    await s.page.fill(field, "Refused name");
    await s.page.press(field, "Enter");
    await s.page.waitForSelector(".statusbar .err-text");
    expect(await s.page.textContent(".statusbar .err-text")).toBe("item not found in the basket");
    await s.page.waitForFunction((f) => (document.querySelector(f) as HTMLInputElement).value === "Second", field);
    expect(await s.page.inputValue(field)).toBe("Second");
    expect(await ops(s)).toEqual([{ op: "rename", id: "2-1", name: "Refused name" }]);
  });
});

describe("grabber dialog", () => {
  async function grabber(over: Partial<FakeInit> = {}) {
    const s = await start({ hold: ["grab_site"], ...over });
    await s.page.click('[data-tb="grab"]');
    await s.page.waitForSelector("#grab-url");
    return s;
  }

  it("saves a site: the job with its folder, progress while running, the counts and Open folder", async () => {
    const s = await grabber();
    await s.page.click('[data-mode="source"]');
    await s.page.waitForFunction(() => (document.querySelector("#grab-dir") as HTMLInputElement)?.value === "/home/user/Downloads/Sites");
    expect(await disabled(s, '[data-grab="run"]')).toBe(true);
    await s.page.fill("#grab-url", "  site.example/docs ");
    await s.page.selectOption("#grab-depth", "2");
    await s.page.press("#grab-url", "Enter");
    await s.page.waitForSelector('[data-grab="stop"]');
    expect(await s.page.textContent('[data-grab="progress"]')).toBe("Connecting…");
    expect(await s.page.$eval("fieldset.settings", (f) => (f as HTMLFieldSetElement).disabled)).toBe(true);
    await s.page.keyboard.press("Escape");
    await s.emit("grab-progress", { found: 2, pages: 3, url: "https://site.example/docs/b.html" });
    await s.page.waitForFunction(() => document.querySelector('[data-grab="progress"]')?.textContent?.includes("3 pages"));
    expect((await s.page.textContent('[data-grab="progress"]'))?.trim()).toBe("3 pages explored · 2 files saved");
    expect(await s.page.textContent(".progress .address")).toBe("https://site.example/docs/b.html");
    expect(await s.page.textContent('[data-grab="stop"]')).toBe("Stop");
    const folder = "/home/user/Downloads/Sites/site.example";
    await s.release("grab_site", { files: [], saved: { folder, pages: 3, assets: 1, failed: 2 } });
    await s.page.waitForSelector('[data-grab="saved"]');
    expect((await s.page.textContent('[data-grab="saved"] p'))?.replace(/\s+/g, " ").trim()).toBe(
      "3 pages and 1 CSS / JS file saved. · 2 failed",
    );
    expect(await s.page.textContent('[data-grab="run"]')).toBe("Start again");
    await s.page.click('[data-grab="open"]');
    const calls = (await s.calls()).filter((c) => ["grab_site", "open_dir", "grab_cancel"].includes(c.cmd));
    expect(calls).toEqual([
      {
        cmd: "grab_site",
        args: { job: { url: "https://site.example/docs", depth: 2, sameSite: true, maxPages: 100, source: true, dir: "/home/user/Downloads/Sites" } },
      },
      { cmd: "open_dir", args: { path: folder } },
    ]);
  });

  it("lists files: stop asks for the partial result; a result with none of the chosen types says so", async () => {
    const s = await grabber();
    await s.page.fill("#grab-url", "HTTP://Gallery.example/");
    for (const id of ["compressed", "documents", "music", "programs", "video"]) await s.page.uncheck(`[data-type="${id}"]`);
    // A page limit out of range is marked and holds the run back.
    await s.page.fill("#grab-max", "0");
    expect(await s.page.isDisabled('[data-grab="run"]')).toBe(true);
    expect(await s.page.getAttribute("#grab-max", "aria-invalid")).toBe("true");
    await s.page.fill("#grab-max", "100");
    await s.page.click('[data-grab="run"]');
    await s.page.waitForSelector('[data-grab="stop"]');
    expect(await s.page.textContent('[data-grab="stop"]')).toBe("Stop and show");
    await s.page.click('[data-grab="stop"]');
    await s.release("grab_site", { files: [{ url: "http://gallery.example/a.zip", text: "a", headers: [] }], saved: null });
    await s.page.waitForSelector(".error");
    expect(await s.page.textContent(".error")).toBe("No file of the chosen types was found.");
    expect(await s.page.$('[data-grab="open"]')).toBeNull();
    const calls = (await s.calls()).filter((c) => ["grab_site", "grab_cancel"].includes(c.cmd));
    expect(calls).toEqual([
      { cmd: "grab_site", args: { job: { url: "HTTP://Gallery.example/", depth: 1, sameSite: true, maxPages: 100 } } },
      { cmd: "grab_cancel", args: {} },
    ]);
  });

  it("shows the core's refusal and lets the user run again", async () => {
    const s = await grabber({ hold: [], failures: { grab_site: "The folder must be an absolute path." } });
    await s.page.click('[data-mode="source"]');
    await s.page.fill("#grab-url", "https://site.example/");
    await s.page.fill("#grab-dir", "relative");
    await s.page.click('[data-grab="run"]');
    await s.page.waitForSelector(".error");
    expect(await s.page.textContent(".error")).toBe("The folder must be an absolute path.");
    expect(await disabled(s, '[data-grab="run"]')).toBe(false);
    expect(await s.page.inputValue("#grab-dir")).toBe("relative");
  });

  it("hands the files of the chosen types on and closes; the run needs an address and a type", async () => {
    const files = [
      { url: "https://gallery.example/p.jpg", text: "p", headers: [["Referer", "https://gallery.example/"]] },
      { url: "https://gallery.example/a.zip", text: "a", headers: [] },
    ];
    const s = await grabber({ hold: [], replies: { grab_site: { files, saved: null } } });
    expect(await disabled(s, '[data-grab="run"]')).toBe(true);
    await s.page.fill("#grab-url", "https://gallery.example/");
    for (const id of ["compressed", "documents", "music", "programs", "video", "images"]) await s.page.uncheck(`[data-type="${id}"]`);
    expect(await disabled(s, '[data-grab="run"]')).toBe(true);
    await s.page.check('[data-type="images"]');
    await s.page.click('[data-grab="run"]');
    await s.page.waitForSelector("#grab-url", { state: "detached" });
    expect(await s.page.$(".statusbar .err-text")).toBeNull();
  });
});
