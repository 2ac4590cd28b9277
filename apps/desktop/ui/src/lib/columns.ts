// The download list's column widths. Every column but the file name gets what its head and
// its widest value need in the current language; the file name takes the rest, cut with an
// ellipsis (its tooltip shows it whole). Where that would leave the name less than a third
// of the list, the less needed columns give way, and only then are the others cut, the
// status first.
import { COLUMNS, type Column } from "./downloads";
import { formatAdded, formatBytes, formatDuration, formatPercent, formatSpeed } from "./format";
import { tr } from "./i18n.svelte";

// Before the texts are measured: shares of the list's width.
export const SHARES: Record<Column, number> = {
  filename: 0.34,
  size: 0.1,
  status: 0.16,
  eta: 0.11,
  speed: 0.11,
  added: 0.18,
};

// What gives way first: the speed (the status bar shows the sum, each progress window its
// own), then the time left, then the date added. The sorted column stays, as does its arrow.
export const GIVE_WAY: readonly Column[] = ["speed", "eta", "added"];

// The least share of the list a file name keeps while a column can still give way.
export const NAME_SHARE = 1 / 3;

export interface Fit {
  widths: Record<Column, number>;
  hidden: ReadonlySet<Column>;
}

export function fitColumns(total: number, needs: Record<Column, number>, sorted: Column): Fit {
  const hidden = new Set<Column>();
  const shown = () => COLUMNS.filter((c) => c !== "filename" && !hidden.has(c));
  const used = () => shown().reduce((s, c) => s + needs[c], 0);
  const floor = Math.max(needs.filename, Math.ceil(total * NAME_SHARE));
  for (const col of GIVE_WAY) {
    if (total - used() >= floor) break;
    if (col !== sorted) hidden.add(col);
  }
  // Still too narrow: the status gives up to half its room first (its longest texts are
  // rare, and a cut one has its tooltip), then the others in proportion to their needs.
  const want = { ...needs };
  let short = used() - Math.max(0, total - floor);
  if (short > 0) {
    const give = Math.min(short, Math.floor(want.status / 2));
    want.status -= give;
    short -= give;
  }
  const rest = shown().reduce((s, c) => s + want[c], 0);
  const scale = short > 0 && rest > 0 ? (rest - short) / rest : 1;
  const widths = {} as Record<Column, number>;
  for (const col of COLUMNS) widths[col] = hidden.has(col) ? 0 : Math.floor(want[col] * scale);
  widths.filename = Math.max(0, Math.floor(total) - shown().reduce((s, c) => s + widths[c], 0));
  return { widths, hidden };
}

// The widest texts each column shows, in the current language: the head and the values
// of their longest kinds (the largest sizes, every status with a percentage, hours left).
export function sampleTexts(): Record<Column, string[]> {
  const head = (c: Column) => tr(`list.col.${c}`);
  const pct = formatPercent(99.9);
  // The largest value of each unit (a unit word's width differs from the next's).
  const sizes = [0, 1, 2, 3, 4].map((k) => (k === 0 ? 1023 : 1023.99 * 1024 ** k));
  return {
    filename: [head("filename")],
    size: [head("size"), ...sizes.map((b) => formatBytes(b))],
    status: [
      head("status"),
      tr("status.queuedPct", { p: pct }),
      tr("status.pausedPct", { p: pct }),
      tr("status.queued"),
      tr("status.paused"),
      tr("status.connecting"),
      tr("status.waiting", { t: formatDuration(59 * 60 + 59) }),
      tr("status.completed"),
      tr("status.error"),
      formatPercent(99.99, 2),
      `${pct} · ${tr("status.segments", { done: "888", total: "888" })}`,
    ],
    eta: [head("eta"), formatDuration(999 * 3600 + 59 * 60), formatDuration(59 * 60 + 59), formatDuration(59)],
    speed: [head("speed"), ...sizes.map((b) => formatSpeed(b))],
    // Morning and evening: their day-period words differ in width.
    added: [head("added"), ...[8, 20, 23].map((h) => formatAdded(Date.UTC(2028, 11, 28, h, 58) / 1000))],
  };
}
