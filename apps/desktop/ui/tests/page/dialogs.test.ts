import { describe, expect, it } from "vitest";
import { checkBarMotion, item, open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const MASTER = "https://tv.example/live/master.m3u8";
const MASTER_TRACKS = "https://tv.example/dub/master.m3u8";
const MEDIA_ENC = "https://tv.example/enc/index.m3u8";
const MEDIA_LIVE = "https://tv.example/now/index.m3u8";
const MEDIA_VOD = "https://tv.example/vod/index.m3u8";
const INSPECT = {
  [MASTER]: {
    kind: "master",
    master: {
      variants: [
        { uri: "https://tv.example/live/360.m3u8", bandwidth: 800_000, resolution: [640, 360], codecs: null, audio_group: null },
        { uri: "https://tv.example/live/1080.m3u8", bandwidth: 5_000_000, resolution: [1920, 1080], codecs: null, audio_group: "aac" },
      ],
      audio: [{ group: "aac", name: "English", language: "en", uri: "https://tv.example/live/en.m3u8", default: true }],
    },
  },
  // One video address listed once per sound track.
  [MASTER_TRACKS]: {
    kind: "master",
    master: {
      variants: [
        { uri: "https://tv.example/dub/720.m3u8", bandwidth: 2_000_000, resolution: [1280, 720], codecs: null, audio_group: "en" },
        { uri: "https://tv.example/dub/720.m3u8", bandwidth: 2_000_000, resolution: [1280, 720], codecs: null, audio_group: "de" },
        { uri: "https://tv.example/dub/360.m3u8", bandwidth: 600_000, resolution: [640, 360], codecs: null, audio_group: "de" },
      ],
      audio: [
        { group: "en", name: "English", language: "en", uri: "https://tv.example/dub/en.m3u8", default: true },
        { group: "de", name: "Deutsch", language: "de", uri: "https://tv.example/dub/de.m3u8", default: true },
      ],
    },
  },
  [MEDIA_ENC]: { kind: "media", duration: 60, segments: 10, encrypted: true, live: false },
  [MEDIA_LIVE]: { kind: "media", duration: 60, segments: 10, encrypted: false, live: true },
  [MEDIA_VOD]: { kind: "media", duration: 125, segments: 21, encrypted: false, live: false },
};

async function main(over: Record<string, unknown> = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: [], settings: SETTINGS, inspect: INSPECT, ...over });
  await suite.session.page.waitForSelector(".empty");
  return suite.session;
}

const capture = (c: Record<string, unknown>, headers: [string, string][] = []) => ({
  capture: { cookies: null, filename: null, forced: false, kind: null, mime: null, referrer: null, size: null, title: null, userAgent: null, ...c },
  headers,
});

describe("add dialog", () => {
  it("shows a captured download with its box, its title made a name, and starts it", async () => {
    const s = await main();
    await s.emit(
      "capture",
      capture({ url: "https://files.example/get?id=4", size: 5_242_880, mime: "application/zip", title: "My Report (final)" }, [
        ["Cookie", "sid=1"],
        ["Referer", "https://files.example/"],
      ]),
    );
    await s.page.waitForSelector("#add-url");
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Captured download");
    expect(await s.page.$$eval(".info dt, .info dd", (n) => n.map((x) => x.textContent))).toEqual([
      "Size",
      "5.00 MB",
      "Type",
      "application/zip",
      "Session",
      "browser cookies passed on",
    ]);
    await s.page.waitForFunction(() => (document.querySelector("#add-name") as HTMLInputElement).value !== "");
    expect(await s.page.inputValue("#add-name")).toBe("My Report final");
    await s.page.waitForFunction(() => (document.querySelector("#add-dir") as HTMLInputElement).value !== "");
    expect(await s.page.isVisible("text=Saved automatically in the subfolder")).toBe(true);
    await s.page.click('[data-action="start"]');
    await s.page.waitForSelector("#add-url", { state: "detached" });
    const calls = (await s.calls()).filter((c) => c.cmd === "add" || c.cmd === "open_progress");
    expect(calls).toEqual([
      {
        cmd: "add",
        args: {
          url: "https://files.example/get?id=4",
          dir: "/home/user/Downloads",
          connections: 8,
          headers: [
            ["Cookie", "sid=1"],
            ["Referer", "https://files.example/"],
          ],
          filename: "My Report final",
          queue: false,
          kind: "file",
          audioUrl: null,
          autoDir: true,
        },
      },
      { cmd: "open_progress", args: { id: 1000 } },
    ]);
  });

  it("offers the master playlist's qualities and adds the best one with its sound as split", async () => {
    const s = await main();
    await s.emit("capture", capture({ url: MASTER, kind: "hls" }));
    await s.page.waitForSelector("#add-quality");
    const options = await s.page.$$eval("#add-quality option", (o) => o.map((x) => x.textContent));
    expect(options).toEqual(["1920×1080 · 5 Mbps (separate sound, merged into MP4)", "640×360 · 0.8 Mbps"]);
    await s.page.click('[data-action="start"]');
    await s.page.waitForSelector("#add-url", { state: "detached" });
    const add = (await s.calls("add"))[0].args;
    expect(add).toMatchObject({ url: "https://tv.example/live/1080.m3u8", kind: "split", audioUrl: "https://tv.example/live/en.m3u8" });
    expect(await s.calls("open_progress")).toHaveLength(1);
  });

  it("tells apart the variants of one video address by their sound track", async () => {
    const s = await main();
    await s.emit("capture", capture({ url: MASTER_TRACKS, kind: "hls" }));
    await s.page.waitForSelector("#add-quality");
    expect(await s.page.$$eval("#add-quality option", (o) => o.length)).toBe(3);
    await s.page.selectOption("#add-quality", { index: 1 });
    await s.page.click('[data-action="start"]');
    await s.page.waitForSelector("#add-url", { state: "detached" });
    expect((await s.calls("add"))[0].args).toMatchObject({ url: "https://tv.example/dub/720.m3u8", kind: "split", audioUrl: "https://tv.example/dub/de.m3u8" });
    expect(s.errors).toEqual([]);
  });

  it("adds to the queue with Later, which opens no progress window", async () => {
    const s = await main();
    await s.emit("capture", capture({ url: MEDIA_VOD, kind: "hls" }));
    await s.page.waitForSelector("text=HLS video stream · 2 min 05 s · 21 segments");
    await s.page.click('[data-action="later"]');
    await s.page.waitForSelector("#add-url", { state: "detached" });
    expect((await s.calls("add"))[0].args).toMatchObject({ url: MEDIA_VOD, kind: "hls", queue: true });
    expect(await s.calls("open_progress")).toEqual([]);
  });

  it.each([
    [MEDIA_ENC, "Encrypted stream (copy protection): not supported."],
    [MEDIA_LIVE, "Live broadcast: not supported yet."],
  ])("refuses %s with both add buttons disabled", async (url, text) => {
    const s = await main();
    await s.emit("capture", capture({ url, kind: "hls" }));
    await s.page.waitForSelector(`text=${text}`);
    expect(await s.page.isDisabled('[data-action="start"]')).toBe(true);
    expect(await s.page.isDisabled('[data-action="later"]')).toBe(true);
  });

  it("inspects a typed address once after typing stops and shows the core's refusal of an add", async () => {
    const s = await main({ failures: { add: "Le dossier doit être un chemin absolu." } });
    await s.page.keyboard.press("Control+n");
    await s.page.waitForSelector("#add-url");
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Add a download");
    await s.page.type("#add-url", MASTER, { delay: 5 });
    await s.page.waitForSelector("#add-quality");
    expect((await s.calls("inspect_media")).map((c) => c.args)).toEqual([{ url: MASTER, headers: null }]);
    await s.page.fill("#add-dir", "relative/dir");
    await s.page.press("#add-url", "Enter");
    await s.page.waitForSelector('[role="alert"]');
    expect(await s.page.textContent('[role="alert"]')).toBe("Le dossier doit être un chemin absolu.");
    expect((await s.calls("add"))[0].args).toMatchObject({ dir: "relative/dir", autoDir: false });
    await s.shot("add-en-light");
  });

  it("links a typed page address to the video search", async () => {
    const s = await main();
    await s.page.keyboard.press("Control+n");
    await s.page.fill("#add-url", "https://video.example/watch?v=42");
    await s.page.waitForSelector("text=Find the video on this page");
    await s.page.fill("#add-url", "https://video.example/file.iso");
    await s.page.waitForSelector("text=Find the video on this page", { state: "detached" });
  });
});

describe("stacked dialogs", () => {
  // Each way a dialog can be open when a capture arrives: its add dialog opens under it.
  const above: [string, (s: Session) => Promise<void>, string][] = [
    [
      "update",
      async (s) => {
        await s.emit("update", { version: "0.4.0", notes: null });
        await s.page.click(".statusbar .update");
      },
      "text=Ondrix 0.4.0 is available",
    ],
    [
      "rename",
      async (s) => {
        await s.page.click('[data-id="7"]');
        await s.page.keyboard.press("F2");
      },
      "#rename-name",
    ],
    ["grabber", (s) => s.page.click('[data-tb="grab"]'), "#grab-url"],
  ];

  it.each(above)("one Escape in the %s dialog closes it alone, never the capture under it", async (_name, openIt, mark) => {
    const s = (suite.session = await open(suite.browser, suite.server.url, { items: [item({ id: 7, filename: "a.zip", status: "paused" })], settings: SETTINGS }));
    await s.page.waitForSelector('[data-id="7"]');
    await openIt(s);
    await s.page.waitForSelector(mark);
    const focusedBefore = await s.page.evaluate(() => document.activeElement?.id ?? document.activeElement?.tagName);
    await s.emit("capture", capture({ url: "https://files.example/report.zip" }));
    await s.page.waitForSelector("#add-url");
    expect(await s.page.$$("[role=dialog]")).toHaveLength(2);
    // The capture does not take the focus from the dialog on top.
    expect(await s.page.evaluate(() => document.activeElement?.id ?? document.activeElement?.tagName)).toBe(focusedBefore);

    await s.page.keyboard.press("Escape");
    await s.page.waitForSelector(mark, { state: "detached" });
    expect(await s.page.$$("[role=dialog]")).toHaveLength(1);
    expect(await s.page.isVisible("#add-url")).toBe(true);
    expect(await s.page.inputValue("#add-url")).toBe("https://files.example/report.zip");
    // The capture's dialog is on top now, with the focus: its own Escape closes it.
    expect(await s.page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    await s.page.keyboard.press("Escape");
    await s.page.waitForSelector("#add-url", { state: "detached" });
    expect(await s.calls("add")).toEqual([]);
  });
});

describe("progress view", () => {
  async function progress(it: Record<string, unknown>, over: Record<string, unknown> = {}, options = {}) {
    suite.session = await open(suite.browser, suite.server.url, { items: [it], settings: SETTINGS, ...over }, { query: `?progress=${it.id}`, width: 560, height: 640, ...options });
    await suite.session.page.waitForSelector(".card");
    return suite.session;
  }
  const titles = (s: Session) => s.calls("plugin:window|set_title").then((c) => c.map((x) => x.args.value));

  it.each([false, true])("draws a steady step of its bar at once, moves a jump (reduced motion: %s)", async (reduced) => {
    const running = item({ id: 12, status: "downloading", downloaded: 524_288, speed: 204_800 });
    const s = await progress(running, {}, { reducedMotion: reduced });
    const step = (downloaded: number) => s.emit("downloads", { changed: [{ ...running, downloaded }], removed: [] });
    await checkBarMotion(s, ".card .bar > span", step, reduced);
  });

  it("shows a download of unknown size without a percentage", async () => {
    const s = await progress(item({ id: 5, filename: "stream.bin", size: null, downloaded: 3_145_728, status: "downloading", speed: 1024, connections: 2 }));
    expect(await s.page.textContent(".percent")).toBe("-");
    expect(await s.page.textContent(".sizes")).toBe("3.00 MB");
    expect(await s.page.$(".eta")).toBeNull();
    expect(await s.page.textContent(".facts")).toContain("2 active");
    await s.page.waitForFunction(() => true);
    expect((await titles(s)).at(-1)).toBe("stream.bin");
  });

  it("marks an HLS size as estimated, draws the map and the table, and resizes with the details", async () => {
    const segments = [
      { start: 0, end: 500_000, pos: 500_000 },
      { start: 500_000, end: 1_000_000, pos: 750_000 },
    ];
    const s = await progress(item({ id: 6, filename: "show.mp4", kind: "hls", size: 1_000_000, downloaded: 750_000, status: "downloading", speed: 50_000, segments, parts: [3, 4] }));
    expect(await s.page.textContent(".sizes")).toBe("732.4 KB of 976.6 KB (estimated)");
    expect(await s.page.textContent(".percent")).toBe("75.00%");
    expect(await s.page.$$eval(".map .slot", (n) => n.map((x) => (x as HTMLElement).style.width))).toEqual(["50%", "50%"]);
    expect(await s.page.$$eval("tbody tr", (r) => r.map((x) => x.lastElementChild?.textContent))).toEqual(["Completed", "Receiving data…"]);
    expect(await s.page.textContent(".facts")).toContain("3 / 4");
    expect((await titles(s)).at(-1)).toBe("75% show.mp4");
    await s.shot("progress-en-light");
    await s.page.click(".toggle");
    await s.page.waitForSelector(".map", { state: "detached" });
    await s.page.click(".toggle");
    await s.page.waitForSelector(".map");
    expect((await s.calls("plugin:window|set_size")).map((c) => c.args.value)).toEqual([
      { width: 560, height: 350 },
      { width: 560, height: 640 },
    ]);
  });

  it("titles a completed download in French and never opens an infected file", async () => {
    const done = item({ id: 8, filename: "doc.pdf", status: "completed", downloaded: 1_048_576, scan: { state: "threat", message: "Menace trouvée" } });
    const s = await progress(done, { settings: { ...SETTINGS, language: "fr" } });
    await s.page.waitForFunction(() => document.documentElement.lang === "fr");
    await s.page.waitForSelector("text=Ouvrir le dossier");
    expect((await titles(s)).at(-1)).toBe("Terminé - doc.pdf");
    expect(await s.page.isDisabled(".buttons .btn.primary")).toBe(true);
    expect(await s.page.$eval(".threat", (e) => getComputedStyle(e).color)).toBe("rgb(196, 43, 28)");
  });

  it("follows the item through the events and shows the core's failure", async () => {
    const s = await progress(item({ id: 9, filename: "a.iso", status: "paused", downloaded: 0 }), { failures: { resume: "Introuvable" } });
    await s.page.click(".buttons .btn.primary");
    await s.page.waitForSelector(".error");
    expect(await s.page.textContent(".error")).toBe("Introuvable");
    await s.emit("downloads", { changed: [], removed: [9] });
    await s.page.waitForSelector("text=This download no longer exists.");
  });

  it("draws the Arabic view mirrored, dark", async () => {
    const s = await progress(item({ id: 10, filename: "report.pdf", status: "downloading", downloaded: 300_000, speed: 10_000 }), { settings: { ...SETTINGS, language: "ar" } }, { dark: true });
    await s.page.waitForFunction(() => document.documentElement.dir === "rtl");
    expect(await s.page.$eval(".filename", (n) => getComputedStyle(n).unicodeBidi)).toBe("plaintext");
    await s.shot("progress-ar-dark");
  });
});
