// What a user does and sees on the main window's page: what the actions act on, what a
// click selects, what the dialogs say and how long their answers stay.
import { describe, expect, it } from "vitest";
import { item, open, pageSuite, SETTINGS, type Session } from "./harness";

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
    await s.emit("downloads", ITEMS.map((i) => (i.id === 2 ? { ...i, status: "completed" } : i)));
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

