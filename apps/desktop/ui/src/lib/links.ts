// The links dialog's rows and decisions: what each link is called, which are checked at
// first, the filter and the type choice, and the adding of the checked ones.
import type { AddArgs } from "./api";
import { categoryOf } from "./categories";
import type { Header } from "./types";

export interface LinkEntry {
  url: string;
  text?: string | null;
  headers?: Header[] | null;
}

export interface LinkBatch {
  pageUrl?: string | null;
  links: LinkEntry[];
}

export interface LinkRow {
  url: string;
  text: string;
  headers: Header[];
  name: string;
  type: string;
  checked: boolean;
}

// The last non-empty path segment, decoded; the decoded address for a bare site; the
// address itself when it does not parse or decode.
export function linkName(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  const segments = parsed.pathname.split("/").filter((s) => s !== "");
  try {
    return decodeURIComponent(segments.length ? segments[segments.length - 1] : url);
  } catch {
    return url;
  }
}

export function linkType(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function rowsOfBatch(batch: LinkBatch | null | undefined): LinkRow[] {
  return (batch?.links ?? []).map((l) => {
    const name = linkName(l.url);
    return {
      url: l.url,
      text: l.text ?? "",
      headers: l.headers ?? [],
      name,
      type: linkType(name),
      checked: categoryOf(name) !== "other",
    };
  });
}

export function visibleRows(rows: readonly LinkRow[], filter: string): LinkRow[] {
  const f = filter.trim().toLowerCase();
  if (f === "") return [...rows];
  return rows.filter((r) => `${r.name} ${r.url} ${r.text}`.toLowerCase().includes(f));
}

export function typesOf(rows: readonly LinkRow[]): string[] {
  return [...new Set(rows.map((r) => r.type).filter((t) => t !== ""))].sort();
}

export const checkedCount = (rows: readonly LinkRow[]) => rows.filter((r) => r.checked).length;

// Check or uncheck the given (visible) rows only.
export function setChecked(rows: readonly LinkRow[], value: boolean): void {
  for (const r of rows) r.checked = value;
}

// Exactly the rows of one type, among all rows.
export function onlyType(rows: readonly LinkRow[], type: string): void {
  for (const r of rows) r.checked = r.type === type;
}

export interface AddLinksApi {
  add: (a: AddArgs) => Promise<unknown>;
  startQueue: () => Promise<unknown>;
}

// Adds the checked rows one after the other to the queue, then starts it when asked.
// The first failure stops the batch with its error; what was added stays. The headers go
// as plain copies: the rows are reactive proxies, and the window's command channel never
// answers a message holding one.
export async function addLinks(
  rows: readonly LinkRow[],
  o: { folder: string; connections: number; autoDir: boolean; start: boolean },
  api: AddLinksApi,
): Promise<void> {
  for (const r of rows) {
    if (!r.checked) continue;
    const headers = r.headers.map(([name, value]): Header => [name, value]);
    await api.add({ url: r.url, dir: o.folder, connections: o.connections, headers, queue: true, autoDir: o.autoDir });
  }
  if (o.start) await api.startQueue();
}
