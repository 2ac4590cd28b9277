import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: unknown }[] = [];
let reply: unknown = null;
vi.mock("./page", () => ({
  invoke: async (cmd: string, args: unknown) => {
    calls.push({ cmd, args });
    return reply;
  },
  listen: async () => async () => {},
}));

const { api } = await import("./api");
const { store } = await import("./store.svelte");
const { canNumber, dropOp, labelOf, numberOp, sendOp, stepOp, tooltipOf } = await import("./basket");
import type { BasketItem } from "./types";

const entry = (id: string, over: Partial<BasketItem> = {}): BasketItem => ({
  id,
  name: `clip ${id}`,
  choice: { url: `https://v.example/${id}.mp4`, label: `720p ${id}` },
  pageUrl: null,
  pageTitle: null,
  added: 1,
  ...over,
});
const three = [entry("a"), entry("b"), entry("c")];

describe("basket operations", () => {
  it.each([
    ["as typed", "Episode {n}", 1, 2, { op: "number", pattern: "Episode {n}", start: 1, digits: 2 }],
    ["an empty start sends 0", "x", "", 3, { op: "number", pattern: "x", start: 0, digits: 3 }],
    ["a start that is no number sends 0", "x", "abc", "2", { op: "number", pattern: "x", start: 0, digits: 2 }],
    ["a digits value that is no number sends 1", " x ", 4, "?", { op: "number", pattern: " x ", start: 4, digits: 1 }],
  ])("number: %s", (_name, pattern, start, digits, op) => {
    expect(numberOp(pattern as string, start as string | number, digits as string | number)).toEqual(op);
  });

  it("number is offered only with entries and a pattern that is not blank", () => {
    expect(canNumber(three, "   ")).toBe(false);
    expect(canNumber([], "Clip {n}")).toBe(false);
    expect(canNumber(three, "Clip {n}")).toBe(true);
  });

  it("send: each in its type's folder, or all in the trimmed folder; a blank folder sends nothing", () => {
    expect(sendOp("category", "/ignored")).toEqual({ op: "send", dir: null });
    expect(sendOp("folder", "  /home/u/Videos ")).toEqual({ op: "send", dir: "/home/u/Videos" });
    expect(sendOp("folder", "   ")).toBeUndefined();
  });

  it("moves: arrows stop at the ends, a drop goes to the target's place, never onto itself", () => {
    expect(stepOp(three, 0, -1)).toBeUndefined();
    expect(stepOp(three, 2, 1)).toBeUndefined();
    expect(stepOp(three, 1, -1)).toEqual({ op: "move", id: "b", to: 0 });
    expect(stepOp(three, 1, 1)).toEqual({ op: "move", id: "b", to: 2 });
    expect(dropOp(three, "c", "a")).toEqual({ op: "move", id: "c", to: 0 });
    expect(dropOp(three, "a", "c")).toEqual({ op: "move", id: "a", to: 2 });
    expect(dropOp(three, "b", "b")).toBeUndefined();
    expect(dropOp(three, null, "b")).toBeUndefined();
    expect(dropOp(three, "gone", "b")).toBeUndefined();
  });

  it("shows the choice's label and the page's title beneath it", () => {
    expect(labelOf(entry("a"))).toBe("720p a");
    expect(labelOf(entry("a", { choice: "raw" }))).toBe("");
    expect(tooltipOf(entry("a", { pageTitle: "Show" }))).toBe("720p a\nShow");
    expect(tooltipOf(entry("a", { choice: {} }))).toBe("");
  });
});

describe("the basket wrapper", () => {
  beforeEach(() => {
    calls.length = 0;
    store.basket = three;
  });

  it("sends the operation as `op` and replaces the store's list with the reply's items", async () => {
    reply = { ok: true, items: [entry("b")], count: 1 };
    await api.basket({ op: "remove", id: "a" });
    expect(calls).toEqual([{ cmd: "basket", args: { op: { op: "remove", id: "a" } } }]);
    expect(store.basket.map((i) => i.id)).toEqual(["b"]);
  });

  it("turns a reply with ok false into the error text and keeps the list", async () => {
    reply = { ok: false, error: "item not found in the basket" };
    await expect(api.basket({ op: "remove", id: "x" })).rejects.toBe("item not found in the basket");
    expect(store.basket.map((i) => i.id)).toEqual(["a", "b", "c"]);
  });
});
