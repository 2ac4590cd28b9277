// Formatting helpers; every one follows the current language.
import { formatDigits, formatNumber, language, numberLocale, tr } from "./i18n.svelte";
import type { Item, Variant } from "./types";

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return "";
  const units = tr("unit.bytes").split(" ");
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const decimals = unit === 0 ? 0 : value < 10 ? 2 : 1;
  const number = formatNumber(value, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
  return `${number} ${units[unit]}`;
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (!bytesPerSecond || bytesPerSecond <= 0) return "";
  return tr("unit.perSecond", { v: formatBytes(Math.round(bytesPerSecond)) });
}

export function progressOf(item: Pick<Item, "status" | "size" | "downloaded">): number | null {
  if (item.status === "completed") return 100;
  if (item.size) return Math.min(100, ((item.downloaded ?? 0) * 100) / item.size);
  return null;
}

export function formatPercent(value: number, decimals = 1): string {
  return formatNumber(value / 100, {
    style: "percent",
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  });
}


export function formatDuration(seconds: number): string {
  const t = Math.round(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t - h * 3600) / 60);
  if (h > 0) return tr("time.hm", { h: formatDigits(h), m: formatDigits(m, 2) });
  if (m > 0) return tr("time.ms", { m: formatDigits(m), s: formatDigits(t % 60, 2) });
  return tr("time.s", { s: formatDigits(t) });
}

export function etaSeconds(item: Pick<Item, "size" | "downloaded" | "speed">): number {
  if (!item.size || !(item.speed > 0)) return Infinity;
  return (item.size - (item.downloaded ?? 0)) / item.speed;
}

export function formatEta(item: Pick<Item, "status" | "size" | "downloaded" | "speed">): string {
  if (item.status !== "downloading" || !item.size || !(item.speed > 0)) return "";
  return formatDuration(etaSeconds(item));
}

export function statusText(item: Pick<Item, "status" | "size" | "downloaded" | "parts" | "wait_seconds">): string {
  const p = progressOf(item);
  switch (item.status) {
    case "completed":
      return tr("status.completed");
    case "error":
      return tr("status.error");
    case "queued":
      return p ? tr("status.queuedPct", { p: formatPercent(p) }) : tr("status.queued");
    case "paused":
      return p !== null ? tr("status.pausedPct", { p: formatPercent(p) }) : tr("status.paused");
    default:
      // A wait the server asked for, with what is left of it.
      if (item.wait_seconds) return tr("status.waiting", { t: formatDuration(item.wait_seconds) });
      if (item.parts) {
        const s = tr("status.segments", { done: formatDigits(item.parts[0]), total: formatDigits(item.parts[1]) });
        return p === null ? s : `${formatPercent(p)} · ${s}`;
      }
      return p === null ? tr("status.connecting") : formatPercent(p, 2);
  }
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

export function formatAdded(seconds: number): string {
  const code = language.code;
  let f = dateFormats.get(code);
  if (!f) {
    const options: Intl.DateTimeFormatOptions = {
      day: "2-digit",
      month: "2-digit",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    };
    try {
      f = new Intl.DateTimeFormat(numberLocale(code), options);
    } catch {
      f = new Intl.DateTimeFormat("en", options);
    }
    dateFormats.set(code, f);
  }
  return f.format(new Date(seconds * 1000));
}

export function variantLabel(v: Pick<Variant, "resolution" | "bandwidth">): string {
  let text = v.resolution ? `${v.resolution[0]}×${v.resolution[1]}` : tr("video.unknownQuality");
  if (v.bandwidth) {
    text += ` · ${tr("unit.mbps", { v: formatNumber(v.bandwidth / 1_000_000, { maximumFractionDigits: 1 }) })}`;
  }
  return text;
}
