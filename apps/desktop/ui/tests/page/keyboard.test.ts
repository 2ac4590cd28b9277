// The page without a mouse and for assistive technology: every control reached with the
// keyboard, its focus drawn, and every control and bar named.
import { describe, expect, it } from "vitest";
import { item, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const ITEMS = [
  item({ id: 1, filename: "archive.zip", status: "completed", downloaded: 1_048_576, added: 1_760_000_100, size: 1_048_576 }),
  item({ id: 2, filename: "movie.mp4", status: "downloading", downloaded: 524_288, speed: 102_400, added: 1_760_000_200 }),
  item({ id: 3, filename: "song.mp3", status: "error", error: "the server responded 403", downloaded: 262_144, added: 1_760_000_300 }),
];

async function start(options: Parameters<typeof open>[3] = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: ITEMS, settings: SETTINGS }, options);
  await suite.session.page.waitForSelector(".row");
  return suite.session;
}

const focused = (s: Session) =>
  s.page.evaluate(() => {
    const el = document.activeElement as HTMLElement;
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return {
      tag: el.tagName,
      node: el.dataset.node ?? null,
      col: el.dataset.col ?? null,
      tb: el.dataset.tb ?? null,
      list: el.classList.contains("rows"),
      visible: r.width > 0 && r.height > 0 && el !== document.body,
      ring: style.outlineStyle !== "none" ? style.outlineColor : null,
    };
  });

async function tabTo(s: Session, match: (f: Awaited<ReturnType<typeof focused>>) => boolean, limit = 40) {
  for (let i = 0; i < limit; i++) {
    await s.page.keyboard.press("Tab");
    if (match(await focused(s))) return;
  }
  throw new Error("not reached with Tab");
}

const rowIds = (s: Session) => s.page.$$eval(".rows .row", (rows) => rows.map((r) => Number(r.getAttribute("data-id"))));

describe("keyboard", () => {
  it("sorts by a column head with Enter and Space", async () => {
    const s = await start();
    expect(await rowIds(s)).toEqual([3, 2, 1]);
    await tabTo(s, (f) => f.col === "filename");
    await s.page.keyboard.press("Enter");
    await s.page.waitForFunction(() => document.querySelector(".rows .row")?.getAttribute("data-id") === "1");
    expect(await rowIds(s)).toEqual([1, 2, 3]);
    await s.page.keyboard.press(" ");
    await s.page.waitForFunction(() => document.querySelector(".rows .row")?.getAttribute("data-id") === "3");
    expect(await s.page.getAttribute('[data-col="filename"]', "aria-sort").catch(() => null)).toBeNull();
    expect(await s.page.$eval('[data-col="filename"]', (b) => b.parentElement!.getAttribute("aria-sort"))).toBe("descending");
  });

  it("takes the tree as one Tab stop and moves in it with the arrows", async () => {
    const s = await start();
    await tabTo(s, (f) => f.node !== null);
    expect((await focused(s)).node).toBe("all");
    await s.page.keyboard.press("ArrowDown");
    expect((await focused(s)).node).toBe("compressed");
    await s.page.keyboard.press("End");
    expect((await focused(s)).node).toBe("basket");
    await s.page.keyboard.press("ArrowUp");
    expect((await focused(s)).node).toBe("queue");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector('[data-node="queue"][aria-current="true"]');
    // One Tab leaves the tree for the list; Shift+Tab comes back to the node last in focus.
    await s.page.keyboard.press("Tab");
    expect((await focused(s)).node).toBeNull();
    await s.page.keyboard.press("Shift+Tab");
    expect((await focused(s)).node).toBe("queue");
  });

  it("never rests on an invisible stop and draws a ring that is neither the accent nor the error colour", async () => {
    const s = await start();
    const { accent, error } = await s.page.evaluate(() => {
      const probe = document.createElement("span");
      document.body.append(probe);
      const colour = (v: string) => ((probe.style.color = `var(${v})`), getComputedStyle(probe).color);
      const out = { accent: colour("--accent"), error: colour("--error") };
      probe.remove();
      return out;
    });
    const seen = [];
    for (let i = 0; i < 30; i++) {
      await s.page.keyboard.press("Tab");
      seen.push(await focused(s));
    }
    for (const f of seen) {
      expect(f.visible, JSON.stringify(f)).toBe(true);
      if (!f.list) expect(f.ring, JSON.stringify(f)).not.toBeNull();
      if (f.ring) expect([accent, error]).not.toContain(f.ring);
    }
    // Past the heads and the list the focus comes back round to the first control.
    const last = seen.findIndex((f) => f.col === "added");
    expect(seen[last + 1].list).toBe(true);
    expect(seen[last + 2].tb).toBe("add");
  });

  // Where the ring is drawn beyond the control, the clipping boxes it lies in.
  const ringClippedBy = (s: Session) =>
    s.page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const style = getComputedStyle(el);
      const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      const r = el.getBoundingClientRect();
      const out: string[] = [];
      for (let p = el.parentElement; p; p = p.parentElement) {
        const ps = getComputedStyle(p);
        if (ps.overflowX === "visible" && ps.overflowY === "visible") continue;
        const b = p.getBoundingClientRect();
        const left = b.left + p.clientLeft;
        const top = b.top + p.clientTop;
        const edges = [
          r.top - grow < top - 0.5 && "top",
          r.left - grow < left - 0.5 && "left",
          r.right + grow > left + p.clientWidth + 0.5 && "right",
          r.bottom + grow > top + p.clientHeight + 0.5 && "bottom",
        ].filter(Boolean);
        if (edges.length) out.push(`${p.className.split(" ")[0]}: ${edges.join(" ")}`);
      }
      return { drawn: style.outlineStyle === "solid" && parseFloat(style.outlineWidth) >= 2, out };
    });

  it.each(["en", "ar"])("%s: Tab reads the column heads before the rows, and their focus ring is drawn whole", async (language) => {
    // With a speed limit, its link in the status bar follows the list.
    suite.session = await open(suite.browser, suite.server.url, { items: ITEMS, settings: { ...SETTINGS, language, speedLimitKbps: 500 } });
    const s = suite.session;
    await s.page.waitForSelector(".row");
    const heads = await s.page.$$eval(".head .col", (h) => h.map((b) => (b as HTMLElement).dataset.col));
    const stop = (f: Awaited<ReturnType<typeof focused>>) => f.col ?? (f.list ? "rows" : f.node ? "tree" : f.tb ? `tb ${f.tb}` : f.tag);
    await tabTo(s, (f) => f.node !== null);
    const order: string[] = [];
    for (let i = 0; i < heads.length + 2; i++) {
      await s.page.keyboard.press("Tab");
      const f = await focused(s);
      order.push(stop(f));
      if (f.col) expect(await ringClippedBy(s), f.col).toEqual({ drawn: true, out: [] });
    }
    expect(order).toEqual([...heads, "rows", "BUTTON"]);
    expect(await s.page.evaluate(() => !!document.activeElement?.closest(".statusbar"))).toBe(true);
    // And back: from the status bar to the rows, through the heads to the tree.
    const back: string[] = [];
    for (let i = 0; i < heads.length + 2; i++) {
      await s.page.keyboard.press("Shift+Tab");
      back.push(stop(await focused(s)));
    }
    expect(back).toEqual(["rows", ...[...heads].reverse(), "tree"]);
  });

  it("draws the focus of a dialog opened by a click", async () => {
    const s = await start();
    await s.page.click('.row[data-id="3"]');
    await s.page.click('[data-tb="delete"]');
    await s.page.waitForSelector(".panel");
    const f = await s.page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return { text: el.textContent?.trim(), ring: getComputedStyle(el).outlineStyle };
    });
    expect(f).toEqual({ text: "Cancel", ring: "solid" });
  });

  it("closes a progress window with Escape", async () => {
    suite.session = await open(suite.browser, suite.server.url, { items: ITEMS, settings: SETTINGS }, { query: "?progress=2", width: 560, height: 640 });
    const s = suite.session;
    await s.page.waitForSelector(".card");
    expect(await s.calls("plugin:window|close")).toEqual([]);
    await s.page.keyboard.press("Escape");
    await s.page.waitForFunction(() =>
      (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "plugin:window|close"),
    );
  });
});

describe("names and roles", () => {
  // Every button named, in the narrow window where the toolbar shows bare icons.
  it.each([[850], [1000]])("names every button at %i px, with a tooltip on every icon-only one", async (width) => {
    const s = await start({ width });
    await s.page.click('.row[data-id="3"]');
    const nameless = await s.page.$$eval("button", (buttons) =>
      buttons
        .filter((b) => b.getClientRects().length > 0)
        .filter((b) => {
          const name = b.getAttribute("aria-label") || b.innerText.trim() || b.title;
          const bare = !b.innerText.trim();
          return !name || (bare && !b.title);
        })
        .map((b) => b.outerHTML.slice(0, 120)),
    );
    expect(nameless).toEqual([]);
  });

  it("gives the bars of the list and the progress window their role and value, and the status bar its live region", async () => {
    const s = await start();
    const bars = await s.page.$$eval(".rows [role=progressbar]", (b) =>
      b.map((x) => [x.getAttribute("aria-valuenow"), x.getAttribute("aria-valuemin"), x.getAttribute("aria-valuemax"), x.getAttribute("aria-label")]),
    );
    expect(bars).toEqual([
      ["25", "0", "100", "song.mp3"],
      ["50", "0", "100", "movie.mp4"],
    ]);
    expect(await s.page.$eval(".statusbar", (f) => [f.getAttribute("role"), f.getAttribute("aria-live")])).toEqual(["status", "polite"]);
    await s.context.close();

    const segments = [
      { start: 0, end: 500_000, pos: 500_000 },
      { start: 500_000, end: 1_000_000, pos: 625_000 },
    ];
    const hls = item({ id: 6, filename: "show.mp4", kind: "split", size: 1_000_000, downloaded: 625_000, status: "downloading", speed: 50_000, segments });
    suite.session = await open(suite.browser, suite.server.url, { items: [hls], settings: SETTINGS }, { query: "?progress=6", width: 560, height: 640 });
    const p = suite.session;
    await p.page.waitForSelector(".card");
    const all = await p.page.$$eval("[role=progressbar]", (b) => b.map((x) => [x.getAttribute("aria-label"), x.getAttribute("aria-valuenow")]));
    expect(all).toEqual([
      ["show.mp4", "62.5"],
      ["# 1", "100"],
      ["# 2", "25"],
    ]);
  });

  it("labels every field of the basket", async () => {
    const entry = (id: string, name: string) => ({
      id,
      name,
      choice: { url: `https://v.example/${id}.m3u8`, kind: "hls", label: "720p" },
      pageUrl: null,
      pageTitle: null,
      added: 1_760_000_000_000,
    });
    suite.session = await open(suite.browser, suite.server.url, { items: [], settings: SETTINGS, basket: [entry("1-0", "First"), entry("2-1", "Second")] });
    const s = suite.session;
    await s.page.click('[data-node="basket"]');
    await s.page.waitForSelector(".basket .entry");
    const names = await s.page.$$eval(".basket input, .basket select", (fields) =>
      fields.map((f) => f.getAttribute("aria-label") || (f as HTMLInputElement).labels?.[0]?.textContent?.trim() || ""),
    );
    expect(names.length).toBeGreaterThan(2);
    expect(names.filter((n) => !n), await s.page.$$eval(".basket input, .basket select", (f) => f.map((x) => x.outerHTML).join("\n"))).toEqual([]);
    expect(await s.page.$$eval(".entry .name", (n) => n.map((e) => e.getAttribute("aria-label")))).toEqual(["New name 1", "New name 2"]);
  });
});

describe("right to left", () => {
  // In Arabic the scanner's placeholder keeps its own order, "%f", in the note and in the
  // fields of the command, rather than turning into "f%" inside the sentence.
  it("isolates the scanner's placeholder and command from the sentence's direction", async () => {
    const settings = { ...SETTINGS, language: "ar", antivirus: { markInternet: true, scan: true, extensions: "exe", command: "", args: "" } };
    suite.session = await open(suite.browser, suite.server.url, { items: [], settings });
    const s = suite.session;
    await s.page.waitForFunction(() => document.documentElement.dir === "rtl");
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="security"]');
    const order = await s.page.evaluate(() => {
      const note = [...document.querySelectorAll(".note")].find((n) => n.textContent?.includes("%f"))!;
      const walker = document.createTreeWalker(note, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        const at = t.textContent!.indexOf("%f");
        if (at < 0) continue;
        const box = (i: number) => {
          const r = document.createRange();
          r.setStart(t!, i);
          r.setEnd(t!, i + 1);
          return r.getBoundingClientRect().left;
        };
        return box(at) < box(at + 1) ? "%f" : "f%";
      }
      return "missing";
    });
    expect(order).toBe("%f");
    for (const field of ["#opt-av", "#opt-av-args"]) {
      expect(await s.page.$eval(field, (f) => getComputedStyle(f).direction)).toBe("ltr");
    }
  });
});
