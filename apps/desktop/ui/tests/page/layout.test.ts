// The page at the window's default size in every language: heads and values uncut, the
// options dialog still under the pointer when tabs change, mirrored margins and one digit
// system a screen, in Chromium over the fake bridge.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { FULL_SETTINGS as FULL, item, LANGUAGES as CODES, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();



// The widest values each column shows: the largest sizes and speeds, statuses with
// percentages, hours left, a date with two-digit parts.
const WIDE = [
  item({ id: 1, filename: "x".repeat(120) + ".mp4", status: "downloading", size: 1023 * 1024 ** 3, downloaded: 1_000_000,
    speed: 1000 * 1024 ** 2 - 1, parts: [888, 888], added: Date.UTC(2028, 11, 28, 23, 58) / 1000 }),
  item({ id: 2, filename: "b.zip", status: "queued", size: 1023 * 1024 ** 2, downloaded: 1023 * 1024 ** 2 - 2 * 1024 ** 2 }),
  item({ id: 3, filename: "c.zip", status: "paused", size: 1023 * 1024 ** 2, downloaded: 1022 * 1024 ** 2 }),
  // 99 h 59 min left.
  item({ id: 4, filename: "d.zip", status: "downloading", size: 359_940_000, downloaded: 0, speed: 1000 }),
  item({ id: 5, filename: "e.zip", status: "downloading", size: null, downloaded: 0, speed: 0 }),
  item({ id: 6, filename: "f.zip", status: "error", error: "boom" }),
];

async function inLanguage(s: Session, code: string) {
  await s.emit("settings", { ...SETTINGS, language: code });
  await s.page.waitForFunction((c) => document.documentElement.lang === c, code);
}

describe("the download list at 1000x620", () => {
  it("shows every head and value uncut in all 24 languages, also in select mode, and keeps the type icon's size", async () => {
    suite.session = await open(suite.browser, suite.server.url, { items: WIDE, settings: SETTINGS });
    const s = suite.session;
    await s.page.waitForSelector(".row");
    const seen: string[] = [];
    for (const selectMode of [false, true]) {
      if (selectMode) await s.page.click('[data-tb="select"]');
      for (const code of CODES) {
        await inLanguage(s, code);
        // Every column sorted once (its head then carries the arrow too), all in one turn of
        // the page: a round trip a sort would make the test slow on a loaded machine.
        const found = await s.page.evaluate(async () => {
          const out: string[] = [];
          const frame = () => new Promise((ok) => requestAnimationFrame(() => ok(null)));
          for (const col of ["size", "status", "eta", "speed", "added"]) {
            // A column that gave way to the file name has no head to sort by.
            const head = document.querySelector<HTMLElement>(`[data-col="${col}"]`);
            if (!head) continue;
            head.click();
            await frame();
            for (const sel of [".col-head .col", ".cell.size", ".status-text", ".cell.eta", ".cell.speed", ".cell.added"]) {
              for (const el of document.querySelectorAll<HTMLElement>(sel)) {
                if (el.scrollWidth > el.clientWidth) out.push(`${col}↕ ${sel}: ${el.textContent?.trim()} (${el.scrollWidth} > ${el.clientWidth})`);
              }
            }
          }
          return out;
        });
        for (const text of found) seen.push(`${code}${selectMode ? " select" : ""} ${text}`);
        const icon = await s.page.evaluate(() => {
          const r = document.querySelector('.row[data-id="1"] .cell.filename svg')!.getBoundingClientRect();
          return [Math.round(r.width), Math.round(r.height)];
        });
        expect(icon, code).toEqual([16, 16]);
      }
    }
    expect(seen).toEqual([]);
    // A file name that is cut shows whole in its tooltip; one that fits leaves the row's own.
    expect(await s.page.getAttribute('.row[data-id="1"] .name', "title")).toBe(WIDE[0].filename);
    expect(await s.page.getAttribute('.row[data-id="2"] .name', "title")).toBeNull();
  }, 180_000);
});

describe("the options dialog at 1000x620", () => {
  it("keeps one size and place on every tab, and Save and Cancel stay in the window, also with a manual proxy", async () => {
    for (const code of ["en", "de", "ar"]) {
      suite.session = await open(suite.browser, suite.server.url, {
        items: [],
        settings: { ...FULL, language: code },
        replies: { "plugin:app|version": "0.3.3" },
      });
      const s = suite.session;
      await s.page.click('[data-tb="options"]');
      await s.page.waitForSelector('[role="dialog"]');
      const box = () =>
        s.page.evaluate(() => {
          const r = (el: Element | null) => {
            const b = el!.getBoundingClientRect();
            return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];
          };
          const inside = (el: Element | null) => {
            const b = el!.getBoundingClientRect();
            return b.top >= 0 && b.bottom <= window.innerHeight && b.left >= 0 && b.right <= window.innerWidth;
          };
          return {
            panel: r(document.querySelector('[role="dialog"]')),
            tabs: r(document.querySelector('[role="tablist"]')),
            buttons: inside(document.querySelector('[data-action="save"]')) && inside(document.querySelector('[data-action="cancel"]')),
          };
        });
      const first = await box();
      expect(first.buttons, code).toBe(true);
      const tabs = await s.page.$$eval('[role="tab"]', (els) => els.map((e) => e.getAttribute("data-tab")!));
      for (const tab of tabs) {
        await s.page.click(`[role="tab"][data-tab="${tab}"]`);
        await s.page.waitForSelector(`[data-panel="${tab}"]`);
        if (tab === "proxy") await s.page.check('input[name="proxy-mode"][value="manual"]');
        expect(await box(), `${code} ${tab}`).toEqual(first);
      }
      await s.context.close();
      suite.session = null;
    }
  });
});

// The digits of every number drawn in the page's main screens, by system.
// The digit system of the core's digit table for a language: the reasons it writes use it.
function coreDigits(code: string): string {
  const table = JSON.parse(readFileSync(resolve(__dirname, "../../../../../engine/locales", `${code}.json`), "utf8"))["num.digits"] as string;
  return ({ "0": "latn", "\u0660": "arab", "\u06F0": "arabext" } as Record<string, string>)[table[0]] ?? table;
}

function digitSystems(s: Session) {
  return s.page.evaluate(() => {
    const text = document.body.innerText;
    const systems = new Set<string>();
    if (/[0-9]/.test(text)) systems.add("latn");
    if (/[\u0660-\u0669]/.test(text)) systems.add("arab");
    if (/[\u06F0-\u06F9]/.test(text)) systems.add("arabext");
    return [...systems];
  });
}

describe("right to left", () => {
  const RUNNING = [
    // Names and addresses without digits: only numbers the page draws are counted.
    item({ id: 7, filename: "clip.webm", url: "https://files.example/clip", status: "downloading", size: 500_000_000, downloaded: 200_000_000, speed: 3_500_000,
      connections: 8, parts: [12, 40],
      segments: [0, 1, 2].map((i) => ({ start: i * 1000, end: (i + 1) * 1000, pos: i * 1000 + 500 })) }),
    item({ id: 8, filename: "song.flac", url: "https://files.example/song", status: "paused", size: 9_000_000, downloaded: 5_400_000 }),
  ];

  it("mirrors the list panel's gap to the window's edge", async () => {
    const gaps: Record<string, number[]> = {};
    for (const code of ["en", "ar"]) {
      suite.session = await open(suite.browser, suite.server.url, { items: RUNNING, settings: { ...SETTINGS, language: code } });
      const s = suite.session;
      await s.page.waitForSelector(".row");
      gaps[code] = await s.page.evaluate(() => {
        const r = document.querySelector(".content")!.getBoundingClientRect();
        return [Math.round(r.left), Math.round(window.innerWidth - r.right)];
      });
      await s.context.close();
      suite.session = null;
    }
    expect(gaps.ar).toEqual([...gaps.en].reverse());
  });

  it("writes every number of a screen in the digits the core writes the language's reasons in", async () => {
    for (const code of ["ar", "fa", "ur"]) {
      for (const query of ["", "?progress=7"]) {
        suite.session = await open(suite.browser, suite.server.url, { items: RUNNING, settings: { ...SETTINGS, language: code } },
          query ? { query, width: 560, height: 640 } : {});
        const s = suite.session;
        await s.page.waitForSelector(query ? ".percent" : ".row");
        expect(await digitSystems(s), `${code} ${query || "main"}`).toEqual([coreDigits(code)]);
        await s.context.close();
        suite.session = null;
      }
    }
  });
});

describe("the progress window at its size", () => {
  const SEGMENTS = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => ({ start: i * 1e6, end: (i + 1) * 1e6, pos: i * 1e6 + (i % 3) * 2e5 }));
  const REASON = "Netzwerkfehler: Verbindung zum Server 127.0.0.1 an Port 18474 abgelehnt; der Server nimmt keine Verbindungen an";

  it("shows a failure's reason whole, sizes on one line, and every segment row in the window", async () => {
    const items = [
      item({ id: 11, filename: "archive.zip", status: "error", error: REASON, size: null, downloaded: 0 }),
      item({ id: 12, filename: "big.iso", status: "downloading", size: 8e6, downloaded: 3e6, speed: 1e5, connections: 8, segments: SEGMENTS }),
    ];
    for (const code of ["de", "ar", "en"]) {
      suite.session = await open(suite.browser, suite.server.url, { items, settings: { ...SETTINGS, language: code } },
        { query: "?progress=11", width: 560, height: 640 });
      let s = suite.session;
      await s.page.waitForSelector(".state.err");
      const failed = await s.page.evaluate(() => {
        const err = document.querySelector<HTMLElement>(".state.err")!;
        const sizes = document.querySelector<HTMLElement>(".sizes")!;
        const line = parseFloat(getComputedStyle(sizes).lineHeight) || sizes.getBoundingClientRect().height;
        return { whole: err.scrollWidth <= err.clientWidth && err.scrollHeight <= err.clientHeight + 1, text: err.innerText,
          sizesLines: Math.round(sizes.getBoundingClientRect().height / line) };
      });
      expect(failed, code).toEqual({ whole: true, text: REASON, sizesLines: 1 });
      await s.context.close();

      suite.session = await open(suite.browser, suite.server.url, { items, settings: { ...SETTINGS, language: code } },
        { query: "?progress=12", width: 560, height: 640 });
      s = suite.session;
      await s.page.waitForSelector("tbody tr");
      const rows = await s.page.evaluate(() => {
        const all = [...document.querySelectorAll<HTMLElement>("tbody tr")];
        const last = all[all.length - 1].getBoundingClientRect();
        const state = all[0].lastElementChild as HTMLElement;
        return { count: all.length, inside: last.bottom <= window.innerHeight, oneLine: all.every((r) => r.getBoundingClientRect().height < 34),
          tooltip: state.title === state.textContent };
      });
      expect(rows, code).toEqual({ count: 8, inside: true, oneLine: true, tooltip: true });
      await s.context.close();
      suite.session = null;
    }
  });
});
