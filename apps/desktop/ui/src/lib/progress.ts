// The progress window's derived drawings: the byte-range map and the segment rows.
import type { Item, Segment } from "./types";
import { formatPercent, progressOf } from "./format";
import { tr } from "./i18n.svelte";

export interface Slot {
  left: number; // fractions of the whole, from the reading direction's start edge
  width: number;
  filled: number;
}

export function segmentMap(item: Pick<Item, "status" | "size" | "segments">): Slot[] {
  if (item.status === "completed") return [{ left: 0, width: 1, filled: 1 }];
  const size = item.size ? item.size : 1;
  return (item.segments ?? []).map((s) => ({
    left: s.start / size,
    width: Math.max(0, s.end - s.start) / size,
    filled: Math.max(0, s.pos - s.start) / size,
  }));
}

export function segmentProgress(s: Segment): number {
  if (s.end <= s.start) return 100;
  return Math.min(100, ((s.pos - s.start) * 100) / (s.end - s.start));
}

export function segmentState(s: Segment, running: boolean): string {
  if (s.pos >= s.end) return tr("status.completed");
  return running ? tr("pw.receiving") : tr("pw.waiting");
}

export function windowTitle(item: Item): string {
  if (item.status === "completed") return `${tr("status.completed")} - ${item.filename}`;
  const p = progressOf(item);
  return p === null ? item.filename : `${formatPercent(Math.floor(p), 0)} ${item.filename}`;
}
