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
  shortcutOf,
  menuRules,
  opensFile,
  rowsOf,
  selectedItems,
  sortKey,
  sortRows,
  nextSort,
  INITIAL_SORT,
  totals,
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
    expect(canStopAll([], true)).toBe(true);
    expect(canStopAll([withStatus("paused")], false)).toBe(false);
    expect(canStopAll([withStatus("downloading")], false)).toBe(true);
    expect(canToggleQueue([], true)).toBe(true);
    expect(canToggleQueue([withStatus("paused")], false)).toBe(false);
    expect(canToggleQueue([withStatus("queued")], false)).toBe(true);
    expect(canClean([withStatus("paused")])).toBe(false);
    expect(canClean([withStatus("completed")])).toBe(true);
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
    expect(totals([withStatus("downloading", { speed: 5 }), withStatus("downloading", { speed: 7 }), withStatus("paused", { speed: 9 })])).toEqual({
      speed: 12,
      active: 2,
    });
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
