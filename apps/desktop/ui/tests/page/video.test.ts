// The video and playlist dialogs on the real page, opened the way the core opens them
// (capture-page), against the fake bridge.
import { describe, expect, it } from "vitest";
import { open, pageSuite, SETTINGS, type FakeInit, type Session } from "./harness";

const suite = pageSuite();

const PAGE_URL = "https://videos.example/watch?v=42&list=PL7";
const PAGE_HEADERS: [string, string][] = [
  ["Cookie", "sid=9"],
  ["Referer", "https://videos.example/"],
];
const choice = (over: Record<string, unknown>) => ({
  id: "f",
  label: "720p HD",
  detail: "mp4 · 20 MB",
  available: true,
  kind: "file",
  url: "https://cdn.example/f.mp4",
  audio_url: null,
  ext: "mp4",
  headers: [["User-Agent", "UA/1"]],
  ...over,
});
const PAGE_REPLY = {
  title: "Concert <b>live</b> | Channel",
  choices: [
    choice({ id: "drm", label: "4K (2160p)", detail: "protected", available: false }),
    choice({
      id: "split",
      label: "1080p Full HD",
      detail: "<i>picture + sound</i>",
      kind: "split",
      url: "https://cdn.example/v.mp4",
      audio_url: "https://cdn.example/a.m4a",
    }),
    choice({ id: "f" }),
  ],
};
const PLAYLIST_REPLY = {
  title: "Best of",
  dir: "/home/user/Downloads/Video/Best of",
  entries: [
    { url: "https://videos.example/watch?v=1", title: "First one!", duration: 65 },
    { url: "https://videos.example/watch?v=2", title: "Second", duration: 760.4 },
    { url: "https://videos.example/watch?v=3", title: "Third", duration: null },
  ],
};

async function page(init: Partial<FakeInit>, entry: Record<string, unknown> = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: [], settings: SETTINGS, ...init });
  await suite.session.page.waitForSelector(".empty");
  await suite.session.emit("capture-page", { url: PAGE_URL, title: "Concert page", headers: PAGE_HEADERS, ...entry });
  await suite.session.page.waitForSelector('[role="dialog"]');
  return suite.session;
}

const radios = (s: Session) =>
  s.page.$$eval(".choice", (rows) =>
    rows.map((r) => ({
      label: r.querySelector(".label")?.textContent,
      tag: r.querySelector(".tag")?.textContent ?? null,
      tooltip: r.getAttribute("title"),
      disabled: (r.querySelector("input") as HTMLInputElement).disabled,
      checked: (r.querySelector("input") as HTMLInputElement).checked,
    })),
  );

describe("video dialog", () => {
  it("lists the page's choices as text, picks the first available and downloads it with the page's cookie", async () => {
    const s = await page({ replies: { extract_page: PAGE_REPLY, ytdlp_installed: true } });
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Video on the page");
    expect(await s.page.textContent(".page-line")).toBe("Concert page");
    expect(await s.page.getAttribute(".page-line", "title")).toBe(PAGE_URL);
    // Titles and details are text, never markup.
    expect(await s.page.textContent(".video-title")).toBe("Concert <b>live</b> | Channel");
    expect(await s.page.$$(".video-title b, .choice i")).toHaveLength(0);
    expect(await radios(s)).toEqual([
      { label: "4K (2160p)", tag: "not supported", tooltip: "protected", disabled: true, checked: false },
      { label: "1080p Full HD", tag: null, tooltip: "<i>picture + sound</i>", disabled: false, checked: true },
      { label: "720p HD", tag: null, tooltip: "mp4 · 20 MB", disabled: false, checked: false },
    ]);
    expect(await s.page.inputValue("#video-name")).toBe("Concert b live b Channel");
    expect(await s.page.isVisible("text=Saved automatically in the subfolder")).toBe(true);
    // A list= address is a playlist page: the link shows though the video was found.
    expect(await s.page.textContent('[data-action="playlist"]')).toBe("Whole playlist…");
    expect(await s.page.textContent('[data-action="close"]')).toBe("Cancel");

    await s.page.fill("#video-name", "  Concert  ");
    await s.page.click('[data-action="download"]');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect((await s.calls()).filter((c) => ["extract_page", "add", "open_progress"].includes(c.cmd))).toEqual([
      { cmd: "extract_page", args: { url: PAGE_URL, headers: PAGE_HEADERS } },
      {
        cmd: "add",
        args: {
          url: "https://cdn.example/v.mp4",
          dir: "/home/user/Downloads",
          connections: 8,
          headers: [
            ["User-Agent", "UA/1"],
            ["Cookie", "sid=9"],
          ],
          filename: "Concert.mp4",
          queue: false,
          kind: "split",
          audioUrl: "https://cdn.example/a.m4a",
          autoDir: true,
        },
      },
      { cmd: "open_progress", args: { id: 1000 } },
    ]);
  });

  it("adds a chosen file format to the queue with Later, in a typed folder, without a progress window", async () => {
    const s = await page({ replies: { extract_page: PAGE_REPLY, ytdlp_installed: true } }, { url: "https://videos.example/watch?v=42" });
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.$('[data-action="playlist"]')).toBeNull();
    await s.page.click('.choice:nth-child(3) input');
    await s.page.fill("#video-dir", "/data/clips");
    expect(await s.page.isVisible("text=Saved automatically in the subfolder")).toBe(false);
    await s.page.click('[data-action="later"]');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect((await s.calls("add"))[0].args).toMatchObject({
      url: "https://cdn.example/f.mp4",
      dir: "/data/clips",
      autoDir: false,
      kind: "file",
      filename: "Concert b live b Channel.mp4",
      queue: true,
      audioUrl: null,
    });
    expect(await s.calls("open_progress")).toEqual([]);
  });

  it("keeps both add buttons disabled when no choice is available", async () => {
    const reply = { title: "Locked", choices: [choice({ id: "a", available: false }), choice({ id: "b", available: false })] };
    const s = await page({ replies: { extract_page: reply, ytdlp_installed: true } });
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.isDisabled('[data-action="download"]')).toBe(true);
    expect(await s.page.isDisabled('[data-action="later"]')).toBe(true);
  });

  it("tells of the first installation while the page is analysed", async () => {
    // The analysis is held until the note has been read: a timed delay can run out first
    // on a busy machine.
    const s = await page({ replies: { ytdlp_installed: false }, hold: ["extract_page"] });
    await s.page.waitForSelector("[data-installing]");
    expect(await s.page.textContent('[data-phase="loading"]')).toBe(
      "Analyzing the page…First use: installing the extraction tool (about 25 MB).",
    );
    expect(await s.page.$('[data-action="playlist"]')).toBeNull(); // not while loading
    await s.release("extract_page", PAGE_REPLY);
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.$("[data-installing]")).toBeNull();
  });

  it("shows an extraction failure as text and leaves only Close; a failed add keeps the dialog", async () => {
    const s = await page({ failures: { extract_page: "ERROR: <b>Video unavailable</b>" } }, { url: "https://videos.example/watch?v=1" });
    await s.page.waitForSelector('[data-phase="error"]');
    expect(await s.page.textContent('[data-phase="error"]')).toBe("ERROR: <b>Video unavailable</b>");
    expect(await s.page.$$eval(".actions button", (b) => b.map((x) => x.textContent))).toEqual(["Close"]);
    await s.page.keyboard.press("Escape");
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });

    suite.session = null;
    expect(s.errors).toEqual([]);
    await s.context.close();
    const t = await page({ replies: { extract_page: PAGE_REPLY }, failures: { add: "folder is not absolute" } });
    await t.page.waitForSelector('[data-phase="ready"]');
    await t.page.click('[data-action="download"]');
    await t.page.waitForSelector("text=folder is not absolute");
    expect(await t.page.isVisible('[data-phase="ready"]')).toBe(true);
    expect(await t.calls("open_progress")).toEqual([]);
  });

  it("a page the core calls a playlist offers the whole playlist, which opens the playlist dialog for it", async () => {
    const s = await page(
      { failures: { extract_page: "playlist" }, replies: { extract_playlist: PLAYLIST_REPLY } },
      { url: "https://videos.example/channel/uploads" },
    );
    await s.page.waitForSelector('[data-phase="error"]');
    expect(await s.page.textContent('[data-phase="error"]')).toBe("This address is a playlist: use “Whole playlist”.");
    await s.page.click('[data-action="playlist"]');
    await s.page.waitForSelector("text=Reading the playlist…", { state: "detached" });
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Playlist");
    expect((await s.calls("extract_playlist"))[0].args).toEqual({
      url: "https://videos.example/channel/uploads",
      headers: PAGE_HEADERS,
    });
  });
});

const rows = (s: Session) =>
  s.page.$$eval(".row", (list) =>
    list.map((r) => [
      (r.querySelector('input[type="checkbox"]') as HTMLInputElement).checked,
      r.querySelector(".number")?.textContent,
      (r.querySelector(".name") as HTMLInputElement).value,
      r.querySelector(".duration")?.textContent,
    ]),
  );

describe("playlist dialog", () => {
  it("lists, renumbers and adds the videos that are on, named and numbered", async () => {
    const s = await page({ replies: { extract_playlist: PLAYLIST_REPLY, ytdlp_installed: true } }, { playlist: true });
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.textContent(".summary")).toBe("Best of · 3 videos");
    expect(await rows(s)).toEqual([
      [true, "01", "First one", "1:05"],
      [true, "02", "Second", "12:40"],
      [true, "03", "Third", ""],
    ]);
    expect(await s.page.inputValue("#pl-quality")).toBe("1080");
    expect(await s.page.$$eval("#pl-quality option", (o) => o.map((x) => x.textContent))).toEqual([
      "Best available",
      "1080p Full HD",
      "720p HD",
      "480p",
      "360p (light)",
      "Audio only",
    ]);
    expect(await s.page.inputValue("#pl-dir")).toBe("/home/user/Downloads/Video/Best of");

    await s.page.click(".row:nth-child(1) input[type=checkbox]");
    expect(await rows(s)).toEqual([
      [false, "", "First one", "1:05"],
      [true, "01", "Second", "12:40"],
      [true, "02", "Third", ""],
    ]);
    expect(await s.page.isDisabled(".row:nth-child(1) .name")).toBe(true);
    expect(await s.page.textContent('[data-action="add"]')).toBe("Add to queue (2)");
    await s.page.fill(".row:nth-child(3) .name", "  ");
    await s.page.selectOption("#pl-quality", "audio");
    await s.page.click('[data-action="add"]');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect((await s.calls("add_playlist"))[0].args).toEqual({
      items: [
        { url: "https://videos.example/watch?v=2", name: "01 - Second" },
        { url: "https://videos.example/watch?v=3", name: "02 - video" },
      ],
      quality: "audio",
      dir: "/home/user/Downloads/Video/Best of",
      headers: PAGE_HEADERS,
    });
  });

  it("without numbering adds plain names; Uncheck all disables the add, Check all enables it again", async () => {
    const s = await page({ replies: { extract_playlist: PLAYLIST_REPLY } }, { playlist: true, headers: null });
    await s.page.waitForSelector('[data-phase="ready"]');
    await s.page.click(".numbering input");
    expect((await rows(s)).map((r) => r[1])).toEqual(["", "", ""]);
    await s.page.click('[data-action="none"]');
    expect(await s.page.isDisabled('[data-action="add"]')).toBe(true);
    expect(await s.page.textContent('[data-action="add"]')).toBe("Add to queue (0)");
    await s.page.click('[data-action="all"]');
    await s.page.click('[data-action="add"]');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    const args = (await s.calls("add_playlist"))[0].args;
    expect(args.items).toEqual([
      { url: "https://videos.example/watch?v=1", name: "First one" },
      { url: "https://videos.example/watch?v=2", name: "Second" },
      { url: "https://videos.example/watch?v=3", name: "Third" },
    ]);
    expect(args.headers).toBeNull();
  });

  it("a reply without a folder keeps the add disabled until one is typed; a failed add shows its text", async () => {
    const s = await page(
      { replies: { extract_playlist: { ...PLAYLIST_REPLY, dir: "" } }, failures: { add_playlist: "disk full" } },
      { playlist: true },
    );
    await s.page.waitForSelector('[data-phase="ready"]');
    expect(await s.page.isDisabled('[data-action="add"]')).toBe(true);
    await s.page.fill("#pl-dir", "/data/playlists");
    expect(await s.page.isDisabled('[data-action="add"]')).toBe(false);
    await s.page.click('[data-action="add"]');
    await s.page.waitForSelector("text=disk full");
    expect(await s.page.isVisible('[data-phase="ready"]')).toBe(true);
  });
});
