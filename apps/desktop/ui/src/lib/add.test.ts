import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addArguments, bestVariant, looksLikePage, refresher, soundAddress, variantsByBandwidth, type AddState, type Inspection } from "./add";
import type { Capture, Header, MediaSummary } from "./types";

const master = (withSound: boolean): MediaSummary => ({
  kind: "master",
  master: {
    variants: [
      { uri: "https://cdn.test/lo.m3u8", bandwidth: 800_000, resolution: [640, 360], codecs: null, audio_group: "aud" },
      { uri: "https://cdn.test/hi.m3u8", bandwidth: 3_000_000, resolution: [1920, 1080], codecs: null, audio_group: "aud" },
    ],
    audio: withSound
      ? [
          { group: "aud", name: "en", language: "en", uri: "https://cdn.test/en.m3u8", default: false },
          { group: "aud", name: "fr", language: "fr", uri: "https://cdn.test/fr.m3u8", default: true },
        ]
      : [{ group: "aud", name: "muxed", language: null, uri: null, default: true }],
  },
});

const headers: Header[] = [["Cookie", "a=1"]];
const file: Capture = { url: "https://example.com/a.zip" };
const hlsCapture: Capture = { url: "https://example.com/v/master.m3u8", kind: "hls" };

function state(over: Partial<AddState>): AddState {
  return {
    capture: null,
    headers: [],
    address: "",
    folder: "/home/u/Downloads",
    folderChosen: false,
    connections: 8,
    fileName: "",
    inspection: null,
    chosenVariant: null,
    categoryFolders: true,
    ...over,
  };
}

describe("add arguments", () => {
  it.each([
    [
      "manual file",
      state({ address: "https://example.com/b.iso" }),
      { url: "https://example.com/b.iso", headers: null, kind: "file", audioUrl: null, autoDir: true },
    ],
    [
      "captured file keeps its headers",
      state({ capture: file, headers, address: file.url, folderChosen: true }),
      { url: file.url, headers, kind: "file", audioUrl: null, autoDir: false },
    ],
    [
      "edited captured address drops them",
      state({ capture: file, headers, address: "https://example.com/other.zip" }),
      { url: "https://example.com/other.zip", headers: null, kind: "file" },
    ],
    [
      "hls media playlist",
      state({ address: "https://x.test/live.m3u8?t=1", inspection: { state: "ready", reply: { kind: "media", duration: 10, segments: 3, encrypted: false, live: false } } }),
      { url: "https://x.test/live.m3u8?t=1", kind: "hls", audioUrl: null },
    ],
    [
      "master with a sound group",
      state({ capture: hlsCapture, headers, address: hlsCapture.url, inspection: { state: "ready", reply: master(true) }, chosenVariant: 1 }),
      { url: "https://cdn.test/hi.m3u8", kind: "split", audioUrl: "https://cdn.test/fr.m3u8", headers },
    ],
    [
      "master whose group has no address",
      state({ capture: hlsCapture, headers, address: hlsCapture.url, inspection: { state: "ready", reply: master(false) }, chosenVariant: 1 }),
      { url: "https://cdn.test/hi.m3u8", kind: "hls", audioUrl: null },
    ],
    [
      "master with the captured address edited",
      state({ capture: hlsCapture, headers, address: "https://example.com/v/master.m3u8?x", inspection: { state: "ready", reply: master(true) }, chosenVariant: 0 }),
      { url: "https://cdn.test/lo.m3u8", kind: "split", headers: null },
    ],
    [
      "a failed inspection adds the address as hls",
      state({ address: "https://x.test/a.m3u8", inspection: { state: "failed" } }),
      { url: "https://x.test/a.m3u8", kind: "hls" },
    ],
    [
      "a trimmed file name, an empty one as null",
      state({ address: "https://e.test/a", fileName: "  name.bin " }),
      { filename: "name.bin" },
    ],
  ] as [string, AddState, Record<string, unknown>][])("%s", (_, s, expected) => {
    const args = addArguments(s, false);
    expect(args).toMatchObject({ ...expected, queue: false });
    expect(addArguments(s, true).queue).toBe(true);
    if (!("filename" in expected)) expect(args.filename).toBeNull();
  });

  // One video address listed once per sound track: the position alone tells them apart.
  it("sends the sound group of the variant chosen among ones with the same address", () => {
    const reply: MediaSummary = {
      kind: "master",
      master: {
        variants: [
          { uri: "https://cdn.test/v.m3u8", bandwidth: 3_000_000, resolution: [1920, 1080], codecs: null, audio_group: "en" },
          { uri: "https://cdn.test/v.m3u8", bandwidth: 3_000_000, resolution: [1920, 1080], codecs: null, audio_group: "fr" },
        ],
        audio: [
          { group: "en", name: "English", language: "en", uri: "https://cdn.test/en.m3u8", default: true },
          { group: "fr", name: "Français", language: "fr", uri: "https://cdn.test/fr.m3u8", default: true },
        ],
      },
    };
    if (reply.kind !== "master") throw new Error();
    expect(variantsByBandwidth(reply.master.variants)).toEqual([0, 1]);
    expect(bestVariant(reply.master.variants)).toBe(0);
    const at = (chosenVariant: number) =>
      addArguments(state({ capture: hlsCapture, address: hlsCapture.url, inspection: { state: "ready", reply }, chosenVariant }), false);
    expect(at(0)).toMatchObject({ url: "https://cdn.test/v.m3u8", kind: "split", audioUrl: "https://cdn.test/en.m3u8" });
    expect(at(1)).toMatchObject({ url: "https://cdn.test/v.m3u8", kind: "split", audioUrl: "https://cdn.test/fr.m3u8" });
  });

  it("takes the default sound track, else the first with an address", () => {
    const m = master(true);
    if (m.kind !== "master") throw new Error();
    expect(soundAddress(m.master.variants[0], m.master.audio)).toBe("https://cdn.test/fr.m3u8");
    expect(soundAddress(m.master.variants[0], m.master.audio.map((a) => ({ ...a, default: false })))).toBe("https://cdn.test/en.m3u8");
    expect(soundAddress({ ...m.master.variants[0], audio_group: null }, m.master.audio)).toBeNull();
  });

  it.each([
    ["https://video.test/watch?v=1", true],
    ["https://video.test/", true],
    ["https://video.test/file.zip", false],
    ["https://video.test/file.MP4?x=1", false],
    ["https://video.test/a.m3u8", false],
    ["ftp://video.test/page", false],
    ["not an address", false],
    ["https://video.test/v1.2.3/clip", true],
  ])("%s looks like a page: %s", (url, expected) => {
    expect(looksLikePage(url)).toBe(expected);
  });
});

describe("refresh", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig(initial: string) {
    const s = { address: initial, folder: "", chosen: false, inspection: null as Inspection, variant: null as number | null };
    const pending: { a: string; resolve: (m: MediaSummary) => void }[] = [];
    const inspect = vi.fn((a: string) => new Promise<MediaSummary>((resolve) => pending.push({ a, resolve })));
    const baseDir = vi.fn(async () => "/base");
    const r = refresher({
      address: () => s.address,
      hls: () => /\.m3u8/.test(s.address),
      folderChosen: () => s.chosen,
      baseDir,
      setFolder: (f) => (s.folder = f),
      inspect,
      setInspection: (i) => (s.inspection = i),
      setVariant: (v) => (s.variant = v),
    });
    return { s, r, inspect, baseDir, pending };
  }

  it("inspects once, 300 ms after the last key", async () => {
    const { s, r, inspect } = rig("");
    for (const text of ["h", "https://x.test/a", "https://x.test/a.m3u8"]) {
      s.address = text;
      r.schedule();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(inspect).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(200);
    expect(inspect).toHaveBeenCalledTimes(1);
    expect(inspect).toHaveBeenCalledWith("https://x.test/a.m3u8");
    expect(s.folder).toBe("/base");
  });

  it("drops the answer for an address changed meanwhile", async () => {
    const { s, r, pending } = rig("https://x.test/a.m3u8");
    r.schedule();
    await vi.advanceTimersByTimeAsync(300);
    s.address = "https://x.test/b.m3u8";
    r.schedule();
    await vi.advanceTimersByTimeAsync(300);
    expect(pending.map((p) => p.a)).toEqual(["https://x.test/a.m3u8", "https://x.test/b.m3u8"]);
    pending[1].resolve(master(true));
    await vi.advanceTimersByTimeAsync(0);
    pending[0].resolve({ kind: "media", duration: 1, segments: 1, encrypted: true, live: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.inspection).toMatchObject({ state: "ready", reply: { kind: "master" } });
    expect(s.variant).toBe(1);
  });

  it("clears the inspection when the address stops being HLS, and keeps a chosen folder", async () => {
    const { s, r, baseDir } = rig("https://x.test/a.m3u8");
    s.inspection = { state: "loading" };
    s.chosen = true;
    s.address = "https://x.test/a.zip";
    r.schedule();
    await vi.advanceTimersByTimeAsync(300);
    expect(s.inspection).toBeNull();
    expect(baseDir).not.toHaveBeenCalled();
  });
});
