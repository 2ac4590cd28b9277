// What the main window derives from the download list: counts, the rows of a view, the
// sort order, the selection's clicks and the enable rules. Pure functions, and the two
// keepers that follow the `downloads` events' changes (ListMirror, SortedRows), so that a
// tick changing a few items costs work for those items, not for the whole list.
import { categoryOf, CATEGORIES } from "./categories";
import { etaSeconds, progressOf } from "./format";
import type { Item } from "./types";

export const TREE_VIEWS = ["all", ...CATEGORIES.map((c) => c.id), "unfinished", "finished", "queue", "basket"] as const;
export type ViewId = (typeof TREE_VIEWS)[number];

// The counts an item adds to: its category, finished or not, queued.
function countKeys(item: Item): string[] {
  const keys: string[] = [categoryOf(item.filename), item.status === "completed" ? "finished" : "unfinished"];
  if (item.status === "queued") keys.push("queue");
  return keys;
}

export function countsOf(items: readonly Item[]): Record<string, number> {
  const counts: Record<string, number> = { all: items.length };
  for (const item of items) for (const k of countKeys(item)) counts[k] = (counts[k] ?? 0) + 1;
  return counts;
}

// The `downloads` event: the items changed or added since the one before (whole records,
// in the list's order; an unknown id is new and goes to the end) and the ids taken out.
export interface ListChanges {
  changed: Item[];
  removed: number[];
}

export interface Totals {
  speed: number;
  active: number;
}

// The window's copy of the list, its counts and its totals, kept up to date from the
// events: a change costs the changed items' own work, and an item, count or total that
// did not change keeps its object, so nothing drawn from it is drawn again.
export class ListMirror {
  items: Item[] = [];
  counts: Record<string, number> = { all: 0 };
  totals: Totals = { speed: 0, active: 0 };
  private at = new Map<number, number>(); // id -> index in items
  private running = new Map<number, number>(); // id -> speed of the downloading items

  // The whole list, as the `list` command answers it.
  reset(items: readonly Item[]): void {
    this.items = [...items];
    this.reindex();
    this.counts = countsOf(this.items);
    this.running.clear();
    for (const i of this.items) if (i.status === "downloading") this.running.set(i.id, i.speed ?? 0);
    this.totals = this.sumRunning();
  }

  // True when anything changed.
  apply(changes: ListChanges): boolean {
    const changed = changes?.changed ?? [];
    const removed = changes?.removed ?? [];
    if (!changed.length && !removed.length) return false;
    const counts = { ...this.counts };
    const bump = (item: Item, by: number) => {
      for (const k of countKeys(item)) {
        const n = (counts[k] ?? 0) + by;
        if (n > 0) counts[k] = n;
        else delete counts[k];
      }
    };
    let items = this.items;
    const gone = new Set(removed.filter((id) => this.at.has(id)));
    if (gone.size) {
      items = items.filter((i) => {
        if (!gone.has(i.id)) return true;
        bump(i, -1);
        this.running.delete(i.id);
        return false;
      });
      this.items = items;
      this.reindex();
    } else {
      items = [...items];
    }
    for (const item of changed) {
      const i = this.at.get(item.id);
      if (i === undefined) {
        this.at.set(item.id, items.length);
        items.push(item);
      } else {
        bump(items[i], -1);
        items[i] = item;
      }
      bump(item, 1);
      if (item.status === "downloading") this.running.set(item.id, item.speed ?? 0);
      else this.running.delete(item.id);
    }
    counts.all = items.length;
    this.items = items;
    if (!sameRecord(counts, this.counts)) this.counts = counts;
    const totals = this.sumRunning();
    if (!sameRecord(totals, this.totals)) this.totals = totals;
    return true;
  }

  indexOf(id: number): number | undefined {
    return this.at.get(id);
  }

  private reindex(): void {
    this.at.clear();
    this.items.forEach((item, i) => this.at.set(item.id, i));
  }

  private sumRunning(): Totals {
    let speed = 0;
    for (const s of this.running.values()) speed += s;
    return { speed, active: this.running.size };
  }
}

function sameRecord<T extends object>(a: T, b: T): boolean {
  const ka = Object.keys(a) as (keyof T)[];
  return ka.length === Object.keys(b).length && ka.every((k) => a[k] === b[k]);
}

export function rowsOf(items: readonly Item[], view: string): Item[] {
  switch (view) {
    case "all":
      return items as Item[];
    case "finished":
      return items.filter((i) => i.status === "completed");
    case "unfinished":
      return items.filter((i) => i.status !== "completed");
    case "queue":
      return items.filter((i) => i.status === "queued");
    case "basket":
      return [];
    default:
      return items.filter((i) => categoryOf(i.filename) === view);
  }
}

export const COLUMNS = ["filename", "size", "status", "eta", "speed", "added"] as const;
export type Column = (typeof COLUMNS)[number];
export interface Sort {
  column: Column;
  ascending: boolean;
}
export const INITIAL_SORT: Sort = { column: "added", ascending: false };

export function sortKey(item: Item, column: Column): number | string {
  switch (column) {
    case "filename":
      return (item.filename ?? "").toLowerCase();
    case "size":
      return item.size ?? -1;
    case "status":
      return item.status === "completed" ? 101 : (progressOf(item) ?? -1);
    case "eta":
      return etaSeconds(item);
    case "speed":
      return item.speed ?? 0;
    case "added":
      return item.added ?? 0;
  }
}

// A stable sort: equal keys keep the store's order, except under "added", where the
// downloads of one second keep the order they were added in (their ids rise with it). A
// list already in the sort's order or in its reverse (by date added, when the list comes
// in the order the downloads were added) is found in one pass instead of sorting thousands
// of rows on every event.
export function sortRows(rows: readonly Item[], sort: Sort): Item[] {
  const keys = rows.map((item) => sortKey(item, sort.column));
  const byId = sort.column === "added";
  // <0, 0, >0 as row a comes before, ties with or after row b in ascending order.
  const cmp = (a: number, b: number) => {
    if (keys[a] < keys[b]) return -1;
    if (keys[a] > keys[b]) return 1;
    return byId ? rows[a].id - rows[b].id : 0;
  };
  let rising = true; // every row >= the one before
  let falling = true; // every row <= the one before
  let strict = true; // no two neighbours equal
  for (let i = 1; i < keys.length && (rising || falling); i++) {
    const c = cmp(i, i - 1);
    if (c < 0) rising = false;
    else if (c > 0) falling = false;
    else strict = false;
  }
  if (sort.ascending ? rising : falling) return [...rows];
  // Reversed only when no rows tie, as ties keep the store's order.
  if (strict && (sort.ascending ? falling : rising)) return [...rows].reverse();
  const dir = sort.ascending ? 1 : -1;
  const order = rows.map((_, index) => index);
  order.sort((a, b) => dir * cmp(a, b) || a - b);
  return order.map((i) => rows[i]);
}

// The sorted rows kept from one update to the next: when the rows are the same downloads
// as before and none of the changed ones moved in the sort's order (the usual tick, under
// the date added or the name), the changed objects take their places without sorting or
// reading any other row's key; anything else sorts anew.
export class SortedRows {
  private rows: readonly Item[] = [];
  private sort: Sort | null = null;
  private sorted: Item[] = [];
  private place = new Map<number, number>(); // id -> index in sorted

  update(rows: readonly Item[], sort: Sort): Item[] {
    const kept = this.sort && this.sort.column === sort.column && this.sort.ascending === sort.ascending;
    const swaps = kept ? this.swapsFrom(rows, sort.column) : null;
    if (swaps) {
      if (swaps.length) {
        this.sorted = [...this.sorted];
        for (const [at, item] of swaps) this.sorted[at] = item;
      }
    } else {
      this.sorted = sortRows(rows, sort);
      this.place.clear();
      this.sorted.forEach((item, i) => this.place.set(item.id, i));
    }
    this.rows = rows;
    this.sort = sort;
    return this.sorted;
  }

  // Where each changed row goes, or null when the rows cannot be kept in place.
  private swapsFrom(rows: readonly Item[], column: Column): [number, Item][] | null {
    if (rows === this.rows) return [];
    if (rows.length !== this.rows.length) return null;
    const swaps: [number, Item][] = [];
    for (let i = 0; i < rows.length; i++) {
      const now = rows[i];
      const before = this.rows[i];
      if (now === before) continue;
      if (now.id !== before.id || sortKey(now, column) !== sortKey(before, column)) return null;
      swaps.push([this.place.get(now.id)!, now]);
    }
    return swaps;
  }
}

export function nextSort(sort: Sort, column: Column): Sort {
  return sort.column === column ? { column, ascending: !sort.ascending } : { column, ascending: true };
}

export interface Selection {
  ids: Set<number>;
  anchor: number | null;
}

export interface ClickMods {
  ctrl?: boolean;
  shift?: boolean;
}

function range(order: readonly number[], from: number, to: number): number[] {
  const a = order.indexOf(from);
  const b = order.indexOf(to);
  if (a < 0 || b < 0) return [to];
  return order.slice(Math.min(a, b), Math.max(a, b) + 1);
}

// A click on a row; `order` is the displayed order of the rows' ids.
export function clickRow(
  sel: Selection,
  id: number,
  mods: ClickMods,
  selectMode: boolean,
  order: readonly number[],
): Selection {
  if (selectMode) {
    if (mods.shift && sel.anchor !== null) {
      return { ids: new Set([...sel.ids, ...range(order, sel.anchor, id)]), anchor: id };
    }
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  if (mods.shift && sel.anchor !== null) {
    const base = mods.ctrl ? [...sel.ids] : [];
    return { ids: new Set([...base, ...range(order, sel.anchor, id)]), anchor: sel.anchor };
  }
  if (mods.ctrl) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) {
      ids.delete(id);
      return { ids, anchor: sel.anchor };
    }
    ids.add(id);
    return { ids, anchor: id };
  }
  return { ids: new Set([id]), anchor: id };
}

export function selectedItems(items: readonly Item[], ids: ReadonlySet<number>): Item[] {
  return items.filter((i) => ids.has(i.id));
}

export const canResume = (sel: readonly Item[]) =>
  sel.some((i) => i.status === "paused" || i.status === "error" || i.status === "queued");
export const canStop = (sel: readonly Item[]) => sel.some((i) => i.status === "downloading" || i.status === "queued");
// The toolbar's rules read the kept counts and totals, not the list.
export const canStopAll = (sums: Totals, queueRunning: boolean) => queueRunning || sums.active > 0;
export const canToggleQueue = (counts: Record<string, number>, queueRunning: boolean) =>
  queueRunning || (counts.queue ?? 0) > 0;
export const canClean = (counts: Record<string, number>) => (counts.finished ?? 0) > 0;

// The context menu's rules look at the right-clicked item alone.
export function menuRules(item: Item) {
  return {
    resume: item.status === "paused" || item.status === "error" || item.status === "queued",
    enqueue: item.status === "paused" || item.status === "error",
    stop: item.status === "downloading" || item.status === "queued",
    rename: item.status !== "downloading",
  };
}

// A completed file that the scan found infected is never opened from the page.
export const isThreat = (item: Item) => item.scan?.state === "threat";
export const opensFile = (item: Item) => item.status === "completed" && !isThreat(item);

// Which dialog of the queues and wishes is shown, first match wins.
export interface Chain<C, L, P> {
  captures: readonly C[];
  batches: readonly L[];
  pages: readonly P[];
  manualAdd: boolean;
  optionsTab: string | null;
  settingsLoaded: boolean;
}
export type ChainDialog<C, L, P> =
  | { kind: "capture"; entry: C }
  | { kind: "links"; entry: L }
  | { kind: "playlist"; entry: P }
  | { kind: "video"; entry: P }
  | { kind: "manual" }
  | { kind: "options"; tab: string }
  | { kind: "none" };

export function chainDialog<C, L, P extends { playlist?: boolean }>(c: Chain<C, L, P>): ChainDialog<C, L, P> {
  if (c.captures.length) return { kind: "capture", entry: c.captures[0] };
  if (c.batches.length) return { kind: "links", entry: c.batches[0] };
  if (c.pages.length) return c.pages[0].playlist ? { kind: "playlist", entry: c.pages[0] } : { kind: "video", entry: c.pages[0] };
  if (c.manualAdd) return { kind: "manual" };
  if (c.optionsTab && c.settingsLoaded) return { kind: "options", tab: c.optionsTab };
  return { kind: "none" };
}

// The main window's shortcuts, checked in this order; text fields keep their own keys.
export type Shortcut = "manualAdd" | "rename" | "selectAll" | "clear" | "remove" | null;
export interface KeyInfo {
  key: string;
  ctrl: boolean;
  alt: boolean;
  inText: boolean;
}
export interface ShortcutState {
  dialogOpen: boolean;
  view: string;
  selectMode: boolean;
  selected: number;
  renameable: boolean; // exactly one selected item that exists and is not downloading
}

export function shortcutOf(k: KeyInfo, s: ShortcutState): Shortcut {
  if (s.dialogOpen) return null;
  const key = k.key.length === 1 ? k.key.toLowerCase() : k.key;
  if (k.ctrl && !k.alt && key === "n") return "manualAdd";
  if (k.key === "F2") return !k.inText && s.selected === 1 && s.renameable ? "rename" : null;
  if (k.ctrl && !k.alt && key === "a") return s.view !== "basket" && !k.inText ? "selectAll" : null;
  if (k.key === "Escape") return s.selectMode || s.selected > 0 ? "clear" : null;
  if (k.key === "Delete") return !k.inText && s.selected > 0 ? "remove" : null;
  return null;
}

const NOT_TEXT = ["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"];
export function isTextField(el: { tagName?: string; type?: string; isContentEditable?: boolean } | null): boolean {
  if (!el) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === "TEXTAREA") return true;
  if (el.tagName !== "INPUT") return false;
  return !NOT_TEXT.includes(el.type ?? "text");
}
