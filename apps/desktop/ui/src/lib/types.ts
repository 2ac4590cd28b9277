// The core's records as the page receives them.

export type Status = "queued" | "downloading" | "paused" | "completed" | "error";
export type Kind = "file" | "split" | "hls" | "page";
export type Header = [string, string];

export interface Segment {
  start: number;
  end: number;
  pos: number;
}

export interface Scan {
  state: "running" | "clean" | "threat" | "unavailable";
  message: string;
}

export interface Item {
  id: number;
  url: string;
  dir: string;
  filename: string;
  path?: string | null;
  size: number | null;
  downloaded: number;
  status: Status;
  error: string | null;
  added: number;
  max_connections: number;
  headers: Header[];
  filename_override?: string | null;
  speed: number;
  connections: number;
  wait_seconds?: number; // seconds left of a wait the server asked for
  resumable: boolean | null;
  segments: Segment[];
  parts: [number, number] | null;
  kind: Kind;
  audio_url?: string | null;
  work_dir?: string | null;
  auto_dir?: boolean;
  quality?: string | null;
  scan: Scan | null;
}

export interface Settings {
  downloadDir: string;
  categoryFolders: boolean;
  connections: number;
  maxParallel: number;
  speedLimitKbps: number;
  soundOnComplete: boolean;
  language: string;
  setupDone: boolean;
  [key: string]: unknown;
}

export interface BasketItem {
  id: string;
  name: string;
  choice: unknown;
  pageUrl: string | null;
  pageTitle: string | null;
  added: number;
}

export interface Capture {
  url: string;
  kind?: string | null;
  title?: string | null;
  filename?: string | null;
  size?: number | null;
  mime?: string | null;
  dir?: string | null;
  [key: string]: unknown;
}

export interface CapturePayload {
  capture: Capture;
  headers: Header[];
}

export interface Variant {
  uri: string;
  bandwidth: number;
  resolution: [number, number] | null;
  codecs: string | null;
  audio_group: string | null;
}

export interface Rendition {
  group: string;
  name: string;
  language: string | null;
  uri: string | null;
  default: boolean;
}

export type MediaSummary =
  | { kind: "master"; master: { variants: Variant[]; audio: Rendition[] } }
  | { kind: "media"; duration: number; segments: number; encrypted: boolean; live: boolean };
