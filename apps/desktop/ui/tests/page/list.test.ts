// The download list with thousands of rows: only the rows in view are drawn, while
// scrolling, the keyboard, sorting, the selection and the grid's size see all of them.
import { describe, expect, it } from "vitest";
import { item, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const COUNT = 5000;
const ROW = 44;
// Newest first: the row at index i is the download with id COUNT - i.
const ITEMS = Array.from({ length: COUNT }, (_, i) => item({ id: i + 1, filename: `file-${i + 1}.zip` }));
const idAt = (index: number) => COUNT - index;

async function start() {
  suite.session = await open(suite.browser, suite.server.url, { items: ITEMS, settings: SETTINGS });
  await suite.session.page.waitForSelector(".rows .row");
  return suite.session;
}

interface Drawn {
  id: number;
  index: number;
  selected: boolean;
}
// The drawn rows in their order, with their place in the whole list.
const drawn = (s: Session): Promise<Drawn[]> =>
  s.page.$$eval(".rows .row", (rows) =>
    rows.map((r) => ({
      id: Number(r.getAttribute("data-id")),
      index: Number(r.getAttribute("aria-rowindex")) - 2,
      selected: r.getAttribute("aria-selected") === "true",
    })),
  );

// The ids of the rows wholly visible below the column heads.
const visible = (s: Session) =>
  s.page.evaluate(() => {
    const grid = document.querySelector(".rows")!.getBoundingClientRect();
    const head = document.querySelector(".rows .head")!.getBoundingClientRect();
    return [...document.querySelectorAll(".rows .row")]
      .filter((r) => {
        const box = r.getBoundingClientRect();
        return box.top >= head.bottom - 0.5 && box.bottom <= grid.bottom + 0.5;
      })
      .map((r) => Number(r.getAttribute("data-id")));
  });

const scrollTo = async (s: Session, top: number) => {
  await s.page.$eval(".rows", (el, t) => (el.scrollTop = t), top);
  // Drawn once the scroll event has been handled.
  await s.page.waitForFunction(() => new Promise((ok) => requestAnimationFrame(() => ok(true))));
};

const focusedId = (s: Session) =>
  s.page.evaluate(() => {
    const grid = document.activeElement as HTMLElement;
    if (!grid.classList.contains("rows")) return null;
    const id = grid.getAttribute("aria-activedescendant");
    return id ? Number(document.getElementById(id)?.getAttribute("data-id")) : null;
  });

// Each drawn row stands where its index puts it, consecutive, inside the list's bounds.
function expectConsecutive(rows: Drawn[]) {
  expect(rows.length).toBeGreaterThan(0);
  rows.forEach((r, k) => {
    expect(r.index).toBe(rows[0].index + k);
    expect(r.id).toBe(idAt(r.index));
  });
}

describe("download list with 5,000 rows", () => {
  it("draws only a window of rows and gives the grid its whole size", async () => {
    const s = await start();
    const rows = await drawn(s);
    expectConsecutive(rows);
    expect(rows[0].index).toBe(0);
    // A 620 px window shows about a dozen rows; the margin adds a few either side.
    expect(rows.length).toBeLessThan(40);
    expect(await visible(s)).toEqual(rows.slice(0, (await visible(s)).length).map((r) => r.id));
    expect(await s.page.getAttribute(".rows", "aria-rowcount")).toBe(String(COUNT + 1));
    expect(await s.page.getAttribute(".rows .head", "aria-rowindex")).toBe("1");
    // The scroll height is that of every row under the heads.
    expect(await s.page.$eval(".rows", (el) => el.scrollHeight)).toBe(32 + COUNT * ROW);
    expect(await s.page.textContent(".statusbar")).toMatch(/5,?000 downloads/);

    // Sorting reorders the whole list, not only the rows drawn.
    await s.page.click('[data-col="filename"]');
    const byName = ITEMS.map((i) => i.filename as string).sort();
    const names = await s.page.$$eval(".rows .row .name", (n) => n.map((x) => x.textContent));
    expect(names).toEqual(byName.slice(0, names.length));
  });

  it("shows the last rows once scrolled to the end, and the first ones again at the top", async () => {
    const s = await start();
    const end = await s.page.$eval(".rows", (el) => el.scrollHeight - el.clientHeight);
    await scrollTo(s, end);
    const rows = await drawn(s);
    expectConsecutive(rows);
    expect(rows.at(-1)).toEqual({ id: 1, index: COUNT - 1, selected: false });
    expect(rows.length).toBeLessThan(40);
    expect((await visible(s)).at(-1)).toBe(1);
    expect(await s.page.$('[data-id="5000"]')).toBeNull();
    // Halfway down.
    await scrollTo(s, 2500 * ROW);
    const middle = await drawn(s);
    expectConsecutive(middle);
    expect(await visible(s)).toContain(idAt(2500));
    await scrollTo(s, 0);
    expect((await drawn(s))[0]).toEqual({ id: 5000, index: 0, selected: false });
  });

  it("moves the focus and the view with PageDown, End, PageUp and Home", async () => {
    const s = await start();
    await s.page.focus(".rows");
    await s.page.keyboard.press("ArrowDown");
    expect(await focusedId(s)).toBe(idAt(0));
    const page = (await visible(s)).length;
    expect(page).toBeGreaterThan(3);

    await s.page.keyboard.press("PageDown");
    expect(await focusedId(s)).toBe(idAt(page));
    expect(await visible(s)).toContain(idAt(page));
    await s.page.keyboard.press("PageDown");
    expect(await focusedId(s)).toBe(idAt(2 * page));
    expect(await visible(s)).toContain(idAt(2 * page));

    await s.page.keyboard.press("End");
    expect(await focusedId(s)).toBe(1);
    expect((await visible(s)).at(-1)).toBe(1);
    expect(await s.page.$$eval('.row[aria-selected="true"]', (r) => r.map((x) => x.getAttribute("data-id")))).toEqual(["1"]);
    // Shift+PageUp extends the selection from the anchor up one page.
    await s.page.keyboard.press("Shift+PageUp");
    expect(await focusedId(s)).toBe(idAt(COUNT - 1 - page));
    expect(await visible(s)).toContain(idAt(COUNT - 1 - page));
    expect(await s.page.textContent(".statusbar")).toContain(`${page + 1} selected`);
    // The menu opens at the focused row, which is drawn.
    await s.page.keyboard.press("Shift+F10");
    await s.page.locator('[role="menu"]').waitFor();
    const [menuTop, rowBottom] = await s.page.evaluate(
      (id) => [
        document.querySelector('[role="menu"]')!.getBoundingClientRect().top,
        document.querySelector(`[data-id="${id}"]`)!.getBoundingClientRect().bottom,
      ],
      idAt(COUNT - 1 - page),
    );
    expect(Math.abs(menuTop - rowBottom)).toBeLessThan(2);
    await s.page.keyboard.press("Escape");

    await s.page.keyboard.press("Home");
    expect(await focusedId(s)).toBe(idAt(0));
    expect((await visible(s))[0]).toBe(idAt(0));
    expect(await s.page.$eval(".rows", (el) => el.scrollTop)).toBe(0);
  });

  it("keeps a range selection that reaches past the drawn rows while scrolling", async () => {
    const s = await start();
    await s.page.click(`[data-id="${idAt(2)}"]`);
    await scrollTo(s, 290 * ROW);
    expect(await s.page.$(`[data-id="${idAt(2)}"]`)).toBeNull();
    await s.page.click(`[data-id="${idAt(300)}"]`, { modifiers: ["Shift"] });
    expect(await s.page.textContent(".statusbar")).toContain("299 selected");

    const inRange = (r: Drawn) => r.index >= 2 && r.index <= 300;
    for (const top of [0, 150 * ROW, 295 * ROW, 0]) {
      await scrollTo(s, top);
      const rows = await drawn(s);
      expectConsecutive(rows);
      for (const r of rows) expect(r.selected, `row ${r.index} at scroll ${top}`).toBe(inRange(r));
    }
    // The removal takes the whole range, drawn or not.
    await s.page.keyboard.press("Delete");
    await s.page.waitForSelector('[role="dialog"]');
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Remove 299 downloads from the list?");
    await s.page.click('[data-action="delete"]');
    const [call] = await s.calls("remove");
    expect((call.args.ids as number[]).sort((a, b) => b - a)).toEqual(Array.from({ length: 299 }, (_, k) => idAt(k + 2)));

    // Ctrl+A selects every row, also those never drawn.
    await s.page.focus(".rows");
    await s.page.keyboard.press("Control+a");
    expect(await s.page.textContent(".statusbar")).toMatch(/5,?000 selected/);
    await scrollTo(s, 4000 * ROW);
    expect((await drawn(s)).every((r) => r.selected)).toBe(true);
  });

  it("selects all 5,000 in select mode: head box, rows, counts and toolbar, across events and a fast scroll", async () => {
    const s = await start();
    const head = () =>
      s.page.$eval(".rows .head input[type=checkbox]", (b) => ({
        checked: (b as HTMLInputElement).checked,
        mixed: (b as HTMLInputElement).indeterminate,
      }));
    // Every drawn row: selected as its check box says.
    const boxes = () =>
      s.page.$$eval(".rows .row", (rows) =>
        rows.map((r) => ({
          selected: r.getAttribute("aria-selected") === "true",
          checked: (r.querySelector("input[type=checkbox]") as HTMLInputElement | null)?.checked ?? null,
        })),
      );
    const disabled = (tb: string) => s.page.$eval(`[data-tb="${tb}"]`, (b) => (b as HTMLButtonElement).disabled);
    expect(await disabled("resume")).toBe(true);
    expect(await disabled("delete")).toBe(true);

    await s.page.click('[data-tb="select"]');
    expect(await head()).toEqual({ checked: false, mixed: false });
    expect((await boxes()).every((b) => !b.selected && b.checked === false)).toBe(true);
    await s.page.click(`[data-id="${idAt(1)}"] input[type=checkbox]`);
    expect(await head()).toEqual({ checked: false, mixed: true });
    expect(await s.page.textContent('[data-tb="select"]')).toContain("(1)");
    expect(await disabled("resume")).toBe(false);
    expect(await disabled("stop")).toBe(true);

    await s.page.focus(".rows");
    await s.page.keyboard.press("Control+a");
    expect(await head()).toEqual({ checked: true, mixed: false });
    expect((await boxes()).every((b) => b.selected && b.checked === true)).toBe(true);
    expect(await s.page.textContent('[data-tb="select"]')).toContain(`(${COUNT})`);
    expect(await s.page.textContent(".statusbar")).toMatch(/5,?000 selected/);

    // An event changing every item: the selection and the enable rules follow the new list.
    const running = ITEMS.map((i) => (i.id === COUNT ? { ...i, status: "downloading", speed: 1000, downloaded: 10 } : { ...i }));
    await s.emit("downloads", { changed: running, removed: [] });
    await s.page.waitForFunction(() => !(document.querySelector('[data-tb="stop"]') as HTMLButtonElement).disabled);
    expect(await head()).toEqual({ checked: true, mixed: false });
    expect((await boxes()).every((b) => b.selected && b.checked === true)).toBe(true);

    // A fast scroll, one far jump each frame: the rows drawn at the end are those of
    // the last place, all selected.
    await s.page.$eval(".rows", (el) =>
      new Promise<void>((done) => {
        const places = [3000, 200, 4990, 1234, 2500];
        const step = () => {
          el.scrollTop = places.shift()! * 44;
          if (places.length) requestAnimationFrame(step);
          else requestAnimationFrame(() => requestAnimationFrame(() => done()));
        };
        requestAnimationFrame(step);
      }),
    );
    const rows = await drawn(s);
    expectConsecutive(rows);
    expect(await visible(s)).toContain(idAt(2500));
    expect((await boxes()).every((b) => b.selected && b.checked === true)).toBe(true);

    // A new download is not selected: the head box is mixed again, and the count stays.
    await s.emit("downloads", { changed: [item({ id: COUNT + 1, filename: "new.zip" })], removed: [] });
    await s.page.waitForFunction(() => (document.querySelector(".rows .head input") as HTMLInputElement).indeterminate);
    expect(await head()).toEqual({ checked: false, mixed: true });
    expect(await s.page.textContent('[data-tb="select"]')).toContain(`(${COUNT})`);
    // The head box selects the rest, then clears everything.
    await s.page.click(".rows .head input[type=checkbox]");
    expect(await head()).toEqual({ checked: true, mixed: false });
    expect(await s.page.textContent('[data-tb="select"]')).toContain(`(${COUNT + 1})`);
    await s.page.click(".rows .head input[type=checkbox]");
    expect(await head()).toEqual({ checked: false, mixed: false });
    expect((await boxes()).every((b) => !b.selected && b.checked === false)).toBe(true);
    expect(await disabled("delete")).toBe(true);
  });
});
