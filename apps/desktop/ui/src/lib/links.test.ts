import { describe, expect, it } from "vitest";
import { addLinks, checkedCount, linkName, onlyType, rowsOfBatch, setChecked, typesOf, visibleRows } from "./links";

describe("link rows", () => {
  it("names, types and first checks", () => {
    const rows = rowsOfBatch({
      pageUrl: "https://site.example/",
      links: [
        { url: "https://site.example/", text: "Home", headers: [["Referer", "https://site.example/"]] },
        { url: "https://site.example/files/My%20Report.ZIP?x=1", text: "report" },
        { url: "https://site.example/docs/page.html", text: "" },
        { url: "https://site.example/media/clip.mp4/", text: null },
        { url: "https://site.example/a/b%E0%A4", text: "bad escape" },
        { url: "not an address", text: "x" },
        { url: "https://site.example/README", text: "no dot" },
      ],
    });
    expect(rows.map((r) => [r.name, r.type, r.checked, r.text])).toEqual([
      ["https://site.example/", "example/", false, "Home"],
      ["My Report.ZIP", "zip", true, "report"],
      ["page.html", "html", false, ""],
      ["clip.mp4", "mp4", true, ""],
      ["https://site.example/a/b%E0%A4", "example/a/b%e0%a4", false, "bad escape"],
      ["not an address", "", false, "x"],
      ["README", "", false, "no dot"],
    ]);
    expect(rows[0].headers).toEqual([["Referer", "https://site.example/"]]);
    expect(rows[1].headers).toEqual([]);
    expect(linkName("https://h.example/%41%42%43")).toBe("ABC");
  });

  it("filter, check all on visible rows only, count over all rows", () => {
    const rows = rowsOfBatch({
      links: [
        { url: "https://a.example/one.zip", text: "First" },
        { url: "https://a.example/two.pdf", text: "second" },
        { url: "https://a.example/three.html", text: "Third ZIP mention" },
      ],
    });
    expect(visibleRows(rows, "   ")).toHaveLength(3);
    const shown = visibleRows(rows, " zip ");
    expect(shown.map((r) => r.name)).toEqual(["one.zip", "three.html"]);
    setChecked(shown, false);
    expect(rows.map((r) => r.checked)).toEqual([false, true, false]);
    expect(checkedCount(rows)).toBe(1);
    setChecked(visibleRows(rows, "THIRD"), true);
    expect(rows.map((r) => r.checked)).toEqual([false, true, true]);
  });

  it("choosing a type checks exactly its rows, hidden ones included", () => {
    const rows = rowsOfBatch({
      links: [
        { url: "https://a.example/a.zip" },
        { url: "https://a.example/b.pdf" },
        { url: "https://a.example/c.ZIP" },
        { url: "https://a.example/d" },
      ],
    });
    expect(typesOf(rows)).toEqual(["pdf", "zip"]);
    onlyType(rows, "pdf");
    expect(rows.map((r) => r.checked)).toEqual([false, true, false, false]);
    expect(typesOf(rowsOfBatch({ links: [{ url: "https://a/x.zip" }, { url: "https://a/y.zip" }, { url: "https://a/" }] }))).toEqual([
      "zip",
    ]);
  });
});

describe("adding links", () => {
  const rows = () =>
    rowsOfBatch({
      links: [
        { url: "https://a.example/1.zip", headers: [["Cookie", "c=1"]] },
        { url: "https://a.example/skip.html" },
        { url: "https://a.example/2.zip" },
      ],
    });

  it("adds the checked rows in order to the queue, then starts it only for download", async () => {
    for (const start of [false, true]) {
      const calls: unknown[] = [];
      await addLinks(rows(), { folder: "/d", connections: 4, autoDir: true, start }, {
        add: async (a) => calls.push(["add", a]),
        startQueue: async () => calls.push(["startQueue"]),
      });
      const adds = [
        ["add", { url: "https://a.example/1.zip", dir: "/d", connections: 4, headers: [["Cookie", "c=1"]], queue: true, autoDir: true }],
        ["add", { url: "https://a.example/2.zip", dir: "/d", connections: 4, headers: [], queue: true, autoDir: true }],
      ];
      expect(calls).toEqual(start ? [...adds, ["startQueue"]] : adds);
    }
  });

  it("stops at the first failure", async () => {
    const calls: string[] = [];
    await expect(
      addLinks(rows(), { folder: "", connections: 8, autoDir: false, start: true }, {
        add: async (a) => {
          calls.push(a.url);
          if (a.url.endsWith("2.zip")) throw "dir.notAbsolute";
        },
        startQueue: async () => calls.push("start"),
      }),
    ).rejects.toBe("dir.notAbsolute");
    expect(calls).toEqual(["https://a.example/1.zip", "https://a.example/2.zip"]);
  });

  it("sends plain data when the rows are proxies, as the dialog's reactive rows are", async () => {
    const proxied = rows().map((r) => new Proxy({ ...r, headers: new Proxy(r.headers.map((h) => new Proxy(h, {})), {}) }, {}));
    const sent: unknown[] = [];
    await addLinks(proxied, { folder: "/d", connections: 4, autoDir: false, start: false }, {
      // A proxy cannot be cloned, as it cannot cross the window's command channel.
      add: async (a) => sent.push(structuredClone(a)),
      startQueue: async () => {},
    });
    expect(sent).toEqual([
      { url: "https://a.example/1.zip", dir: "/d", connections: 4, headers: [["Cookie", "c=1"]], queue: true, autoDir: false },
      { url: "https://a.example/2.zip", dir: "/d", connections: 4, headers: [], queue: true, autoDir: false },
    ]);
  });
});
