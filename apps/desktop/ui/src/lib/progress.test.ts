import { afterEach, describe, expect, it } from "vitest";
import { language } from "./i18n.svelte";
import { segmentMap, segmentProgress, segmentState, windowTitle } from "./progress";
import { testItem } from "./testItem";
import type { Item } from "./types";

afterEach(() => {
  language.code = "fr";
});

const item = (over: Partial<Item>): Item =>
  testItem({ url: "u", dir: "d", filename: "film.mkv", size: 1000, resumable: true, ...over });

describe("segment map", () => {
  it("places each range and its received part as fractions of the size", () => {
    const slots = segmentMap(item({ segments: [{ start: 0, end: 500, pos: 250 }, { start: 500, end: 1000, pos: 1000 }] }));
    expect(slots).toEqual([
      { left: 0, width: 0.5, filled: 0.25 },
      { left: 0.5, width: 0.5, filled: 0.5 },
    ]);
  });
  it("counts an unknown size as 1 and a completed download as one bar", () => {
    expect(segmentMap(item({ size: null, segments: [{ start: 0, end: 1, pos: 0 }] }))).toEqual([{ left: 0, width: 1, filled: 0 }]);
    expect(segmentMap(item({ status: "completed", segments: [{ start: 0, end: 5, pos: 1 }] }))).toEqual([{ left: 0, width: 1, filled: 1 }]);
  });
  it.each([
    [{ start: 0, end: 100, pos: 25 }, 25],
    [{ start: 100, end: 100, pos: 100 }, 100],
    [{ start: 10, end: 5, pos: 10 }, 100],
    [{ start: 0, end: 100, pos: 150 }, 100],
  ])("progress of %j is %d", (s, expected) => {
    expect(segmentProgress(s)).toBe(expected);
  });
  it("names each segment's state", () => {
    language.code = "en";
    expect(segmentState({ start: 5, end: 5, pos: 5 }, true)).toBe("Completed");
    expect(segmentState({ start: 0, end: 5, pos: 1 }, true)).toBe("Receiving data…");
    expect(segmentState({ start: 0, end: 5, pos: 1 }, false)).toBe("Waiting");
  });
});

describe("window title", () => {
  it("follows progress and completion", () => {
    language.code = "fr";
    expect(windowTitle(item({ status: "completed" }))).toBe("Terminé - film.mkv");
    language.code = "en";
    expect(windowTitle(item({ downloaded: 999 }))).toBe("99% film.mkv");
    expect(windowTitle(item({ size: null, downloaded: 5 }))).toBe("film.mkv");
  });
});
