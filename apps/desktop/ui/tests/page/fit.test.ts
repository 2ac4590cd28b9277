// What a user reads in a full list at the window's usual sizes: names that show their
// beginning (also Latin names in right to left), failure reasons uncut, the options tabs on
// one row, a context menu inside the window, one tooltip with the cell's own text, and
// dialogs whose top edge stays when a line appears.
import { describe, expect, it } from "vitest";
import { FULL_SETTINGS as FULL, item, LANGUAGES as CODES, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();


// The reasons the core writes for a refused connection and a 404, in each language.
const REASONS: Record<string, { refused: string; missing: string }> = {
  en: { refused: "network: the server refused the connection", missing: "the server responded 404" },
  de: { refused: "Netzwerk: der Server hat die Verbindung abgelehnt", missing: "der Server antwortete mit 404" },
  ru: { refused: "сеть: сервер отклонил соединение", missing: "сервер ответил кодом 404" },
  ar: { refused: "الشبكة: رفض الخادم الاتصال", missing: "ردّ الخادم بالرمز 404" },
};
const NAME = "debian-12.5.0-amd64-netinst.iso";
const STATES = ["downloading", "queued", "paused", "completed", "error"] as const;

// Thirty downloads in every state, newest first under "Added": the long Latin name and the
// two failures on top.
function downloads(code: string) {
  const { refused, missing } = REASONS[code];
  const out = [
    item({ id: 1, filename: NAME, status: "error", error: refused, added: 1_770_000_300 }),
    item({ id: 2, filename: "report.pdf", status: "error", error: missing, added: 1_770_000_200 }),
  ];
  for (let i = 3; i <= 30; i++) {
    const status = STATES[i % STATES.length];
    out.push(item({ id: i, filename: `file-${i}.zip`, status, size: 1e8, downloaded: status === "completed" ? 1e8 : 4e7,
      speed: status === "downloading" ? 2e6 : 0, error: status === "error" ? missing : null, added: 1_770_000_000 - i * 60 }));
  }
  return out;
}

describe("a full list in four languages at two window sizes", () => {
  const CASES = ["en", "de", "ru", "ar"].flatMap((code) => [[800, 500], [1000, 620]].map(([width, height]) => ({ code, width, height })));

  it.each(CASES)("$code at $width x $height", async ({ code, width, height }) => {
    suite.session = await open(suite.browser, suite.server.url,
      { items: downloads(code), settings: { ...FULL, language: code }, replies: { "plugin:app|version": "0.3.3" } }, { width, height });
    const s = suite.session;
    await s.page.waitForSelector('.row[data-id="1"]');
    await s.page.evaluate(() => document.fonts.ready);

    // The name's first characters are drawn inside its box, and what is cut is its logical
    // end: the last character lies past the box's right edge (a Latin name runs left to right).
    const name = await s.page.evaluate(() => {
      const el = document.querySelector<HTMLElement>('.row[data-id="1"] .name')!;
      const box = el.getBoundingClientRect();
      const text = el.firstChild!;
      const rect = (from: number, to: number) => {
        const r = document.createRange();
        r.setStart(text, from);
        r.setEnd(text, to);
        return r.getBoundingClientRect();
      };
      const head = rect(0, 3);
      const tail = rect(text.textContent!.length - 1, text.textContent!.length);
      return {
        headInside: head.left >= box.left - 0.5 && head.right <= box.right + 0.5,
        cutAtEnd: el.scrollWidth <= el.clientWidth || tail.left >= box.right - 0.5,
      };
    });
    expect(name).toEqual({ headInside: true, cutAtEnd: true });

    const reasons = await s.page.evaluate(() =>
      ["1", "2"].map((id) => {
        const el = document.querySelector<HTMLElement>(`.row[data-id="${id}"] .status-text`)!;
        return { text: el.textContent, whole: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1 };
      }),
    );
    expect(reasons).toEqual([
      { text: REASONS[code].refused, whole: true },
      { text: REASONS[code].missing, whole: true },
    ]);

    // A right click on the last row in view, near its bottom edge.
    const at = await s.page.evaluate(() => {
      const list = document.querySelector(".rows")!.getBoundingClientRect();
      const rows = [...document.querySelectorAll<HTMLElement>(".row")].filter((r) => r.getBoundingClientRect().top < list.bottom - 4);
      const last = rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).at(-1)!;
      const r = last.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(Math.min(r.bottom, list.bottom) - 3) };
    });
    await s.page.mouse.click(at.x, at.y, { button: "right" });
    await s.page.waitForSelector('[role="menu"]');
    const menu = await s.page.evaluate(() => {
      const box = document.querySelector('[role="menu"]')!.getBoundingClientRect();
      const outside = [...document.querySelectorAll<HTMLElement>('[role="menu"] [role="menuitem"]')]
        .filter((b) => {
          const r = b.getBoundingClientRect();
          return r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth;
        })
        .map((b) => b.textContent!.trim());
      return { outside, left: box.left, right: box.right };
    });
    expect(menu.outside).toEqual([]);
    // It opens towards the line's end: right of the pointer, or left of it in right to left.
    if (code === "ar") expect(menu.right).toBeLessThanOrEqual(at.x + 1);
    else expect(menu.left).toBeGreaterThanOrEqual(at.x - 1);
    await s.page.keyboard.press("Escape");

    await s.page.click('[data-tb="options"]');
    await s.page.waitForSelector('[role="tab"]');
    const tabRows = await s.page.$$eval('[role="tab"]', (tabs) => new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top))).size);
    expect(tabRows).toBe(1);
  });
});

describe("the options tabs at 1000x620", () => {
  it("lie on one row in all 24 languages", async () => {
    suite.session = await open(suite.browser, suite.server.url, { items: [], settings: FULL, replies: { "plugin:app|version": "0.3.3" } });
    const s = suite.session;
    await s.page.click('[data-tb="options"]');
    await s.page.waitForSelector('[role="tab"]');
    const wrapped: string[] = [];
    for (const code of CODES) {
      await s.emit("settings", { ...FULL, language: code });
      await s.page.waitForFunction((c) => document.documentElement.lang === c, code);
      const rows = await s.page.$$eval('[role="tab"]', (tabs) => new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top))).size);
      if (rows !== 1) wrapped.push(`${code}: ${rows} rows`);
    }
    expect(wrapped).toEqual([]);
  });
});

describe("tooltips over the list", () => {
  const LONG = "network: the server refused the connection while the download was being resumed after a pause; " +
    "it was refused again at every later attempt, and the address may no longer serve this file at all";
  const LONG_NAME = "a-very-long-file-name-that-the-list-cuts-with-an-ellipsis-somewhere-near-the-middle.tar.gz";

  // The title attributes from the element under the pointer up to the page's root: any of
  // them would be the window's own tooltip beside the page's.
  const titlesUnder = (s: Session, x: number, y: number) =>
    s.page.evaluate(([px, py]) => {
      const out: string[] = [];
      for (let el = document.elementFromPoint(px, py); el; el = el.parentElement) {
        if (el.hasAttribute("title")) out.push(el.getAttribute("title")!);
      }
      return out;
    }, [x, y] as const);

  const centre = (s: Session, css: string) =>
    s.page.evaluate((c) => {
      const r = document.querySelector(c)!.getBoundingClientRect();
      return { x: Math.round(r.left + Math.min(r.width / 2, 40)), y: Math.round(r.top + r.height / 2) };
    }, css);

  const shownTips = (s: Session) =>
    s.page.$$eval('[role="tooltip"]', (tips) => tips.filter((t) => !(t as HTMLElement).hidden).map((t) => t.textContent));

  it("shows one tooltip, drawn by the page, with the cell's own whole text, and leaves no title behind", async () => {
    suite.session = await open(suite.browser, suite.server.url, {
      items: [
        item({ id: 1, filename: LONG_NAME, url: "https://files.example/get?id=1", status: "paused" }),
        item({ id: 2, filename: "short.zip", url: "https://files.example/get?id=2", status: "error", error: LONG }),
      ],
      settings: SETTINGS,
    });
    const s = suite.session;
    await s.page.waitForSelector('.row[data-id="2"]');

    for (const [css, text] of [['.row[data-id="2"] .status-text', LONG], ['.row[data-id="1"] .name', LONG_NAME]] as const) {
      const p = await centre(s, css);
      await s.page.mouse.move(p.x, p.y);
      await s.page.waitForFunction(() => [...document.querySelectorAll<HTMLElement>('[role="tooltip"]')].some((t) => !t.hidden));
      expect(await shownTips(s), css).toEqual([text]);
      expect(await titlesUnder(s, p.x, p.y), css).toEqual([]);
    }
    // A name that fits and the row around it carry no title for the window to show.
    const fits = await centre(s, '.row[data-id="2"] .name');
    await s.page.mouse.move(fits.x, fits.y);
    expect(await titlesUnder(s, fits.x, fits.y)).toEqual([]);
    // Nor do the rows once the pointer has left the list.
    await s.page.mouse.move(500, 610);
    const titled = await s.page.$$eval(".row, .row *", (els) => els.filter((e) => e.hasAttribute("title")).map((e) => e.getAttribute("title")));
    expect(titled.sort()).toEqual([LONG_NAME, LONG]);
  });
});

describe("a centred dialog", () => {
  it("keeps its top edge when an error line appears", async () => {
    suite.session = await open(suite.browser, suite.server.url, {
      items: [],
      settings: SETTINGS,
      failures: { add: "the server refused the connection" },
    });
    const s = suite.session;
    await s.page.click('[data-tb="add"]');
    await s.page.waitForSelector("#add-url");
    await s.page.fill("#add-url", "https://files.example/a.zip");
    const top = () => s.page.$eval('[role="dialog"]', (d) => d.getBoundingClientRect().top);
    const before = await top();
    await s.page.click('[data-action="start"]');
    await s.page.waitForSelector('[role="dialog"] [role="alert"]');
    expect(await top()).toBe(before);
  });
});
