// The command wrappers every screen calls; each failure is the core's error text.
import { invoke } from "./page";
import { store } from "./store.svelte";
import type { BasketItem, Header, Item, MediaSummary, Settings } from "./types";

export interface AddArgs {
  url: string;
  dir: string;
  connections: number;
  headers?: Header[] | null;
  filename?: string | null;
  queue?: boolean;
  kind?: string | null;
  audioUrl?: string | null;
  autoDir?: boolean;
}

// The core's update check: the release on offer, if any, and the running version.
export interface UpdateCheck {
  available: { version: string; notes: string | null } | null;
  current: string;
}

type BasketReply = { ok: boolean; items: BasketItem[]; error?: string | null };

export const api = {
  add: (a: AddArgs) =>
    invoke<number>("add", {
      url: a.url,
      dir: a.dir,
      connections: a.connections,
      headers: a.headers ?? null,
      filename: a.filename ?? null,
      queue: a.queue ?? false,
      kind: a.kind ?? null,
      audioUrl: a.audioUrl ?? null,
      autoDir: a.autoDir ?? false,
    }),
  inspectMedia: (url: string, headers: Header[] | null = null) =>
    invoke<MediaSummary>("inspect_media", { url, headers }),
  ytdlpInstalled: () => invoke<boolean>("ytdlp_installed"),
  extractPage: (url: string, headers: Header[] | null = null) => invoke<unknown>("extract_page", { url, headers }),
  extractPlaylist: (url: string, headers: Header[] | null = null) =>
    invoke<unknown>("extract_playlist", { url, headers }),
  addPlaylist: (items: unknown, quality: string, dir: string, headers: Header[] | null = null) =>
    invoke<number>("add_playlist", { items, quality, dir, headers }),
  resume: (ids: number[]) => invoke<null>("resume", { ids }),
  pause: (ids: number[]) => invoke<null>("pause", { ids }),
  pauseAll: () => invoke<null>("pause_all"),
  remove: (ids: number[], deleteFile: boolean) => invoke<null>("remove", { ids, deleteFile }),
  enqueue: (ids: number[]) => invoke<null>("enqueue", { ids }),
  startQueue: () => invoke<null>("start_queue"),
  stopQueue: () => invoke<null>("stop_queue"),
  openFile: (id: number) => invoke<null>("open_file", { id }),
  openFolder: (id: number) => invoke<null>("open_folder", { id }),
  openProgress: (id: number) => invoke<null>("open_progress", { id }),
  baseDir: () => invoke<string>("base_dir"),
  createCategoryFolders: () => invoke<null>("create_category_folders"),
  getSettings: () => invoke<Settings>("get_settings"),
  setSettings: (settings: Settings) => invoke<Settings>("set_settings", { settings }),
  pickFolder: (current: string | null) => invoke<string | null>("pick_folder", { current: current || null }),
  copyText: (text: string) => invoke<null>("copy_text", { text }),
  rename: (id: number, name: string) => invoke<null>("rename", { id, name }),
  basket: async (op: Record<string, unknown>) => {
    const reply = await invoke<BasketReply>("basket", { op });
    if (!reply.ok) throw reply.error ?? "basket";
    store.basket = reply.items;
    return reply;
  },
  extensionInfo: () => invoke<unknown>("extension_info"),
  installExtension: (browser: string) => invoke<{ mode: string }>("install_extension", { browser }),
  checkUpdate: () => invoke<UpdateCheck>("check_update"),
  installUpdate: () => invoke<null>("install_update"),
  grabSite: (job: unknown) => invoke<unknown>("grab_site", { job }),
  grabCancel: () => invoke<null>("grab_cancel"),
  openDir: (path: string) => invoke<null>("open_dir", { path }),
  testProxy: (proxy: unknown) => invoke<string>("test_proxy", { proxy }),
  simplifyName: (title: string) => invoke<string>("simplify_name", { title }),
  shutdownPc: () => invoke<null>("shutdown_pc"),
  cancelShutdown: () => invoke<null>("cancel_shutdown"),
};

export type ItemList = Item[];
