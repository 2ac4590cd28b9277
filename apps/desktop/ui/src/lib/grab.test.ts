import { describe, expect, it } from "vitest";
import { CATEGORIES, type CategoryId } from "./categories";
import { fileNameOf, jobOf, keepFiles, pageLimit, readyToRun, sitesFolder, startAddress, type GrabForm } from "./grab";

const form = (over: Partial<GrabForm> = {}): GrabForm => ({
  mode: "files",
  url: "example.com/gallery",
  depth: 1,
  sameSite: true,
  maxPages: 100,
  folder: "",
  ...over,
});
const ALL = new Set<CategoryId>(CATEGORIES.map((c) => c.id));
const file = (url: string) => ({ url, text: "", headers: [] });

describe("grab job", () => {
  it.each([
    ["a host and path get https://", " example.com/a ", "https://example.com/a"],
    ["http:// in capitals is kept", "HTTP://Example.com/", "HTTP://Example.com/"],
    ["https:// is kept", "https://x.example/", "https://x.example/"],
    ["blank stays blank", "   ", ""],
  ])("start address: %s", (_n, typed, sent) => expect(startAddress(typed)).toBe(sent));

  it.each([
    ["", 100],
    [0, 100],
    ["abc", 100],
    [-3, 100],
    [12.6, 13],
    [5000, 5000],
  ])("page limit %j is sent as %d", (typed, sent) => expect(pageLimit(typed)).toBe(sent));

  it("files mode sends the four keys; source mode adds source and the trimmed folder", () => {
    expect(jobOf(form({ depth: 3, sameSite: false, maxPages: "" }))).toEqual({
      url: "https://example.com/gallery",
      depth: 3,
      sameSite: false,
      maxPages: 100,
    });
    expect(jobOf(form({ mode: "source", folder: " /home/u/Sites " }))).toEqual({
      url: "https://example.com/gallery",
      depth: 1,
      sameSite: true,
      maxPages: 100,
      source: true,
      dir: "/home/u/Sites",
    });
  });

  it("is ready with an address and, per mode, a folder or at least one type", () => {
    expect(readyToRun(form({ url: " " }), ALL)).toBe(false);
    expect(readyToRun(form(), new Set())).toBe(false);
    expect(readyToRun(form(), new Set<CategoryId>(["images"]))).toBe(true);
    expect(readyToRun(form({ mode: "source", folder: "  " }), ALL)).toBe(false);
    expect(readyToRun(form({ mode: "source", folder: "/s" }), new Set())).toBe(true);
  });

  it("the default folder is the base folder's Sites", () => {
    expect(sitesFolder("/home/u/Downloads//")).toBe("/home/u/Downloads/Sites");
    expect(sitesFolder("/home/u/Downloads")).toBe("/home/u/Downloads/Sites");
    expect(sitesFolder("")).toBe("");
  });
});

describe("type filter", () => {
  const found = [
    file("https://s.example/a/photo.JPG"),
    file("https://s.example/a/song%20one.mp3"),
    file("https://s.example/a/readme"),
    file("https://s.example/a/"),
    file("https://s.example/dir/clip.mp4/"),
  ];

  it("takes the name from the last non-empty segment, percent-decoded", () => {
    expect(fileNameOf("https://s.example/a/song%20one.mp3?x=1")).toBe("song one.mp3");
    expect(fileNameOf("https://s.example/dir/clip.mp4/")).toBe("clip.mp4");
    expect(fileNameOf("https://s.example/")).toBe("");
    expect(fileNameOf("not an address")).toBe("");
  });

  it("keeps the files of the types that are on; other files only with all six", () => {
    expect(keepFiles(found, new Set<CategoryId>(["images"])).map((f) => f.url)).toEqual(["https://s.example/a/photo.JPG"]);
    expect(keepFiles(found, new Set<CategoryId>(["music", "video"])).map((f) => f.url)).toEqual([
      "https://s.example/a/song%20one.mp3",
      "https://s.example/dir/clip.mp4/",
    ]);
    expect(keepFiles(found, ALL)).toHaveLength(5);
  });
});
