import { describe, expect, it } from "vitest";
import { chooseView } from "./entry";

describe("chooseView", () => {
  it.each([
    ["", { kind: "main" }],
    ["?", { kind: "main" }],
    ["?other=1", { kind: "main" }],
    ["?progress=42", { kind: "progress", id: 42 }],
    ["?progress=0", { kind: "progress", id: 0 }],
    ["?x=1&progress=7", { kind: "progress", id: 7 }],
    ["?progress=", { kind: "main" }],
    ["?progress=abc", { kind: "main" }],
    ["?progress=-3", { kind: "main" }],
    ["?progress=1.5", { kind: "main" }],
    ["?progress=9007199254740993", { kind: "main" }], // beyond exact integers
  ])("%s", (search, view) => {
    expect(chooseView(search)).toEqual(view);
  });
});
