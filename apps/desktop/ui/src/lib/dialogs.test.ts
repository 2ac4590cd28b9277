import { describe, expect, it } from "vitest";
import { renameSelection, submitDialog, updateBar, welcomeRecord, type SubmitView } from "./dialogs";
import type { Settings } from "./types";

describe("rename selection", () => {
  it.each([
    ["video.mp4", "video"],
    ["archive.tar.gz", "archive.tar"],
    [".bashrc", ".bashrc"],
    ["README", "README"],
    ["a.", "a"],
  ])("%s selects %j", (name, selected) => {
    const [start, end] = renameSelection(name);
    expect(name.slice(start, end)).toBe(selected);
  });
});

describe("update bar", () => {
  it.each([
    [{ done: 0, total: 1000 }, 0, 0],
    [{ done: 999, total: 1000 }, 99.9, 99],
    [{ done: 1000, total: 1000 }, 100, 100],
    [{ done: 1, total: 3 }, 100 / 3, 33],
    [{ done: 500, total: null }, 5, null],
    [{ done: 500, total: 0 }, 5, null],
    [null, 5, null],
  ])("%j fills %d %% and reads %j", (progress, fill, percent) => {
    const bar = updateBar(progress);
    expect(bar.fill).toBeCloseTo(fill);
    expect(bar.percent).toBe(percent);
  });
});

describe("welcome record", () => {
  it("changes the three keys only", () => {
    const s = { downloadDir: "", categoryFolders: true, setupDone: false, language: "de", connections: 4 } as unknown as Settings;
    expect(welcomeRecord(s, "  /home/me/Dl  ", false)).toEqual({ ...s, downloadDir: "/home/me/Dl", categoryFolders: false, setupDone: true });
  });
});

describe("dialog submit", () => {
  const recorder = () => {
    const log: string[] = [];
    const view: SubmitView = {
      busy: (on) => log.push(`busy ${on}`),
      error: (text) => log.push(`error ${JSON.stringify(text)}`),
      close: () => log.push("close"),
    };
    return { log, view };
  };

  it("clears the error and is busy while the work runs, then closes", async () => {
    const { log, view } = recorder();
    await submitDialog(view, async () => {
      log.push("work");
    });
    expect(log).toEqual(['error ""', "busy true", "work", "close", "busy false"]);
  });

  it("keeps the dialog open with the failure as its error", async () => {
    const { log, view } = recorder();
    await submitDialog(view, async () => {
      throw "no such folder";
    });
    expect(log).toEqual(['error ""', "busy true", 'error "no such folder"', "busy false"]);
  });

  it("catches a failure thrown before the work's first await", async () => {
    const { log, view } = recorder();
    await submitDialog(view, () => {
      throw new Error("bad address");
    });
    expect(log).toEqual(['error ""', "busy true", 'error "Error: bad address"', "busy false"]);
  });
});
