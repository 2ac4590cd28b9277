// The download list's column widths. Each column starts from its share of the list's width;
// one whose head or widest value needs more gets what it needs, taken first from the slack
// of the others and last from the file name, which is cut with an ellipsis (its tooltip
// shows it whole).
import { COLUMNS, type Column } from "./downloads";
import { formatAdded, formatBytes, formatDuration, formatPercent, formatSpeed } from "./format";
import { tr } from "./i18n.svelte";

export const SHARES: Record<Column, number> = {
  filename: 0.29,
  size: 0.11,
  status: 0.16,
  eta: 0.13,
  speed: 0.11,
  added: 0.2,
};

// The file name keeps at least this much while others have slack to give.
export const MIN_NAME = 120;

export function fitColumns(total: number, needs: Record<Column, number>): Record<Column, number> {
  const widths = {} as Record<Column, number>;
  for (const col of COLUMNS) widths[col] = Math.max(SHARES[col] * total, col === "filename" ? 0 : needs[col]);
  const nameFloor = Math.max(needs.filename, MIN_NAME);
  widths.filename = Math.max(nameFloor, total - COLUMNS.filter((c) => c !== "filename").reduce((s, c) => s + widths[c], 0));
  let over = COLUMNS.reduce((s, c) => s + widths[c], 0) - total;
  if (over > 0) {
    // Slack: what a column has beyond its need, given back in proportion.
    const others = COLUMNS.filter((c) => c !== "filename");
    const slack = others.reduce((s, c) => s + Math.max(0, widths[c] - needs[c]), 0);
    const give = Math.min(over, slack);
    for (const c of others) {
      const own = Math.max(0, widths[c] - needs[c]);
      if (slack > 0) widths[c] -= (own / slack) * give;
    }
    over -= give;
  }
  if (over > 0) widths.filename = Math.max(needs.filename, widths.filename - over);
  for (const c of COLUMNS) widths[c] = Math.floor(widths[c]);
  return widths;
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
    eta: [head("eta"), formatDuration(99 * 3600 + 59 * 60), formatDuration(59 * 60 + 59), formatDuration(59)],
    speed: [head("speed"), ...sizes.map((b) => formatSpeed(b))],
    // Morning and evening: their day-period words differ in width.
    added: [head("added"), ...[8, 20, 23].map((h) => formatAdded(Date.UTC(2028, 11, 28, h, 58) / 1000))],
  };
}
