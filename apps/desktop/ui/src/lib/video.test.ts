import { describe, expect, it } from "vitest";
import {
  choiceHeaders,
  isPlaylistPage,
  playlistItems,
  rowDuration,
  rowNumbers,
  videoAddArguments,
  type Choice,
  type Row,
} from "./video";

const choice = (over: Partial<Choice> = {}): Choice => ({
  id: "137",
  label: "1080p Full HD",
  detail: "mp4 · 12 MB",
  available: true,
  kind: "file",
  url: "https://cdn.example/v.mp4",
  audio_url: null,
  ext: "mp4",
  headers: [["User-Agent", "UA"]],
  ...over,
});

describe("playlist pages", () => {
  it.each([
    ["https://v.example/watch?v=1&list=PL1", true],
    ["https://v.example/watch?list=PL1", true],
    ["https://v.example/watch?v=1&playlist=PL1", false],
    ["https://v.example/watch?v=1&xlist=PL1", false],
    ["https://v.example/PLAYLIST?id=3", true],
    ["https://v.example/u/playlists", true],
    ["https://v.example/playlist/42", true],
    ["https://v.example/playlistof/42", false],
    ["https://music.example/band/sets/best-of", true],
    ["https://music.example/band/setsx/a", false],
    ["https://v.example/watch?v=1", false],
  ])("%s is a playlist page: %s", (url, expected) => {
    expect(isPlaylistPage(url)).toBe(expected);
  });

  it("an extraction that answered exactly 'playlist' makes any address one", () => {
    expect(isPlaylistPage("https://v.example/watch?v=1", "playlist")).toBe(true);
    expect(isPlaylistPage("https://v.example/watch?v=1", "Playlist")).toBe(false);
  });
});

describe("video add", () => {
  const base = {
    pageHeaders: [
      ["Cookie", "sid=9"],
      ["Referer", "https://v.example/"],
    ] as [string, string][],
    folder: "/home/u/Downloads",
    folderChosen: false,
    categoryFolders: true,
    connections: undefined,
    fileName: "  My clip ",
  };

  it("a choice without its own cookie gets the page's Cookie and nothing else of the page", () => {
    expect(choiceHeaders(choice(), base.pageHeaders)).toEqual([
      ["User-Agent", "UA"],
      ["Cookie", "sid=9"],
    ]);
    expect(choiceHeaders(choice({ headers: [["cookie", "own=1"]] }), base.pageHeaders)).toEqual([["cookie", "own=1"]]);
    expect(choiceHeaders(choice(), [["cookie", "lower"]])).toEqual([["User-Agent", "UA"]]);
    expect(choiceHeaders(choice(), null)).toEqual([["User-Agent", "UA"]]);
  });

  it.each([
    ["file", "webm", "My clip.webm"],
    ["hls", "mp4", "My clip.ts"],
    ["split", "webm", "My clip.mp4"],
  ] as const)("a %s choice with ext %s is named %s", (kind, ext, filename) => {
    const args = videoAddArguments({ ...base, choice: choice({ kind, ext }) }, false);
    expect(args.filename).toBe(filename);
    expect(args.kind).toBe(kind);
  });

  it("carries the sound address, the default connections, the queue flag and the automatic folder", () => {
    const split = choice({ kind: "split", audio_url: "https://cdn.example/a.m4a" });
    expect(videoAddArguments({ ...base, choice: split, fileName: "   " }, true)).toEqual({
      url: "https://cdn.example/v.mp4",
      dir: "/home/u/Downloads",
      connections: 8,
      autoDir: true,
      headers: [
        ["User-Agent", "UA"],
        ["Cookie", "sid=9"],
      ],
      filename: "video.mp4",
      queue: true,
      kind: "split",
      audioUrl: "https://cdn.example/a.m4a",
    });
    const chosen = videoAddArguments({ ...base, choice: split, folderChosen: true, connections: 4 }, false);
    expect(chosen).toMatchObject({ autoDir: false, connections: 4, queue: false });
  });
});

describe("playlist rows", () => {
  const rows = (n: number, on = true): Row[] =>
    Array.from({ length: n }, (_, i) => ({ url: `https://v.example/${i}`, name: `v${i + 1}`, duration: 60, on }));

  it.each([
    [null, ""],
    [0, ""],
    [65, "1:05"],
    [64.6, "1:05"],
    [760, "12:40"],
    [4500, "75:00"],
    [0.4, "0:00"],
  ])("duration %s shows as '%s'", (seconds, text) => {
    expect(rowDuration(seconds)).toBe(text);
  });

  it("numbers the rows that are on, padded to their count's digits, at least two", () => {
    expect(rowNumbers(rows(9), true)).toEqual(["01", "02", "03", "04", "05", "06", "07", "08", "09"]);
    const many = rowNumbers(rows(120), true);
    expect([many[0], many[99], many[119]]).toEqual(["001", "100", "120"]);
    const some = rows(3);
    some[0].on = false;
    expect(rowNumbers(some, true)).toEqual([null, "01", "02"]);
    expect(rowNumbers(some, false)).toEqual([null, null, null]);
  });

  it("adds only the rows that are on, numbered, blank names as video", () => {
    const list = rows(3);
    list[1].on = false;
    list[2].name = "  ";
    expect(playlistItems(list, true)).toEqual([
      { url: "https://v.example/0", name: "01 - v1" },
      { url: "https://v.example/2", name: "02 - video" },
    ]);
    expect(playlistItems(list, false)).toEqual([
      { url: "https://v.example/0", name: "v1" },
      { url: "https://v.example/2", name: "video" },
    ]);
  });
});
