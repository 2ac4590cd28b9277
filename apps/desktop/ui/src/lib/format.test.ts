import { afterEach, describe, expect, it } from "vitest";
import {
  formatAdded,
  formatBytes,
  formatDuration,
  formatEta,
  formatPercent,
  formatSpeed,
  progressOf,
  statusText,
  variantLabel,
} from "./format";
import { language, numberLocale } from "./i18n.svelte";
import { testItem } from "./testItem";
import type { Item } from "./types";

afterEach(() => {
  language.code = "fr";
});

const item = (over: Partial<Item>): Item => testItem({ url: "https://example.com/a.zip", filename: "a.zip", ...over });

describe("formatBytes in English", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    [0, "0 B"],
    [999, "999 B"],
    [1023, "1,023 B"],
    [1024, "1.00 KB"],
    [10240, "10.0 KB"],
    [12288, "12.0 KB"],
    [1.5 * 1024 * 1024, "1.50 MB"],
    [2.25 * 1024 ** 3, "2.25 GB"],
    [2048 * 1024 ** 4, "2,048.0 TB"],
  ])("%s gives %s", (bytes, expected) => {
    language.code = "en";
    expect(formatBytes(bytes as number | null)).toBe(expected);
  });

  it("uses each language's units and separators", () => {
    language.code = "fr";
    const nf = new Intl.NumberFormat("fr", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    expect(formatBytes(1.5 * 1024 * 1024)).toBe(`${nf.format(1.5)} Mo`);
    language.code = "de";
    const de = new Intl.NumberFormat("de", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    expect(formatBytes(12.5 * 1024)).toMatch(new RegExp(`^${de.format(12.5)} `));
  });
});

describe("speeds, percentages and durations", () => {
  it("formats in English", () => {
    language.code = "en";
    expect(formatSpeed(0)).toBe("");
    expect(formatSpeed(1536.4)).toBe("1.50 KB/s");
    expect(formatPercent(12.345)).toBe("12.3%");
    expect(formatPercent(12.345, 2)).toBe("12.35%");
    expect(formatDuration(59.6)).toBe("1 min 00 s");
    expect(formatDuration(42)).toBe("42 s");
    expect(formatDuration(3 * 3600 + 5 * 60 + 7)).toBe("3 h 05 min");
    expect(formatDuration(65)).toBe("1 min 05 s");
  });

  it("formats percentages with the language's own style", () => {
    for (const code of ["fr", "ar", "de", "tr"]) {
      language.code = code;
      const nf = new Intl.NumberFormat(numberLocale(code), { style: "percent", minimumFractionDigits: 1, maximumFractionDigits: 1 });
      expect(formatPercent(50)).toBe(nf.format(0.5));
    }
  });

  it("keeps each language's and each option's formatter apart when switching back and forth", () => {
    for (const code of ["en", "de", "ar", "en", "de"]) {
      language.code = code;
      const percent = (d: number) => new Intl.NumberFormat(numberLocale(code), { style: "percent", minimumFractionDigits: d, maximumFractionDigits: d });
      expect([code, formatPercent(12.345), formatPercent(12.345, 2), formatPercent(12.345, 0)]).toEqual([
        code,
        percent(1).format(0.12345),
        percent(2).format(0.12345),
        percent(0).format(0.12345),
      ]);
      expect(formatBytes(1536)).toMatch(new RegExp(`^${new Intl.NumberFormat(numberLocale(code), { minimumFractionDigits: 2 }).format(1.5)} `));
    }
  });

  it("computes progress and time left", () => {
    expect(progressOf(item({ status: "completed", size: null }))).toBe(100);
    expect(progressOf(item({ size: 200, downloaded: 50 }))).toBe(25);
    expect(progressOf(item({ size: 100, downloaded: 150 }))).toBe(100);
    expect(progressOf(item({ size: 0, downloaded: 5 }))).toBeNull();
    expect(progressOf(item({ size: null, downloaded: 5 }))).toBeNull();
    language.code = "en";
    expect(formatEta(item({ size: 1000, downloaded: 400, speed: 10 }))).toBe("1 min 00 s");
    expect(formatEta(item({ size: null, downloaded: 400, speed: 10 }))).toBe("");
    expect(formatEta(item({ size: 1000, downloaded: 400, speed: 0 }))).toBe("");
    expect(formatEta(item({ status: "paused", size: 1000, downloaded: 400, speed: 10 }))).toBe("");
  });

  it("writes the added date in the language's order", () => {
    const at = Date.UTC(2026, 2, 4, 9, 7) / 1000;
    const options: Intl.DateTimeFormatOptions = {
      day: "2-digit",
      month: "2-digit",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    };
    for (const code of ["en", "fr", "ja"]) {
      language.code = code;
      expect(formatAdded(at)).toBe(new Intl.DateTimeFormat(code, options).format(new Date(at * 1000)));
    }
  });

  it("labels variants", () => {
    language.code = "en";
    expect(variantLabel({ resolution: [1280, 720], bandwidth: 2_500_000 })).toBe("1280×720 · 2.5 Mbps");
    expect(variantLabel({ resolution: null, bandwidth: 0 })).toBe("Unknown quality");
    expect(variantLabel({ resolution: [640, 360], bandwidth: 800_000 })).toBe("640×360 · 0.8 Mbps");
  });
});

describe("statusText in English", () => {
  it.each([
    [{ status: "completed" }, "Completed"],
    [{ status: "error" }, "Error"],
    [{ status: "queued", size: 100, downloaded: 0 }, "Queued"],
    [{ status: "queued", size: null }, "Queued"],
    [{ status: "queued", size: 100, downloaded: 25 }, "Queued (25.0%)"],
    [{ status: "paused", size: 100, downloaded: 0 }, "Paused (0.0%)"],
    [{ status: "paused", size: null }, "Paused"],
    [{ status: "downloading", size: null }, "Connecting…"],
    [{ status: "downloading", size: 300, downloaded: 100 }, "33.33%"],
    [{ status: "downloading", size: null, parts: [3, 10] }, "3/10 seg."],
    [{ status: "downloading", size: 100, downloaded: 50, parts: [3, 10] }, "50.0% · 3/10 seg."],
    [{ status: "downloading", size: 300, downloaded: 100, wait_seconds: 65 }, "Waiting (1 min 05 s)"],
    [{ status: "downloading", size: 300, downloaded: 100, wait_seconds: 0 }, "33.33%"],
  ] as [Partial<Item>, string][])("%j", (over, expected) => {
    language.code = "en";
    expect(statusText(item(over))).toBe(expected);
  });

  it("follows other languages", () => {
    language.code = "fr";
    const pct = new Intl.NumberFormat("fr", { style: "percent", minimumFractionDigits: 1, maximumFractionDigits: 1 });
    expect(statusText(item({ status: "queued", size: 100, downloaded: 25 }))).toBe(`En file (${pct.format(0.25)})`);
  });
});

describe("numbers drawn without grouping follow the language's digits", () => {
  it.each([
    ["en", 3725, "1 h 02 min"],
    ["fa", 3725, "۱ ساعت ۰۲ دقیقه"],
    ["fa", 52, "۵۲ ثانیه"],
  ])("%s: %s s gives %s", (code, seconds, expected) => {
    language.code = code;
    expect(formatDuration(seconds)).toBe(expected);
  });

  it("counts segments in the same digits as the percentage beside them", () => {
    language.code = "fa";
    const text = statusText(item({ status: "downloading", size: 100, downloaded: 40, parts: [12, 40] }));
    expect(text).not.toMatch(/[0-9]/);
    expect(text).toMatch(/۱۲/);
  });
});
