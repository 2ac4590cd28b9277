// The basket view's operations as the core's `basket` command reads them, and what the
// view shows of an entry.
import type { BasketItem } from "./types";

export type BasketOp = Record<string, unknown> & { op: string };

// The choice's label as the extension described the quality ("" when it has none).
export function labelOf(item: BasketItem): string {
  const c = item.choice;
  if (c && typeof c === "object" && !Array.isArray(c)) {
    const label = (c as Record<string, unknown>).label;
    if (typeof label === "string") return label;
  }
  return "";
}

// The entry's tooltip: the label, then the page's title on a second line.
export function tooltipOf(item: BasketItem): string {
  return [labelOf(item), item.pageTitle ?? ""].filter((t) => t !== "").join("\n");
}

// Numbering: the pattern as typed, the start field (0 when empty or not a number) and the
// digits select (1 when not a number).
export function numberOp(pattern: string, start: string | number | null, digits: string | number | null): BasketOp {
  const s = Number(start);
  const d = Number(digits);
  return {
    op: "number",
    pattern,
    start: start === "" || start === null || !Number.isFinite(s) ? 0 : Math.max(0, Math.floor(s)),
    digits: digits === "" || digits === null || !Number.isFinite(d) ? 1 : Math.max(0, Math.floor(d)),
  };
}

export function canNumber(items: BasketItem[], pattern: string): boolean {
  return items.length > 0 && pattern.trim() !== "";
}

export type Destination = "category" | "folder";

// The send's folder: the trimmed folder with `folder`, none (each in its type's folder)
// with `category`; undefined when `folder` is chosen and blank (nothing is sent).
export function sendOp(destination: Destination, folder: string): BasketOp | undefined {
  if (destination === "category") return { op: "send", dir: null };
  const dir = folder.trim();
  return dir ? { op: "send", dir } : undefined;
}

// The move of a dropped entry; none when it is dropped on itself or on nothing.
export function dropOp(items: BasketItem[], dragged: string | null, target: string): BasketOp | undefined {
  if (dragged === null || dragged === target) return undefined;
  const to = items.findIndex((i) => i.id === target);
  if (to < 0 || !items.some((i) => i.id === dragged)) return undefined;
  return { op: "move", id: dragged, to };
}

// ↑ and ↓: none at the list's ends.
export function stepOp(items: BasketItem[], index: number, step: -1 | 1): BasketOp | undefined {
  const to = index + step;
  if (to < 0 || to >= items.length) return undefined;
  return { op: "move", id: items[index].id, to };
}
