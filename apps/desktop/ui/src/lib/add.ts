// The add dialog's decisions: what an address looks like, which HLS variant and sound
// track go with it, and the arguments of the one add command.
import { isHlsAddress } from "./categories";
import type { AddArgs } from "./api";
import type { Capture, Header, MediaSummary, Rendition, Variant } from "./types";

export function looksLikePage(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return false;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  if (isHlsAddress(address.trim())) return false;
  return !/\.[a-z0-9]{2,5}$/i.test(url.pathname);
}

export function fileNameOf(filename: string | null | undefined): string {
  const text = filename ?? "";
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
}

export const hasCookie = (headers: readonly Header[] | null | undefined) =>
  (headers ?? []).some(([name]) => name === "Cookie");

export function soundAddress(variant: Variant, audio: readonly Rendition[]): string | null {
  if (!variant.audio_group) return null;
  const group = audio.filter((a) => a.group === variant.audio_group && a.uri);
  if (!group.length) return null;
  return (group.find((a) => a.default) ?? group[0]).uri;
}

// The variants' positions in the playlist by falling bandwidth; equals keep the
// playlist's order. A variant is known by its position: a master may list one video
// address once per sound track.
export function variantsByBandwidth(variants: readonly Variant[]): number[] {
  return variants
    .map((v, i) => ({ v, i }))
    .sort((a, b) => b.v.bandwidth - a.v.bandwidth || a.i - b.i)
    .map((x) => x.i);
}

export function bestVariant(variants: readonly Variant[]): number | null {
  return variantsByBandwidth(variants)[0] ?? null;
}

export interface AddState {
  capture: Capture | null;
  headers: Header[];
  address: string;
  folder: string;
  folderChosen: boolean;
  connections: number;
  fileName: string;
  inspection: { state: "ready"; reply: MediaSummary } | { state: string } | null;
  // The chosen variant's position in the master playlist; null: none.
  chosenVariant: number | null;
  categoryFolders: boolean;
}

export function isHls(s: Pick<AddState, "capture" | "address">): boolean {
  return s.capture?.kind === "hls" || isHlsAddress(s.address);
}

export function addArguments(s: AddState, queue: boolean): AddArgs {
  const trimmed = s.address.trim();
  const headers = s.capture && trimmed === s.capture.url ? s.headers : null;
  let url = s.address;
  let audioUrl: string | null = null;
  const hls = isHls(s);
  if (hls && s.inspection?.state === "ready") {
    const reply = (s.inspection as { reply: MediaSummary }).reply;
    if (reply.kind === "master" && s.chosenVariant !== null) {
      // That variant's own sound group, even where another variant has the same address.
      const variant = reply.master.variants[s.chosenVariant];
      if (variant) {
        url = variant.uri;
        audioUrl = soundAddress(variant, reply.master.audio);
      }
    }
  }
  const name = s.fileName.trim();
  return {
    url,
    dir: s.folder,
    connections: s.connections,
    autoDir: !s.folderChosen && s.categoryFolders,
    headers,
    filename: name === "" ? null : name,
    queue,
    kind: audioUrl ? "split" : hls ? "hls" : "file",
    audioUrl,
  };
}

// Whether a media reply refuses both add buttons.
export function refused(reply: MediaSummary | null | undefined): boolean {
  return !!reply && reply.kind === "media" && (reply.encrypted || reply.live);
}

export type Inspection =
  | null
  | { state: "loading" }
  | { state: "ready"; reply: MediaSummary }
  | { state: "failed"; error: string };

export interface RefreshHooks {
  address: () => string;
  hls: () => boolean;
  folderChosen: () => boolean;
  baseDir: () => Promise<string>;
  setFolder: (folder: string) => void;
  inspect: (address: string) => Promise<MediaSummary>;
  setInspection: (i: Inspection) => void;
  setVariant: (position: number | null) => void;
}

// The dialog's refresh: debounced, each run cancelling a pending one; an inspection's
// answer for an address that has changed meanwhile is dropped.
export function refresher(h: RefreshHooks, delayMs = 300) {
  let timer: ReturnType<typeof setTimeout> | undefined;

  async function inspect(a: string) {
    h.setInspection({ state: "loading" });
    let next: Inspection;
    try {
      next = { state: "ready", reply: await h.inspect(a) };
    } catch (e) {
      next = { state: "failed", error: String(e) };
    }
    if (h.address().trim() !== a) return;
    h.setInspection(next);
    if (next.state === "ready" && next.reply.kind === "master") {
      h.setVariant(bestVariant(next.reply.master.variants));
    }
  }

  async function run() {
    if (!h.folderChosen()) {
      try {
        const base = await h.baseDir();
        if (!h.folderChosen()) h.setFolder(base);
      } catch {
        // a failed lookup keeps the folder as it is
      }
    }
    if (h.hls()) await inspect(h.address().trim());
    else h.setInspection(null);
  }

  return {
    schedule() {
      clearTimeout(timer);
      timer = setTimeout(run, delayMs);
    },
    cancel() {
      clearTimeout(timer);
    },
  };
}
