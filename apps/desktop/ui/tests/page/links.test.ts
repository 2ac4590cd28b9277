import { describe, expect, it } from "vitest";
import { open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const PAGE = "https://site.example/downloads/index.html";
const BATCH = {
  pageUrl: PAGE,
  links: [
    { url: "https://site.example/", text: "Home", headers: [["Referer", PAGE]] },
    { url: "https://site.example/files/My%20Report.ZIP", text: "The report", headers: [["Referer", PAGE], ["Cookie", "s=1"]] },
    { url: "https://site.example/about.html", text: "About", headers: [] },
    { url: "https://site.example/files/tool.zip", text: "", headers: [] },
    { url: "https://site.example/files/manual.pdf", text: "Manual", headers: [] },
  ],
};

async function links(over: Record<string, unknown> = {}) {
  suite.session = await open(suite.browser, suite.server.url, { items: [], settings: SETTINGS, ...over });
  await suite.session.page.waitForSelector(".empty");
  await suite.session.emit("capture-links", BATCH);
  await suite.session.page.waitForSelector(".link-rows li");
  return suite.session;
}

const rowsOf = (s: Session) =>
  s.page.$$eval(".link-rows li", (items) =>
    items.map((li) => [
      li.querySelector(".name")?.textContent,
      (li.querySelector("input[type=checkbox]") as HTMLInputElement).checked,
      li.getAttribute("title"),
    ]),
  );
const downloadLabel = (s: Session) => s.page.textContent('[data-action="download"]');

describe("links dialog", () => {
  it("shows the batch's rows, named and checked by their type", async () => {
    const s = await links();
    expect(await s.page.textContent('[role="dialog"] h2')).toBe("Links on the page (5)");
    expect(await s.page.getAttribute(".page", "title")).toBe(PAGE);
    expect(await rowsOf(s)).toEqual([
      ["https://site.example/", false, "https://site.example/"],
      ["My Report.ZIP", true, "https://site.example/files/My%20Report.ZIP"],
      ["about.html", false, "https://site.example/about.html"],
      ["tool.zip", true, "https://site.example/files/tool.zip"],
      ["manual.pdf", true, "https://site.example/files/manual.pdf"],
    ]);
    expect(await downloadLabel(s)).toBe("Download (3)");
    await s.page.waitForFunction(() => (document.querySelector("#links-dir") as HTMLInputElement).value !== "");
    expect(await s.page.inputValue("#links-dir")).toBe("/home/user/Downloads");
    expect(await s.page.isVisible("text=Saved automatically in the subfolder")).toBe(true);
    expect(await s.page.$$eval(".types option", (o) => o.map((x) => x.textContent))).toEqual([
      "Only this type…",
      ".example/",
      ".html",
      ".pdf",
      ".zip",
    ]);
    await s.shot("links-dialog");
  });

  it("checks only visible rows, counts hidden ones, and a type choice reaches hidden rows", async () => {
    const s = await links();
    await s.page.fill(".filter", "  FILES ");
    expect((await rowsOf(s)).map((r) => r[0])).toEqual(["My Report.ZIP", "tool.zip", "manual.pdf"]);
    await s.page.click('[data-action="uncheck-all"]');
    expect(await downloadLabel(s)).toBe("Download (0)");
    expect(await s.page.isDisabled('[data-action="download"]')).toBe(true);
    expect(await s.page.isDisabled('[data-action="later"]')).toBe(true);
    await s.page.fill(".filter", "about");
    await s.page.click('[data-action="check-all"]');
    await s.page.fill(".filter", "");
    expect((await rowsOf(s)).map((r) => r[1])).toEqual([false, false, true, false, false]);
    expect(await downloadLabel(s)).toBe("Download (1)");

    await s.page.fill(".filter", "manual");
    await s.page.selectOption(".types", "zip");
    await s.page.fill(".filter", "");
    expect((await rowsOf(s)).map((r) => r[1])).toEqual([false, true, false, true, false]);
    expect(await s.page.inputValue(".types")).toBe("");
  });

  it("Later adds the checked links to the queue; Download also starts it and the next batch follows", async () => {
    const s = await links();
    await s.page.click('[data-action="later"]');
    await s.page.waitForSelector(".link-rows", { state: "detached" });
    const adds = (await s.calls("add")).map((c) => c.args);
    expect(adds).toEqual([
      {
        url: "https://site.example/files/My%20Report.ZIP",
        dir: "/home/user/Downloads",
        connections: 8,
        headers: [["Referer", PAGE], ["Cookie", "s=1"]],
        filename: null,
        queue: true,
        kind: null,
        audioUrl: null,
        autoDir: true,
      },
      expect.objectContaining({ url: "https://site.example/files/tool.zip", queue: true, autoDir: true }),
      expect.objectContaining({ url: "https://site.example/files/manual.pdf", queue: true }),
    ]);
    expect(await s.calls("start_queue")).toEqual([]);

    // Two batches wait: the second shows once the first is done.
    await s.emit("capture-links", BATCH);
    await s.emit("capture-links", { pageUrl: null, links: [{ url: "https://other.example/x.zip", text: "x", headers: [] }] });
    await s.page.waitForSelector(".link-rows li");
    await s.page.fill("#links-dir", "/data/chosen");
    expect(await s.page.isVisible("text=Saved automatically in the subfolder")).toBe(false);
    await s.page.click('[data-action="download"]');
    await s.page.waitForFunction(() => document.querySelector('[role="dialog"] h2')?.textContent === "Links on the page (1)");
    expect(await s.page.$(".page")).toBeNull();
    const second = (await s.calls("add")).slice(3).map((c) => c.args);
    expect(second.map((a) => [a.dir, a.autoDir])).toEqual([
      ["/data/chosen", false],
      ["/data/chosen", false],
      ["/data/chosen", false],
    ]);
    expect(await s.calls("start_queue")).toHaveLength(1);
    await s.page.click('button:has-text("Cancel")');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect(await s.calls("add")).toHaveLength(6);
  });

  it("a failed add stops the batch and keeps the dialog open with its text", async () => {
    const s = await links({ failures: { start_queue: "queue refused" } });
    await s.page.click('[data-action="download"]');
    await s.page.waitForSelector('[role="alert"]');
    expect(await s.page.textContent('[role="alert"]')).toBe("queue refused");
    expect(await s.calls("add")).toHaveLength(3);
    expect(await s.page.isEnabled('[data-action="download"]')).toBe(true);
    expect(await s.page.isVisible(".link-rows")).toBe(true);
  });
});
