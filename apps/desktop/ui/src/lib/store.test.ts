import { beforeEach, describe, expect, it } from "vitest";
import { language } from "./i18n.svelte";
import { loadStore, resetStoreForTests, store } from "./store.svelte";

function fakeBridge(replies: Record<string, unknown>, fail?: string) {
  const log: string[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  return {
    log,
    emit: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    listen: async <T>(event: string, handler: (p: T) => void) => {
      log.push(`listen ${event}`);
      handlers.set(event, handler as (p: unknown) => void);
      return async () => {};
    },
    invoke: async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      log.push(`invoke ${cmd}${cmd === "basket" ? " " + JSON.stringify(args) : ""}`);
      if (cmd === fail) throw `${cmd} refused`;
      return replies[cmd] as T;
    },
  };
}

const settings = { language: "de", setupDone: true, connections: 8 };

describe("loadStore", () => {
  beforeEach(() => {
    resetStoreForTests();
    language.code = "fr";
  });

  it("listens first, then loads, and applies the language", async () => {
    const b = fakeBridge({ list: [{ id: 3 }], queue_running: true, get_settings: settings, basket: { ok: true, items: [{ id: 9 }] } });
    await loadStore(b);
    expect(b.log.slice(0, 6)).toEqual([
      "listen downloads",
      "listen queue",
      "listen settings",
      "listen basket",
      "listen update",
      "listen update-progress",
    ]);
    expect(b.log[6]).toBe('invoke basket {"op":{"op":"get"}}');
    expect(b.log.slice(7).sort()).toEqual(["invoke get_settings", "invoke list", "invoke queue_running"]);
    expect(store.items).toEqual([{ id: 3 }]);
    expect(store.queueRunning).toBe(true);
    expect(store.basket).toEqual([{ id: 9 }]);
    expect(language.code).toBe("de");

    b.emit("downloads", { changed: [{ id: 4 }], removed: [3] });
    b.emit("queue", false);
    b.emit("settings", { ...settings, language: "ja" });
    b.emit("update", { version: "9.9.9", notes: null });
    b.emit("update-progress", { done: 1, total: null });
    expect(store.items).toEqual([{ id: 4 }]);
    expect(store.queueRunning).toBe(false);
    expect(language.code).toBe("ja");
    expect(store.update).toEqual({ version: "9.9.9", notes: null });
    expect(store.updateProgress).toEqual({ done: 1, total: null });
  });

  it("keeps the list from the events' changes: only the changed items are new objects", async () => {
    const listed = [
      { id: 1, filename: "a.zip", status: "completed" },
      { id: 2, filename: "b.mp4", status: "downloading", speed: 5 },
      { id: 3, filename: "c.mp4", status: "queued" },
    ];
    const b = fakeBridge({ list: listed, queue_running: false, get_settings: settings, basket: { ok: true, items: [] } });
    await loadStore(b);
    expect(store.counts).toEqual({ all: 3, compressed: 1, video: 2, finished: 1, unfinished: 2, queue: 1 });
    expect(store.totals).toEqual({ speed: 5, active: 1 });
    const counts = store.counts;
    const step = { ...listed[1], downloaded: 10, speed: 6 };
    b.emit("downloads", { changed: [step], removed: [] });
    expect(store.items).toEqual([listed[0], step, listed[2]]);
    expect(store.items[0]).toBe(listed[0]);
    expect(store.items[2]).toBe(listed[2]);
    expect(store.counts).toBe(counts);
    expect(store.totals).toEqual({ speed: 6, active: 1 });
    b.emit("downloads", { changed: [{ ...listed[2], status: "downloading", speed: 1 }, { id: 7, filename: "n.png", status: "queued" }], removed: [1] });
    expect(store.items.map((i) => i.id)).toEqual([2, 3, 7]);
    expect(store.counts).toEqual({ all: 3, video: 2, images: 1, unfinished: 3, queue: 1 });
    expect(store.totals).toEqual({ speed: 7, active: 2 });
  });

  it("runs once per window, also after a failure", async () => {
    const b = fakeBridge({ list: [], queue_running: false, get_settings: settings, basket: { ok: false } }, "list");
    await expect(loadStore(b)).rejects.toBe("list refused");
    const calls = b.log.length;
    await loadStore(b);
    expect(b.log.length).toBe(calls);
    expect(store.basket).toEqual([]);
  });
});
