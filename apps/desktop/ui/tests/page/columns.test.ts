// The list's columns at the window's usual sizes: the file name keeps a good part of the
// list, and the other columns show their texts whole or give way as a whole column.
import { describe, expect, it } from "vitest";
import { FULL_SETTINGS as FULL, item, open, pageSuite } from "./harness";

const suite = pageSuite();

const REFUSED: Record<string, string> = {
  en: "network: the server refused the connection",
  de: "Netzwerk: der Server hat die Verbindung abgelehnt",
  ru: "сеть: сервер отклонил соединение",
  ar: "الشبكة: رفض الخادم الاتصال",
};

// A row of each kind with the widest values it shows: sizes in every unit, hours left, a
// queued and a paused share, segments, a failure.
function downloads(code: string) {
  return [
    item({ id: 1, filename: "big-buck-bunny-1080p-h264.mp4", status: "downloading", size: 725_000_000, downloaded: 310_000_000, speed: 2_400_000, added: 1_770_000_600 }),
    item({ id: 2, filename: "ubuntu-24.04-desktop-amd64.iso", status: "downloading", size: 6e9, downloaded: 1e8, speed: 9_000, added: 1_770_000_550 }),
    item({ id: 3, filename: "Nature-Documentary-Episode-03.mkv", status: "paused", size: 1_400_000_000, downloaded: 420_000_000, added: 1_770_000_500 }),
    item({ id: 4, filename: "debian-12.5.0-amd64-netinst.iso", status: "error", error: REFUSED[code], added: 1_770_000_400 }),
    item({ id: 5, filename: "annual-report-2025.pdf", status: "completed", size: 3_200_000, downloaded: 3_200_000, added: 1_770_000_300 }),
    item({ id: 6, filename: "podcast-episode-117.mp3", status: "queued", size: 58_000_000, downloaded: 29_000_000, added: 1_770_000_200 }),
    item({ id: 7, filename: "stream.ts", status: "downloading", kind: "split", size: 0, downloaded: 0, parts: [120, 388], speed: 1_000, added: 1_770_000_100 }),
    item({ id: 8, filename: "tiny.txt", status: "completed", size: 900, downloaded: 900, added: 1_770_000_050 }),
  ];
}

describe("the list's columns", () => {
  const CASES = ["en", "de", "ru", "ar"].flatMap((code) => [[800, 500], [1000, 620]].map(([width, height]) => ({ code, width, height })));

  it.each(CASES)("$code at $width x $height", async ({ code, width, height }) => {
    suite.session = await open(suite.browser, suite.server.url,
      { items: downloads(code), settings: { ...FULL, language: code }, replies: { "plugin:app|version": "0.3.3" } }, { width, height });
    const s = suite.session;
    await s.page.waitForSelector('.row[data-id="8"]');
    await s.page.evaluate(() => document.fonts.ready);
    await s.page.waitForFunction((c) => document.documentElement.lang === c, code);

    // In the narrow window a status may be cut (its tooltip shows it); nothing else is.
    const m = await s.page.evaluate((narrow) => {
      const list = document.querySelector<HTMLElement>(".rows")!.clientWidth;
      const share = Math.min(...[...document.querySelectorAll<HTMLElement>(".row .cell.filename")].map((c) => c.getBoundingClientRect().width / list));
      const cut = (el: Element) => el.scrollWidth > el.clientWidth;
      const cuts: string[] = [];
      // Every head but a cell's own text; the failed row's reason wraps and is checked elsewhere.
      for (const h of document.querySelectorAll<HTMLElement>(".head .col")) if (cut(h)) cuts.push(`head ${h.dataset.col}`);
      for (const row of document.querySelectorAll<HTMLElement>(".row")) {
        for (const cell of row.querySelectorAll<HTMLElement>(".cell:not(.filename)")) {
          const text = cell.classList.contains("status") ? cell.querySelector(".status-text")! : cell;
          if (cell.classList.contains("status") && (narrow || row.classList.contains("failed"))) continue;
          if (cut(text)) cuts.push(`${cell.className.replace("cell ", "")} of ${row.dataset.id}: ${text.textContent}`);
        }
      }
      const heads = [...document.querySelectorAll<HTMLElement>(".head .col")].map((h) => h.dataset.col);
      const row = [...document.querySelectorAll<HTMLElement>('.row[data-id="1"] .cell')].map((c) => c.classList[1]);
      return { share, cuts, heads, row };
    }, width < 1000);
    await s.shot(`columns-${code}-${width}x${height}`);
    expect(m.share, `the name's share of the list`).toBeGreaterThanOrEqual(1 / 3);
    expect(m.cuts).toEqual([]);
    // Size, status and the sorted date stay at both sizes; the heads are the row's columns.
    for (const col of ["filename", "size", "status", "added"]) expect(m.heads).toContain(col);
    expect(m.row).toEqual(m.heads);
    // A failure with nothing downloaded has its reason and no empty bar under it.
    expect(await s.page.$$eval('.row[data-id="4"] [role="progressbar"]', (b) => b.length)).toBe(0);
  });
});
