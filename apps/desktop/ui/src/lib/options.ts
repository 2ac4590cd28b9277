// The options dialog's working copy and what Save and the proxy test send.
import type { Settings } from "./types";

export const DEFAULT_CAPTURE_EXTENSIONS =
  "3gp 7z aac ace aif apk arj asf avi bin bz2 deb dmg exe flac flv gz img iso jar lzh m4a m4v mkv mov mp3 mp4 mpeg mpg msi msix msu ogg ogv opus pkg rar rpm tar tgz wav webm wma wmv xz z zip zst";

export const DEFAULT_SCAN_EXTENSIONS =
  "7z apk appx bat cab cmd com cpl dll docm exe gz hta iso jar js lnk msi msix ps1 rar reg scr tar vbs xlsm xz zip";

export const TABS = ["general", "connection", "proxy", "capture", "security", "browser", "scheduler"] as const;
export type Tab = (typeof TABS)[number];

export const CONNECTION_CHOICES = [1, 2, 4, 6, 8, 12, 16, 24, 32];

// The largest values the settings reader takes; a bigger number would refuse the whole
// record with a developer-English argument error.
const MAX_PARALLEL = 255;
const MAX_SPEED_KBPS = 4_294_967_295;
const MAX_PORT = 65_535;

export interface ProxyRecord {
  mode: string;
  kind: string;
  host: string;
  port: number | string | null;
  user: string;
  passwordEnc: string;
  bypass: string;
  password?: string;
  [key: string]: unknown;
}

export interface SchedulerRecord {
  enabled: boolean;
  start: string;
  stop: string;
  days: boolean[];
  shutdownWhenDone: boolean;
}

export type WorkingCopy = Settings & {
  proxy: ProxyRecord;
  scheduler: SchedulerRecord;
  antivirus: { markInternet: boolean; scan: boolean; extensions: string; command: string; args: string };
};

export function workingCopy(settings: Settings): WorkingCopy {
  const copy = JSON.parse(JSON.stringify(settings)) as WorkingCopy;
  if (!copy.language) copy.language = "auto";
  return copy;
}

// A number typed into a field: null for an empty field or one that is not a number.
function numeric(value: unknown): number | null {
  if (value === null || value === undefined || value === "") return null;
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : null;
}

const clamp = (n: number, low: number, high: number) => Math.min(high, Math.max(low, n));

// The number fields' ranges: the fields mark a value outside them, and Save refuses it.
export const RANGES = {
  maxParallel: { min: 1, max: 20 },
  speedLimitKbps: { min: 0, max: MAX_SPEED_KBPS },
  port: { min: 1, max: MAX_PORT },
} as const;

// A field's value that may be stored: a whole number in range, or nothing (the record had
// none). A field that holds no value binds its text instead.
const storable = (v: unknown, r: { min: number; max: number }) =>
  v === null || v === undefined || (typeof v === "number" && Number.isInteger(v) && v >= r.min && v <= r.max);
const isTime = (v: unknown, allowEmpty: boolean) =>
  v === undefined || (typeof v === "string" && ((allowEmpty && v === "") || /^([01]\d|2[0-3]):[0-5]\d$/.test(v)));

// The first field in use whose value may not be stored, and its tab: Save shows it instead.
// A manual proxy's port and an enabled scheduler's times are in use only then.
export function invalidField(copy: WorkingCopy): { tab: Tab; id: string } | null {
  if (!storable(copy.maxParallel, RANGES.maxParallel)) return { tab: "connection", id: "opt-parallel" };
  if (!storable(copy.speedLimitKbps, RANGES.speedLimitKbps)) return { tab: "connection", id: "opt-speed" };
  if (copy.proxy?.mode === "manual" && !storable(copy.proxy.port, RANGES.port)) return { tab: "proxy", id: "proxy-port" };
  if (copy.scheduler?.enabled) {
    if (!isTime(copy.scheduler.start, false)) return { tab: "scheduler", id: "opt-start" };
    if (!isTime(copy.scheduler.stop, true)) return { tab: "scheduler", id: "opt-stop" };
  }
  return null;
}

// A field not in use that holds no value keeps the stored one: what was typed there is
// never stored, and the field cannot be put right while it is off.
export function settleUnused(copy: WorkingCopy, stored: Settings): WorkingCopy {
  const out = JSON.parse(JSON.stringify(copy)) as WorkingCopy;
  const before = stored as Partial<WorkingCopy>;
  if (out.proxy && typeof out.proxy.port === "string") out.proxy.port = before.proxy?.port ?? 0;
  if (out.scheduler && !out.scheduler.enabled) {
    if (!isTime(out.scheduler.start, false)) out.scheduler.start = before.scheduler?.start ?? "";
    if (!isTime(out.scheduler.stop, true)) out.scheduler.stop = before.scheduler?.stop ?? "";
  }
  return out;
}

export function portOf(value: unknown): number {
  const n = numeric(value);
  return n === null ? 0 : clamp(Math.round(n), 0, MAX_PORT);
}

// The record Save sends: the working copy with its numbers put right, and the typed
// password when one was typed or the saved one cleared (absent keeps the stored one).
export function savedRecord(copy: WorkingCopy, password: string | undefined): WorkingCopy {
  const out = JSON.parse(JSON.stringify(copy)) as WorkingCopy;
  const speed = numeric(out.speedLimitKbps);
  out.speedLimitKbps = speed === null ? 0 : clamp(Math.round(speed), 0, MAX_SPEED_KBPS);
  const parallel = numeric(out.maxParallel);
  out.maxParallel = parallel === null || Math.round(parallel) < 1 ? 1 : Math.min(Math.round(parallel), MAX_PARALLEL);
  const connections = numeric(out.connections);
  out.connections = !connections ? 8 : connections;
  if (out.proxy) {
    out.proxy.port = portOf(out.proxy.port);
    if (password !== undefined) out.proxy.password = password;
  }
  return out;
}

// What the proxy test sends: what is on screen, saved or not.
export function testedProxy(proxy: ProxyRecord, password: string | undefined): ProxyRecord {
  const out = JSON.parse(JSON.stringify(proxy)) as ProxyRecord;
  out.port = portOf(out.port);
  if (password !== undefined) out.password = password;
  else delete out.password;
  return out;
}

export const canTestProxy = (proxy: ProxyRecord, testing: boolean) =>
  !testing && !(proxy.mode === "manual" && !String(proxy.host ?? "").trim());

// "How long ago" the extension was seen, in the short style of the language.
export function agoText(seenSeconds: number, nowMs: number, locale: string): string {
  let f: Intl.RelativeTimeFormat;
  try {
    f = new Intl.RelativeTimeFormat(locale, { numeric: "auto", style: "short" });
  } catch {
    f = new Intl.RelativeTimeFormat("en", { numeric: "auto", style: "short" });
  }
  const minutes = Math.round((nowMs / 1000 - seenSeconds) / 60);
  if (minutes < 1) return f.format(0, "second");
  if (minutes < 60) return f.format(-minutes, "minute");
  return f.format(-Math.round(minutes / 60), "hour");
}

// Short names of seven consecutive days from a Monday, in the current language.
export function weekdayNames(locale: string): string[] {
  let f: Intl.DateTimeFormat;
  try {
    f = new Intl.DateTimeFormat(locale, { weekday: "short", timeZone: "UTC" });
  } catch {
    f = new Intl.DateTimeFormat("en", { weekday: "short", timeZone: "UTC" });
  }
  // 1 January 2024 was a Monday.
  return Array.from({ length: 7 }, (_, i) => f.format(new Date(Date.UTC(2024, 0, 1 + i))));
}

// The 24-hour time control's parts: a typed hour and minute give "HH:MM"; both empty give
// "" where an empty time is allowed; anything else is not a time yet (null).
export function timeOf(hours: string, minutes: string, allowEmpty: boolean): string | null {
  const h = hours.trim();
  const m = minutes.trim();
  if (h === "" && m === "") return allowEmpty ? "" : null;
  if (!/^\d{1,2}$/.test(h) || !/^\d{1,2}$/.test(m)) return null;
  const hn = Number(h);
  const mn = Number(m);
  if (hn > 23 || mn > 59) return null;
  return `${String(hn).padStart(2, "0")}:${String(mn).padStart(2, "0")}`;
}

export function timeParts(value: string | null | undefined): [string, string] {
  const m = /^(\d{2}):(\d{2})$/.exec(value ?? "");
  return m ? [m[1], m[2]] : ["", ""];
}

// One step of an hour or minute field with the arrow keys, wrapping around.
export function stepPart(text: string, delta: number, modulo: number): string {
  const n = /^\d{1,2}$/.test(text.trim()) ? Number(text.trim()) : delta > 0 ? -1 : modulo;
  return String((((n + delta) % modulo) + modulo) % modulo).padStart(2, "0");
}
