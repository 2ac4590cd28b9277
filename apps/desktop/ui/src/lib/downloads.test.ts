import { describe, expect, it } from "vitest";
import {
  canClean,
  canResume,
  canStop,
  canStopAll,
  canToggleQueue,
  chainDialog,
  clickRow,
  countsOf,
  isTextField,
  ListMirror,
  SortedRows,
  shortcutOf,
  menuRules,
  opensFile,
  rowsOf,
  selectedItems,
  sortKey,
  sortRows,
  nextSort,
  INITIAL_SORT,
  type Column,
  type Selection,
} from "./downloads";
import { testItem } from "./testItem";
import type { Item, Status } from "./types";

let nextId = 1;
const item = (over: Partial<Item> = {}): Item => testItem({ id: nextId++, size: 100, status: "paused", ...over });
const withStatus = (status: Status, over: Partial<Item> = {}) => item({ status, ...over });

describe("counts and views", () => {
  const list = [
    item({ filename: "a.ZIP", status: "completed" }),
    item({ filename: "b.mp4", status: "queued" }),
    item({ filename: "c.mp4", status: "downloading" }),
    item({ filename: "noext", status: "error" }),
  ];
  it("counts each item in its category and its state", () => {
    expect(countsOf(list)).toEqual({ all: 4, compressed: 1, video: 2, other: 1, finished: 1, unfinished: 3, queue: 1 });
  });
  it.each([
    ["all", [0, 1, 2, 3]],
    ["finished", [0]],
    ["unfinished", [1, 2, 3]],
    ["queue", [1]],
    ["video", [1, 2]],
    ["compressed", [0]],
    ["images", []],
  ])("%s", (view, expected) => {
    expect(rowsOf(list, view).map((r) => list.indexOf(r))).toEqual(expected);
  });
});

describe("sorting", () => {
  it.each([
    ["filename", item({ filename: "ABC.zip" }), "abc.zip"],
    ["size", item({ size: null }), -1],
    ["size", item({ size: 5 }), 5],
    ["status", withStatus("completed", { size: null }), 101],
    ["status", withStatus("paused", { size: null }), -1],
    ["status", withStatus("paused", { size: 200, downloaded: 50 }), 25],
    ["eta", withStatus("downloading", { size: 100, downloaded: 40, speed: 20 }), 3],
    ["eta", withStatus("downloading", { size: null, speed: 20 }), Infinity],
    ["eta", withStatus("downloading", { size: 100, speed: 0 }), Infinity],
    ["speed", item({ speed: 7 }), 7],
    ["added", item({ added: 99 }), 99],
  ] as const)("key of %s", (column, it_, expected) => {
    expect(sortKey(it_, column)).toBe(expected);
  });

  it("is stable and toggles direction on the same column", () => {
    const a = item({ added: 1, size: 10 });
    const b = item({ added: 2, size: 10 });
    const c = item({ added: 3, size: 5 });
    expect(sortRows([a, b, c], INITIAL_SORT)).toEqual([c, b, a]);
    expect(sortRows([a, b, c], { column: "size", ascending: true })).toEqual([c, a, b]);
    expect(sortRows([a, b, c], { column: "size", ascending: false })).toEqual([a, b, c]);
    expect(nextSort(INITIAL_SORT, "added")).toEqual({ column: "added", ascending: true });
    expect(nextSort(INITIAL_SORT, "size")).toEqual({ column: "size", ascending: true });
  });

  // Downloads of one second under "added" follow the order of adding (the id), whatever
  // the store's order, in both directions; other columns keep the store's order on ties.
  it("breaks ties of the added time by the order of adding", () => {
    const [first, second, third, later] = [item({ id: 10, added: 5 }), item({ id: 11, added: 5 }), item({ id: 12, added: 5 }), item({ id: 9, added: 6 })];
    const store = [third, later, first, second];
    expect(sortRows(store, INITIAL_SORT).map((r) => r.id)).toEqual([9, 12, 11, 10]);
    expect(sortRows(store, { column: "added", ascending: true }).map((r) => r.id)).toEqual([10, 11, 12, 9]);
    expect(sortRows([first, second, third], INITIAL_SORT).map((r) => r.id)).toEqual([12, 11, 10]);
    expect(sortRows(store, { column: "size", ascending: true }).map((r) => r.id)).toEqual([12, 9, 10, 11]);
  });

  // The store's order and its reverse are taken without sorting: the result must be the
  // full sort's in every case, ties included.
  it.each([
    ["rising", { added: [1, 2, 3, 4] }],
    ["falling", { added: [4, 3, 2, 1] }],
    ["rising with ties", { added: [1, 2, 2, 3] }],
    ["falling with ties", { added: [3, 2, 2, 1] }],
    ["all equal", { added: [5, 5, 5, 5] }],
    ["mixed", { added: [2, 1, 4, 3] }],
    ["one", { added: [7] }],
    ["none", { added: [] }],
    ["names falling", { filename: ["d.zip", "C.zip", "b.zip", "a.zip"] }],
    ["names with a tie", { filename: ["a.zip", "B.zip", "b.zip", "c.zip"] }],
    ["eta unknown twice", { speed: [0, 0, 10, 20] }],
  ] as [string, { added?: number[]; filename?: string[]; speed?: number[] }][])("%s keeps the stable order", (_, fields) => {
    const n = (fields.added ?? fields.filename ?? fields.speed)!.length;
    const rows = Array.from({ length: n }, (_, i) =>
      withStatus("downloading", {
        added: fields.added?.[i] ?? 0,
        filename: fields.filename?.[i] ?? "f.bin",
        speed: fields.speed?.[i] ?? 1,
        size: 100,
        downloaded: 0,
      }),
    );
    const column: Column = fields.added ? "added" : fields.filename ? "filename" : "eta";
    for (const ascending of [true, false]) {
      const sort = { column, ascending };
      const expected = [...rows].map((r, index) => ({ r, index, key: sortKey(r, column) }));
      expected.sort((a, b) => {
        if (a.key < b.key) return ascending ? -1 : 1;
        if (a.key > b.key) return ascending ? 1 : -1;
        if (column === "added") return ascending ? Number(a.r.id) - Number(b.r.id) : Number(b.r.id) - Number(a.r.id);
        return a.index - b.index;
      });
      const result = sortRows(rows, sort);
      expect(result.map((r) => r.id)).toEqual(expected.map((k) => k.r.id));
      expect(result).not.toBe(rows);
    }
  });
});

describe("selection by clicks", () => {
  const order = [10, 11, 12, 13, 14];
  const sel = (ids: number[], anchor: number | null): Selection => ({ ids: new Set(ids), anchor });
  const show = (s: Selection) => ({ ids: [...s.ids].sort(), anchor: s.anchor });
  it.each([
    ["plain click", sel([10, 11], 10), 12, {}, false, { ids: [12], anchor: 12 }],
    ["ctrl adds", sel([10], 10), 12, { ctrl: true }, false, { ids: [10, 12], anchor: 12 }],
    ["ctrl removes, anchor stays", sel([10, 12], 12), 10, { ctrl: true }, false, { ids: [12], anchor: 12 }],
    ["shift selects the range", sel([10], 11), 13, { shift: true }, false, { ids: [11, 12, 13], anchor: 11 }],
    ["shift upwards", sel([], 13), 10, { shift: true }, false, { ids: [10, 11, 12, 13], anchor: 13 }],
    ["ctrl+shift keeps the rest", sel([14], 10), 11, { ctrl: true, shift: true }, false, { ids: [10, 11, 14], anchor: 10 }],
    ["shift without anchor", sel([], null), 12, { shift: true }, false, { ids: [12], anchor: 12 }],
    ["select mode toggles on", sel([10], 10), 12, {}, true, { ids: [10, 12], anchor: 12 }],
    ["select mode toggles off", sel([10, 12], 10), 12, {}, true, { ids: [10], anchor: 12 }],
    ["select mode shift adds", sel([14], 10), 12, { shift: true }, true, { ids: [10, 11, 12, 14], anchor: 12 }],
  ] as const)("%s", (_, start, id, mods, selectMode, expected) => {
    expect(show(clickRow(start, id, mods, selectMode, order))).toEqual(expected);
  });
});

describe("enable rules", () => {
  it("look at the selected items that still exist", () => {
    const p = withStatus("paused");
    const d = withStatus("downloading");
    expect(selectedItems([p, d], new Set([p.id, 999]))).toEqual([p]);
    expect(canResume([p])).toBe(true);
    expect(canResume([d])).toBe(false);
    expect(canResume([withStatus("queued")])).toBe(true);
    expect(canResume([withStatus("error")])).toBe(true);
    expect(canStop([withStatus("queued")])).toBe(true);
    expect(canStop([p])).toBe(false);
    expect(canStop([])).toBe(false);
  });
  it("keep stop-all and the queue button usable while the queue runs", () => {
    const kept = (...items: Item[]) => {
      const m = new ListMirror();
      m.reset(items);
      return m;
    };
    expect(canStopAll(kept().totals, true)).toBe(true);
    expect(canStopAll(kept(withStatus("paused")).totals, false)).toBe(false);
    expect(canStopAll(kept(withStatus("downloading")).totals, false)).toBe(true);
    expect(canToggleQueue(kept().counts, true)).toBe(true);
    expect(canToggleQueue(kept(withStatus("paused")).counts, false)).toBe(false);
    expect(canToggleQueue(kept(withStatus("queued")).counts, false)).toBe(true);
    expect(canClean(kept(withStatus("paused")).counts)).toBe(false);
    expect(canClean(kept(withStatus("completed")).counts)).toBe(true);
  });
  it.each([
    ["paused", { resume: true, enqueue: true, stop: false, rename: true }],
    ["error", { resume: true, enqueue: true, stop: false, rename: true }],
    ["queued", { resume: true, enqueue: false, stop: true, rename: true }],
    ["downloading", { resume: false, enqueue: false, stop: true, rename: false }],
    ["completed", { resume: false, enqueue: false, stop: false, rename: true }],
  ] as const)("context menu of a %s item", (status, expected) => {
    expect(menuRules(withStatus(status))).toEqual(expected);
  });
  it("never opens a file the scan found infected", () => {
    expect(opensFile(withStatus("completed"))).toBe(true);
    expect(opensFile(withStatus("completed", { scan: { state: "threat", message: "x" } }))).toBe(false);
    expect(opensFile(withStatus("completed", { scan: { state: "clean", message: "x" } }))).toBe(true);
    expect(opensFile(withStatus("paused"))).toBe(false);
  });
  it("sum the running downloads", () => {
    const m = new ListMirror();
    m.reset([withStatus("downloading", { speed: 5 }), withStatus("downloading", { speed: 7 }), withStatus("paused", { speed: 9 })]);
    expect(m.totals).toEqual({ speed: 12, active: 2 });
  });
});

// The copy kept from the events must always equal the list, its counts and totals as
// counted anew; what did not change keeps its object.
describe("the list kept from the changes", () => {
  const fresh = (items: Item[]) => {
    let speed = 0;
    let active = 0;
    for (const i of items)
      if (i.status === "downloading") {
        active++;
        speed += i.speed ?? 0;
      }
    return { counts: countsOf(items), totals: { speed, active } };
  };
  const start = () => [
    item({ filename: "a.zip", status: "completed" }),
    item({ filename: "b.mp4", status: "downloading", speed: 10 }),
    item({ filename: "c.mp4", status: "queued" }),
    item({ filename: "d", status: "paused" }),
  ];
  it.each<[string, (l: Item[]) => { changed: Item[]; removed: number[] }]>([
    ["a step of a running download", (l) => ({ changed: [{ ...l[1], downloaded: 50, speed: 12 }], removed: [] })],
    ["a download finishes", (l) => ({ changed: [{ ...l[1], status: "completed", speed: 0 }], removed: [] })],
    ["a queued one starts", (l) => ({ changed: [{ ...l[2], status: "downloading", speed: 3 }], removed: [] })],
    ["a rename into another category", (l) => ({ changed: [{ ...l[3], filename: "d.zip" }], removed: [] })],
    ["a new download", () => ({ changed: [item({ filename: "e.png", status: "queued" })], removed: [] })],
    ["removals", (l) => ({ changed: [], removed: [l[0].id, l[1].id, 99999] })],
    ["a removal and a change at once", (l) => ({ changed: [{ ...l[3], status: "error" }], removed: [l[2].id] })],
  ])("%s", (_, change) => {
    const list = start();
    const m = new ListMirror();
    m.reset(list);
    const c = change(list);
    const gone = new Set(c.removed);
    const expected = list.filter((i) => !gone.has(i.id));
    for (const next of c.changed) {
      const at = expected.findIndex((i) => i.id === next.id);
      if (at < 0) expected.push(next);
      else expected[at] = next;
    }
    const before = m.items;
    expect(m.apply(c)).toBe(true);
    expect(m.items).toEqual(expected);
    expect(m.items).not.toBe(before);
    expect({ counts: m.counts, totals: m.totals }).toEqual(fresh(expected));
    // Untouched items keep their objects.
    for (const i of m.items) if (!c.changed.some((n) => n.id === i.id)) expect(list).toContain(i);
  });
  it("keeps the counts' and totals' objects when no figure moved, and takes no empty change", () => {
    const list = start();
    const m = new ListMirror();
    m.reset(list);
    const { counts, totals, items } = m;
    m.apply({ changed: [{ ...list[3], downloaded: 1 }], removed: [] });
    expect(m.counts).toBe(counts);
    expect(m.totals).toBe(totals);
    expect(m.apply({ changed: [], removed: [] })).toBe(false);
    expect(m.items).not.toBe(items);
    const now = m.items;
    m.apply({ changed: [], removed: [] });
    expect(m.items).toBe(now);
  });
});

describe("sorted rows kept across updates", () => {
  const list = () => [
    item({ filename: "b", added: 3, status: "downloading", downloaded: 10 }),
    item({ filename: "a", added: 1, status: "downloading", downloaded: 20 }),
    item({ filename: "c", added: 2, status: "paused", downloaded: 30 }),
  ];
  it.each<[Column, boolean]>([
    ["added", false],
    ["added", true],
    ["filename", true],
    ["status", true],
    ["size", false],
    ["speed", false],
  ])("by %s (ascending %s) always as sorted anew", (column, ascending) => {
    const rows = list();
    const keeper = new SortedRows();
    const sort = { column, ascending };
    expect(keeper.update(rows, sort)).toEqual(sortRows(rows, sort));
    // A tick: the running ones step on, one of them overtakes the other.
    const next = rows.map((r) => (r.status === "downloading" ? { ...r, downloaded: r.downloaded! + 40 - r.downloaded! / 2, speed: r.downloaded } : r));
    expect(keeper.update(next, sort)).toEqual(sortRows(next, sort));
    const grown = [...next, item({ filename: "0", added: 0 })];
    expect(keeper.update(grown, sort)).toEqual(sortRows(grown, sort));
  });
  it("puts a step in place without sorting when the order holds", () => {
    const rows = list();
    const keeper = new SortedRows();
    const sort = { column: "added" as Column, ascending: false };
    const first = keeper.update(rows, sort);
    const step = { ...rows[1], downloaded: 25 };
    const next = [rows[0], step, rows[2]];
    const second = keeper.update(next, sort);
    expect(second).toEqual(sortRows(next, sort));
    expect(second).not.toBe(first);
    expect(second.filter((r, i) => r !== first[i])).toEqual([step]);
    expect(keeper.update(next, sort)).toBe(second);
  });
});

describe("the dialog chain", () => {
  const base = { captures: [], batches: [], pages: [], manualAdd: false, optionsTab: null, settingsLoaded: true };
  it.each([
    [{ ...base, captures: ["c1", "c2"], batches: ["b"], manualAdd: true }, { kind: "capture", entry: "c1" }],
    [{ ...base, batches: ["b"], pages: [{ playlist: true }], manualAdd: true }, { kind: "links", entry: "b" }],
    [{ ...base, pages: [{ playlist: true }], manualAdd: true }, { kind: "playlist", entry: { playlist: true } }],
    [{ ...base, pages: [{ playlist: false }], manualAdd: true }, { kind: "video", entry: { playlist: false } }],
    [{ ...base, manualAdd: true, optionsTab: "general" }, { kind: "manual" }],
    [{ ...base, optionsTab: "general" }, { kind: "options", tab: "general" }],
    [{ ...base, optionsTab: "general", settingsLoaded: false }, { kind: "none" }],
    [base, { kind: "none" }],
  ])("%j", (chain, expected) => {
    expect(chainDialog(chain as never)).toEqual(expected);
  });
});

describe("shortcuts", () => {
  const idle = { dialogOpen: false, view: "all", selectMode: false, selected: 0, renameable: false };
  const key = (k: string, o: Partial<{ ctrl: boolean; alt: boolean; inText: boolean }> = {}) => ({
    key: k,
    ctrl: false,
    alt: false,
    inText: false,
    ...o,
  });
  it.each([
    ["Ctrl+N", key("n", { ctrl: true }), idle, "manualAdd"],
    ["Ctrl+Shift+N", key("N", { ctrl: true }), idle, "manualAdd"],
    ["Ctrl+N in a field", key("n", { ctrl: true, inText: true }), idle, "manualAdd"],
    ["nothing while a dialog is open", key("n", { ctrl: true }), { ...idle, dialogOpen: true }, null],
    ["F2 on one item", key("F2"), { ...idle, selected: 1, renameable: true }, "rename"],
    ["F2 on a downloading item", key("F2"), { ...idle, selected: 1, renameable: false }, null],
    ["F2 with two selected", key("F2"), { ...idle, selected: 2, renameable: true }, null],
    ["F2 in a text field", key("F2", { inText: true }), { ...idle, selected: 1, renameable: true }, null],
    ["Ctrl+A", key("a", { ctrl: true }), idle, "selectAll"],
    ["Ctrl+A in the basket", key("a", { ctrl: true }), { ...idle, view: "basket" }, null],
    ["Ctrl+A in a text field", key("A", { ctrl: true, inText: true }), idle, null],
    ["Escape with a selection", key("Escape"), { ...idle, selected: 1 }, "clear"],
    ["Escape in select mode", key("Escape"), { ...idle, selectMode: true }, "clear"],
    ["Escape with nothing", key("Escape"), idle, null],
    ["Delete with a selection", key("Delete"), { ...idle, selected: 2 }, "remove"],
    ["Delete in a text field", key("Delete", { inText: true }), { ...idle, selected: 2 }, null],
    ["Delete with nothing", key("Delete"), idle, null],
  ] as const)("%s", (_, k, s, expected) => {
    expect(shortcutOf(k, s)).toBe(expected);
  });

  it.each([
    [{ tagName: "INPUT", type: "text" }, true],
    [{ tagName: "INPUT", type: "search" }, true],
    [{ tagName: "INPUT", type: "checkbox" }, false],
    [{ tagName: "TEXTAREA" }, true],
    [{ tagName: "DIV", isContentEditable: true }, true],
    [{ tagName: "BUTTON" }, false],
    [null, false],
  ])("%j is a text field: %s", (el, expected) => {
    expect(isTextField(el)).toBe(expected);
  });
});
