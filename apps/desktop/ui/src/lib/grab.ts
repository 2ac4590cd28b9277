// The grabber dialog's job as grab_site reads it, and the files-mode type filter.
import { CATEGORIES, categoryOf, type CategoryId } from "./categories";
import type { Header } from "./types";

export type GrabMode = "files" | "source";

export interface GrabForm {
  mode: GrabMode;
  url: string;
  depth: number;
  sameSite: boolean;
  maxPages: string | number | null;
  folder: string;
}

export interface FoundFile {
  url: string;
  text: string;
  headers: Header[];
}

export interface SavedSite {
  folder: string;
  pages: number;
  assets: number;
  failed: number;
}

export interface GrabReport {
  files: FoundFile[];
  saved: SavedSite | null;
}

// The trimmed address, with https:// in front when it names no http(s) scheme.
export function startAddress(text: string): string {
  const url = text.trim();
  if (url && !/^https?:\/\//i.test(url)) return "https://" + url;
  return url;
}

// The page limit rounded; 100 when empty, 0 or not a number. The core caps it.
export function pageLimit(value: string | number | null): number {
  const n = Math.round(Number(value));
  if (value === "" || value === null || !Number.isFinite(n) || n <= 0) return 100;
  return n;
}

export function jobOf(form: GrabForm): Record<string, unknown> {
  const job: Record<string, unknown> = {
    url: startAddress(form.url),
    depth: Number(form.depth),
    sameSite: form.sameSite,
    maxPages: pageLimit(form.maxPages),
  };
  if (form.mode === "source") {
    job.source = true;
    job.dir = form.folder.trim();
  }
  return job;
}

export function readyToRun(form: GrabForm, types: Set<CategoryId>): boolean {
  if (!form.url.trim()) return false;
  return form.mode === "source" ? form.folder.trim() !== "" : types.size > 0;
}

// The last non-empty path segment of an address, percent-decoded; "" when there is none
// or the address does not parse.
export function fileNameOf(address: string): string {
  try {
    const segments = new URL(address).pathname.split("/").filter((s) => s !== "");
    const last = segments.at(-1) ?? "";
    return decodeURIComponent(last);
  } catch {
    return "";
  }
}

// The files whose category is on; "other" only when every type is on.
export function keepFiles(files: FoundFile[], types: Set<CategoryId>): FoundFile[] {
  const all = CATEGORIES.every((c) => types.has(c.id));
  return files.filter((f) => {
    const cat = categoryOf(fileNameOf(f.url));
    return cat === "other" ? all : types.has(cat);
  });
}

// The default folder: the base folder without trailing separators, then /Sites.
export function sitesFolder(base: string): string {
  const trimmed = base.replace(/[/\\]+$/, "");
  if (!base) return "";
  return trimmed + "/Sites";
}
