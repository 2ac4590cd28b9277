// Which view a window's page shows: a progress window is opened with "?progress=<id>".

export type View = { kind: "main" } | { kind: "progress"; id: number };

// `search` is the page address's query part (location.search). A progress value that is
// not a whole non-negative number names no download, so the page falls back to the main
// view rather than showing a progress view of nothing.
export function chooseView(search: string): View {
  const value = new URLSearchParams(search).get("progress");
  if (value === null) return { kind: "main" };
  const id = Number(value);
  if (value.trim() === "" || !Number.isSafeInteger(id) || id < 0) return { kind: "main" };
  return { kind: "progress", id };
}
