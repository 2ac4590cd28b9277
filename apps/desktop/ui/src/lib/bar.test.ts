import { describe, expect, it } from "vitest";
import { animates, JUMP } from "./bar";

describe("the progress bar's motion", () => {
  it.each<[string, number | null, number, boolean, boolean]>([
    ["a steady step", 40, 40.7, false, false],
    ["a step just short of a jump", 40, 40 + JUMP - 0.1, false, false],
    ["a large step", 40, 40 + JUMP, false, true],
    ["a resume from the start", 0, 63, false, true],
    ["a step back (the download restarted)", 80, 0, false, true],
    ["a jump with reduced motion", 0, 63, true, false],
    ["the first drawing", null, 63, false, false],
  ])("%s", (_, from, to, reduced, expected) => {
    expect(animates(from, to, reduced)).toBe(expected);
  });
});
