// The video and playlist dialogs' decisions: which addresses are playlists, the add
// command of a chosen format, and the names and numbers of a playlist's rows.
import type { AddArgs } from "./api";
import type { Header } from "./types";
import { formatDigits } from "./i18n.svelte";

// The page entry both dialogs are opened with.
export interface PageEntry {
  url: string;
  title: string | null;
  headers: Header[] | null;
  playlist?: boolean;
}

// One format offered by extract_page.
export interface Choice {
  id: string;
  label: string;
  detail: string;
  available: boolean;
  kind: "file" | "hls" | "split";
  url: string;
  audio_url: string | null;
  ext: string;
  headers: Header[];
}

export interface PageReply {
  title: string;
  choices: Choice[];
}

export interface PlaylistEntry {
  url: string;
  title: string;
  duration?: number | null;
}

export interface PlaylistReply {
  title: string;
  dir: string;
  entries: PlaylistEntry[];
}

export interface Row {
  url: string;
  name: string;
  duration: number | null;
  on: boolean;
}

// The extraction's sign that the address is a playlist rather than one video.
export const PLAYLIST_ERROR = "playlist";

// The playlist dialog's qualities: value and either a catalogue key or a literal text.
export const QUALITIES: { value: string; key?: string; text?: string }[] = [
  { value: "best", key: "q.best" },
  { value: "1080", text: "1080p Full HD" },
  { value: "720", text: "720p HD" },
  { value: "480", text: "480p" },
  { value: "360", key: "q.360" },
  { value: "audio", key: "q.audio" },
];

// A list= parameter, a /playlist or /playlists path part, or a /sets/ path part.
export function isPlaylistPage(url: string, extractionError = ""): boolean {
  if (extractionError === PLAYLIST_ERROR) return true;
  const u = url.toLowerCase();
  return /[?&]list=/.test(u) || /\/playlists?(\/|\?|$)/.test(u) || u.includes("/sets/");
}

export const firstAvailable = (choices: readonly Choice[]): string | null =>
  choices.find((c) => c.available)?.id ?? null;

// The choice's own headers, and the page's Cookie unless the choice carries a cookie.
export function choiceHeaders(choice: Choice, page: readonly Header[] | null): Header[] {
  const own = choice.headers ?? [];
  if (own.some(([name]) => name.toLowerCase() === "cookie")) return [...own];
  const cookie = (page ?? []).find(([name]) => name === "Cookie");
  return cookie ? [...own, cookie] : [...own];
}

export function choiceExtension(choice: Pick<Choice, "kind" | "ext">): string {
  if (choice.kind === "hls") return "ts";
  if (choice.kind === "split") return "mp4";
  return choice.ext;
}

export interface VideoAddState {
  choice: Choice;
  pageHeaders: Header[] | null;
  folder: string;
  folderChosen: boolean;
  categoryFolders: boolean;
  connections: number | undefined;
  fileName: string;
}

export function videoAddArguments(s: VideoAddState, queue: boolean): AddArgs {
  return {
    url: s.choice.url,
    dir: s.folder,
    connections: s.connections ?? 8,
    autoDir: !s.folderChosen && s.categoryFolders,
    headers: choiceHeaders(s.choice, s.pageHeaders),
    filename: `${s.fileName.trim() || "video"}.${choiceExtension(s.choice)}`,
    queue,
    kind: s.choice.kind,
    audioUrl: s.choice.audio_url,
  };
}

// "m:ss" of the rounded seconds; empty when absent or 0.
export function rowDuration(seconds: number | null | undefined): string {
  if (!seconds) return "";
  const whole = Math.round(seconds);
  return `${formatDigits(Math.floor(whole / 60))}:${formatDigits(whole % 60, 2)}`;
}

// Each row's number: its place among the rows that are on, zero-padded to the digits of
// their count (at least 2); null for rows that are off or when numbering is off.
export function rowNumbers(rows: readonly Pick<Row, "on">[], numbering: boolean): (string | null)[] {
  const count = rows.filter((r) => r.on).length;
  const width = Math.max(2, String(count).length);
  let place = 0;
  return rows.map((r) => (numbering && r.on ? String(++place).padStart(width, "0") : null));
}

export function playlistItems(rows: readonly Row[], numbering: boolean): { url: string; name: string }[] {
  const numbers = rowNumbers(rows, numbering);
  return rows.flatMap((r, i) => {
    if (!r.on) return [];
    const name = r.name.trim() || "video";
    return [{ url: r.url, name: numbers[i] === null ? name : `${numbers[i]} - ${name}` }];
  });
}
