// The options dialog with its proxy and browser tabs, in Chromium over the fake bridge.
import { describe, expect, it } from "vitest";
import { open, pageSuite, SETTINGS, type Session } from "./harness";

const suite = pageSuite();

const FULL = {
  ...SETTINGS,
  speedLimitKbps: 500,
  scheduler: { enabled: false, start: "02:00", stop: "", days: [true, true, true, true, true, false, false], shutdownWhenDone: false },
  proxy: { mode: "system", kind: "http", host: "", port: 0, user: "", passwordEnc: "", bypass: "" },
  antivirus: { markInternet: true, scan: true, extensions: "exe msi", command: "/usr/bin/clamscan", args: "--no-summary %f" },
};

async function main(over: Record<string, unknown> = {}, settings: Record<string, unknown> = FULL) {
  suite.session = await open(suite.browser, suite.server.url, { items: [], settings, replies: { "plugin:app|version": "0.3.3" }, ...over });
  await suite.session.page.waitForSelector(".empty");
  return suite.session;
}

const dialog = '[role="dialog"]';
const activeTab = (s: Session) => s.page.getAttribute('[role="tab"][aria-selected="true"]', "data-tab");
const saved = async (s: Session) => (await s.calls("set_settings")).map((c) => c.args.settings as Record<string, unknown>);

describe("options dialog", () => {
  it("opens from the gear, the clock and the limit link on their tabs; arrows switch tabs; Escape gives the focus back", async () => {
    const s = await main();
    for (const [opener, tab] of [
      ['[data-tb="options"]', "general"],
      ['[data-tb="scheduler"]', "scheduler"],
      ['.statusbar button.link', "connection"],
    ] as const) {
      await s.page.click(opener);
      await s.page.waitForSelector(dialog);
      expect(await activeTab(s)).toBe(tab);
      expect(await s.page.evaluate(() => document.activeElement?.getAttribute("data-tab"))).toBe(tab);
      await s.page.keyboard.press("Escape");
      await s.page.waitForSelector(dialog, { state: "detached" });
      expect(await s.page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener)).toBe(true);
    }
    await s.page.click('[data-tb="options"]');
    await s.page.waitForSelector(dialog);
    await s.page.keyboard.press("ArrowRight");
    expect(await activeTab(s)).toBe("connection");
    await s.page.keyboard.press("ArrowLeft");
    await s.page.keyboard.press("ArrowLeft");
    expect(await activeTab(s)).toBe("scheduler");
    await s.page.keyboard.press("Home");
    expect(await activeTab(s)).toBe("general");
    // Tab walks from the tab row into the fields and on to the buttons, and wraps.
    const seen: string[] = [];
    for (let i = 0; i < 20; i++) {
      await s.page.keyboard.press("Tab");
      seen.push(await s.page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("data-action") || document.activeElement?.getAttribute("data-key") || document.activeElement?.tagName || ""));
    }
    expect(seen.slice(0, 3)).toEqual(["opt-language", "opt-dir", "BUTTON"]);
    expect(seen).toContain("autoUpdate");
    expect(seen).toContain("check");
    expect(seen).toContain("save");
    expect(seen[seen.indexOf("save") + 1]).toBe("opt-tab-general");
    expect(await s.calls("set_settings")).toEqual([]);
  });

  it("previews Arabic right to left, and Cancel, Escape and the backdrop each undo it", async () => {
    const s = await main();
    for (const close of ["cancel", "escape", "backdrop"]) {
      await s.page.click('[data-tb="options"]');
      await s.page.selectOption("#opt-language", "ar");
      await s.page.waitForFunction(() => document.documentElement.dir === "rtl");
      expect(await s.page.getAttribute("html", "lang")).toBe("ar");
      expect(await s.page.textContent('[data-tab="general"]')).not.toBe("General");
      if (close === "cancel") await s.page.click('[data-action="cancel"]');
      else if (close === "escape") await s.page.keyboard.press("Escape");
      else await s.page.mouse.click(5, 300);
      await s.page.waitForSelector(dialog, { state: "detached" });
      expect(await s.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["en", "ltr"]);
      expect(await s.page.textContent('[data-tb="add"]')).toContain("Add");
    }
    expect(await s.calls("set_settings")).toEqual([]);
  });

  it("undoes the previewed language when a capture takes the dialog's place", async () => {
    const s = await main();
    await s.page.click('[data-tb="options"]');
    await s.page.selectOption("#opt-language", "ar");
    await s.page.waitForFunction(() => document.documentElement.dir === "rtl");
    await s.emit("capture", {
      capture: { url: "https://files.example/a.zip", cookies: null, filename: null, forced: false, kind: null, mime: null, referrer: null, size: null, title: null, userAgent: null },
      headers: [],
    });
    await s.page.waitForSelector("#opt-language", { state: "detached" });
    await s.page.waitForFunction(() => document.documentElement.lang === "en");
    expect(await s.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["en", "ltr"]);
    expect(await s.page.textContent('[data-tb="add"]')).toContain("Add");
    expect(await s.calls("set_settings")).toEqual([]);
  });

  it("keeps typed values across tabs and against a settings event, sends the whole record and closes", async () => {
    const s = await main();
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-key="soundOnComplete"]');
    await s.page.click('[data-tab="connection"]');
    await s.page.fill("#opt-speed", "250");
    await s.page.fill("#opt-parallel", "12");
    await s.page.selectOption("#opt-connections", "16");
    await s.page.click('[data-tab="scheduler"]');
    await s.page.click('[data-key="schedEnabled"]');
    await s.page.fill('#opt-start', "7");
    await s.page.fill('[data-part="minutes"] >> nth=0', "5");
    await s.page.click('[data-day="6"]');
    // The core's event while the dialog is open changes the store, not the working copy.
    await s.emit("settings", { ...FULL, speedLimitKbps: 9999, maxParallel: 7 });
    await s.page.click('[data-tab="general"]');
    expect(await s.page.isChecked('[data-key="soundOnComplete"]')).toBe(true);
    await s.page.click('[data-tab="connection"]');
    expect(await s.page.inputValue("#opt-speed")).toBe("250");
    expect(await s.page.inputValue("#opt-parallel")).toBe("12");
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    const [record] = await saved(s);
    expect(JSON.stringify(record)).toBe(
      JSON.stringify({
        ...FULL,
        connections: 16,
        maxParallel: 12,
        speedLimitKbps: 250,
        soundOnComplete: true,
        scheduler: { ...FULL.scheduler, enabled: true, start: "07:05", days: [true, true, true, true, true, false, true] },
      }),
    );
  });

  // Native number and time inputs show Latin digits only: the fields show the language's,
  // take either set, step with the arrows and store plain numbers.
  it.each([
    ["en", (t: string) => t],
    ["ar", (t: string) => t.replace(/[0-9]/g, (d) => "٠١٢٣٤٥٦٧٨٩"[Number(d)])],
  ] as const)("%s: the number and time fields in the language's digits, typed in either set", async (language, digits) => {
    const s = await main({}, { ...FULL, language, scheduler: { ...FULL.scheduler, enabled: true } });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="connection"]');
    expect(await s.page.inputValue("#opt-parallel")).toBe(digits("3"));
    expect(await s.page.inputValue("#opt-speed")).toBe(digits("500"));
    expect(await s.page.$$eval("#opt-connections option", (o) => o.map((e) => e.textContent))).toEqual(
      ["1", "2", "4", "6", "8", "12", "16", "24", "32"].map(digits),
    );
    expect(await s.page.getAttribute("#opt-parallel", "inputmode")).toBe("numeric");
    await s.page.fill("#opt-parallel", digits("12"));
    await s.page.fill("#opt-speed", "320");
    await s.page.press("#opt-speed", "ArrowUp");
    expect(await s.page.inputValue("#opt-speed")).toBe(digits("350"));
    await s.page.press("#opt-parallel", "ArrowUp");
    await s.page.press("#opt-parallel", "ArrowUp");
    expect(await s.page.inputValue("#opt-parallel")).toBe(digits("14"));
    await s.page.click('[data-tab="proxy"]');
    await s.page.check('input[value="manual"]');
    await s.page.fill("#proxy-port", digits("8080"));
    await s.page.click('[data-tab="scheduler"]');
    const [hours, minutes] = ['[data-part="hours"] >> nth=0', '[data-part="minutes"] >> nth=0'];
    expect([await s.page.inputValue(hours), await s.page.inputValue(minutes)]).toEqual([digits("02"), digits("00")]);
    // Leaving a field writes it out in two of the language's digits.
    await s.page.fill(hours, digits("7"));
    await s.page.fill(minutes, "5");
    expect([await s.page.inputValue(hours), await s.page.inputValue(minutes)]).toEqual([digits("07"), "5"]);
    await s.page.press(minutes, "ArrowUp");
    expect(await s.page.inputValue(minutes)).toBe(digits("06"));
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    const [record] = await saved(s);
    expect([record.maxParallel, record.speedLimitKbps, (record.proxy as { port: unknown }).port, (record.scheduler as { start: unknown }).start]).toEqual([
      14, 350, 8080, "07:06",
    ]);
  });

  // What a field does not take is marked there with a short message, in the language and
  // its digits, and Save sends nothing until it is put right.
  it.each([
    ["en", (t: string) => t, { parallel: "Enter a whole number from 1 to 20", speed: "Enter a whole number from 0 to 4,294,967,295", hours: "Enter a whole number from 00 to 23", minutes: "Enter a whole number from 00 to 59" }],
    ["ar", (t: string) => t.replace(/[0-9]/g, (d) => "٠١٢٣٤٥٦٧٨٩"[Number(d)]), { parallel: "أدخل عددًا صحيحًا من ١ إلى ٢٠", speed: "أدخل عددًا صحيحًا من ٠ إلى ٤٬٢٩٤٬٩٦٧٬٢٩٥", hours: "أدخل عددًا صحيحًا من ٠٠ إلى ٢٣", minutes: "أدخل عددًا صحيحًا من ٠٠ إلى ٥٩" }],
  ] as const)("%s: refuses letters, exponents and values out of range in either digit set", async (language, digits, messages) => {
    const s = await main({}, { ...FULL, language, scheduler: { ...FULL.scheduler, enabled: true } });
    await s.page.click('[data-tb="options"]');
    const problem = (field: string) =>
      s.page.$eval(field, (el) => {
        const id = el.getAttribute("aria-describedby");
        return { invalid: el.getAttribute("aria-invalid"), text: id ? document.getElementById(id)?.textContent ?? "" : null };
      });
    const refused = async (field: string, tab: string) => {
      await s.page.click('[data-tab="general"]');
      await s.page.click('[data-action="save"]');
      // Save shows the field, on its tab, with the focus in it.
      await s.page.waitForSelector(`[data-panel="${tab}"]`);
      expect(await s.page.evaluate((f) => document.activeElement === document.querySelector(f), field), field).toBe(true);
      expect(await s.page.isVisible(dialog)).toBe(true);
      expect(await saved(s)).toEqual([]);
    };
    const CASES: [string, string, string, string][] = [
      ["#opt-parallel", "connection", "abc", messages.parallel],
      ["#opt-parallel", "connection", "1e3", messages.parallel],
      ["#opt-parallel", "connection", digits("1e3"), messages.parallel],
      ["#opt-parallel", "connection", "99", messages.parallel],
      ["#opt-parallel", "connection", digits("0"), messages.parallel],
      ["#opt-parallel", "connection", digits("2.5"), messages.parallel],
      ["#opt-parallel", "connection", "", messages.parallel],
      ["#opt-speed", "connection", "-50", messages.speed],
      ["#opt-speed", "connection", digits("5000000000"), messages.speed],
    ];
    for (const [field, tab, typed, message] of CASES) {
      await s.page.click(`[data-tab="${tab}"]`);
      const before = await s.page.inputValue(field);
      await s.page.fill(field, typed);
      expect(await problem(field), `${field} ${typed}`).toEqual({ invalid: "true", text: message });
      await refused(field, tab);
      // What was typed stays to be put right, across tabs too.
      expect(await s.page.inputValue(field)).toBe(typed);
      await s.page.fill(field, before);
      expect(await problem(field)).toEqual({ invalid: null, text: null });
    }
    // The arrows step from what is typed into the range.
    await s.page.click('[data-tab="connection"]');
    await s.page.fill("#opt-parallel", digits("99"));
    await s.page.press("#opt-parallel", "ArrowDown");
    expect(await s.page.inputValue("#opt-parallel")).toBe(digits("20"));
    expect(await problem("#opt-parallel")).toEqual({ invalid: null, text: null });

    const hours = '[data-part="hours"] >> nth=0';
    const minutes = '[data-part="minutes"] >> nth=0';
    for (const [part, typed, message] of [[hours, "25", messages.hours], [minutes, digits("75"), messages.minutes], [hours, "x", messages.hours]] as const) {
      await s.page.click('[data-tab="scheduler"]');
      await s.page.fill(part, typed);
      await s.page.press(part, "Tab");
      expect(await s.page.inputValue(part), "left as typed").toBe(typed);
      expect(await problem(part)).toEqual({ invalid: "true", text: message });
      await refused("#opt-start", "scheduler");
      // Shown again in the language's digits.
      expect(await s.page.inputValue(part)).toBe(digits(typed));
      await s.page.fill(part, digits("02"));
      await s.page.fill(minutes, digits("00"));
    }
    await s.page.fill(hours, digits("7"));
    await s.page.fill(minutes, "30");
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    const [record] = await saved(s);
    expect([record.maxParallel, record.speedLimitKbps, (record.scheduler as { start: unknown }).start]).toEqual([20, 500, "07:30"]);
  });

  it("a failed save keeps the dialog, its values and the core's text", async () => {
    const s = await main({ failures: { set_settings: "The settings file could not be written: disk full" } });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="connection"]');
    await s.page.fill("#opt-parallel", "4");
    await s.page.keyboard.press("Enter");
    await s.page.waitForSelector(`${dialog} .error`);
    expect(await s.page.textContent(`${dialog} .error`)).toBe("The settings file could not be written: disk full");
    expect(await s.page.inputValue("#opt-parallel")).toBe("4");
    expect(await s.page.isEnabled('[data-action="save"]')).toBe(true);
    expect((await saved(s)).map((r) => r.maxParallel)).toEqual([4]);
  });

  it("scan off greys three fields and keeps their values; the reset links put the default lists", async () => {
    const s = await main();
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="security"]');
    const fields = ["#opt-scan-types", "#opt-av", "#opt-av-args"];
    for (const f of fields) expect(await s.page.isEnabled(f)).toBe(true);
    expect(await s.page.getAttribute("#opt-av", "placeholder")).toBe("ClamAV");
    await s.page.click('[data-key="scan"]');
    for (const f of fields) expect(await s.page.isDisabled(f)).toBe(true);
    expect(await s.page.inputValue("#opt-av")).toBe("/usr/bin/clamscan");
    await s.page.click('[data-key="scan"]');
    await s.page.click('[data-action="reset-scan"]');
    expect((await s.page.inputValue("#opt-scan-types")).split(" ")).toHaveLength(28);
    await s.page.click('[data-key="scan"]');
    await s.page.click('[data-tab="capture"]');
    await s.page.click('[data-action="reset-capture"]');
    const capture = await s.page.inputValue("#opt-capture-types");
    expect(capture.split(" ")).toHaveLength(48);
    expect(capture.startsWith("3gp 7z aac")).toBe(true);
    expect(await s.calls("set_settings")).toEqual([]);
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    const [record] = await saved(s);
    expect(record.captureExtensions).toBe(capture);
    expect(record.antivirus).toEqual({ ...FULL.antivirus, scan: false, extensions: (record.antivirus as { extensions: string }).extensions });
    expect((record.antivirus as { extensions: string }).extensions.split(" ")).toHaveLength(28);
  });

  it("the update check's three outcomes", async () => {
    const s = await main({ replies: { "plugin:app|version": "0.3.3", check_update: { available: { notes: "Faster starts.", version: "0.4.0" }, current: "0.3.3" } } });
    await s.page.click('[data-tb="options"]');
    await s.page.waitForFunction(() => document.querySelector(".version")?.textContent === "Ondrix 0.3.3");
    const result = () => s.page.textContent(".check-result");
    await s.page.click('[data-action="check"]');
    await s.page.waitForSelector(".check-result");
    expect(await result()).toBe("Version 0.4.0 is available.");
    await s.page.evaluate(() => ((window as unknown as { __fake: { replies: Record<string, unknown> } }).__fake.replies.check_update = { available: null, current: "0.3.3" }));
    await s.page.click('[data-action="check"]');
    await s.page.waitForFunction(() => document.querySelector(".check-result")?.textContent === "Ondrix is up to date.");
    await s.page.evaluate(() => ((window as unknown as { __fake: { failures: Record<string, string> } }).__fake.failures.check_update = "update check: connection refused"));
    await s.page.click('[data-action="check"]');
    await s.page.waitForFunction(() => document.querySelector(".check-result")?.textContent === "update check: connection refused");
    expect((await s.calls("check_update")).length).toBe(3);
  });
});

describe("proxy tab", () => {
  it("disables Test for a manual proxy without a host and sends what is typed, unsaved password included", async () => {
    const s = await main({ replies: { "plugin:app|version": "0.3.3", test_proxy: "Through the proxy: HTTP 204" } }, {
      ...FULL,
      proxy: { mode: "system", kind: "http", host: "", port: 0, user: "", passwordEnc: "a1b2", bypass: "" },
    });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="proxy"]');
    expect(await s.page.isEnabled('[data-action="test-proxy"]')).toBe(true);
    await s.page.check('input[value="manual"]');
    expect(await s.page.isDisabled('[data-action="test-proxy"]')).toBe(true);
    expect(await s.page.getAttribute("#proxy-password", "placeholder")).toBe("•••••• (saved)");
    await s.page.fill("#proxy-host", "127.0.0.1");
    await s.page.fill("#proxy-port", "3128");
    await s.page.fill("#proxy-password", "typed secret");
    await s.page.click('[data-action="test-proxy"]');
    await s.page.waitForSelector(".result");
    expect(await s.page.textContent(".result")).toBe("Through the proxy: HTTP 204");
    const ok = await s.page.$eval(".result", (e) => getComputedStyle(e).color);
    expect(ok).toBe("rgb(15, 123, 15)");
    const [test] = await s.calls("test_proxy");
    expect(test.args.proxy).toEqual({ mode: "manual", kind: "http", host: "127.0.0.1", port: 3128, user: "", passwordEnc: "a1b2", bypass: "", password: "typed secret" });
    expect(await s.calls("set_settings")).toEqual([]);

    await s.page.evaluate(() => ((window as unknown as { __fake: { failures: Record<string, string> } }).__fake.failures.test_proxy = "proxy: connection refused"));
    await s.page.click('[data-action="test-proxy"]');
    await s.page.waitForFunction(() => document.querySelector(".result")?.textContent === "proxy: connection refused");
    expect(await s.page.$eval(".result", (e) => getComputedStyle(e).color)).toBe("rgb(196, 43, 28)");
    // The typed password survives a tab switch and goes out with Save.
    await s.page.click('[data-tab="general"]');
    await s.page.click('[data-tab="proxy"]');
    expect(await s.page.inputValue("#proxy-password")).toBe("typed secret");
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    const [record] = await saved(s);
    expect((record.proxy as Record<string, unknown>).password).toBe("typed secret");
  });

  it("clearing the saved password sends an empty one; leaving it alone sends none", async () => {
    const settings = { ...FULL, proxy: { mode: "manual", kind: "socks5", host: "p.lan", port: 1080, user: "me", passwordEnc: "a1b2", bypass: "" } };
    const s = await main({}, settings);
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="proxy"]');
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="proxy"]');
    await s.page.click('[data-action="clear-password"]');
    expect(await s.page.$('[data-action="clear-password"]')).toBeNull();
    expect(await s.page.getAttribute("#proxy-password", "placeholder")).toBe("");
    await s.page.click('[data-action="save"]');
    await s.page.waitForSelector(dialog, { state: "detached" });
    const [kept, cleared] = (await saved(s)).map((r) => r.proxy as Record<string, unknown>);
    expect("password" in kept).toBe(false);
    expect(kept.passwordEnc).toBe("a1b2");
    expect(cleared.password).toBe("");
  });
});

describe("browser tab", () => {
  it("looks for browsers, installs, shows the manual steps with that browser's name and copies the folder", async () => {
    const s = await main({
      replies: {
        "plugin:app|version": "0.3.3",
        extension_info: {
          browsers: [
            { id: "chrome", name: "Google Chrome" },
            { id: "chromium", name: "Chromium" },
          ],
          seen: null,
          folder: "/home/user/.local/share/ondrix/extension",
        },
      },
    });
    // The first answer is held back so that the searching line shows.
    await s.page.evaluate(() => {
      const w = window as unknown as { webkit: { messageHandlers: { ondrix: { postMessage: (m: { cmd: string }) => Promise<unknown> } } }; __release: () => void };
      const real = w.webkit.messageHandlers.ondrix.postMessage;
      let held: Promise<void> | null = new Promise((ok) => (w.__release = ok));
      w.webkit.messageHandlers.ondrix.postMessage = async (m) => {
        if (m.cmd === "extension_info" && held) {
          const h = held;
          held = null;
          await h;
        }
        return real(m);
      };
    });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="browser"]');
    await s.page.waitForSelector('[data-state="searching"]');
    await s.page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await s.page.waitForSelector("[data-browser]");
    expect(await s.page.$$eval("[data-browser]", (b) => b.map((x) => x.textContent))).toEqual(["Install in Google Chrome", "Install in Chromium"]);
    expect(await s.page.isVisible('[data-state="not-seen"]')).toBe(true);
    await s.page.evaluate(() => ((window as unknown as { __fake: { replies: Record<string, unknown> } }).__fake.replies.install_extension = { mode: "store" }));
    await s.page.click('[data-browser="chrome"]');
    await s.page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "install_extension"));
    expect(await s.page.$('[data-state="manual"]')).toBeNull();
    await s.page.evaluate(() => ((window as unknown as { __fake: { replies: Record<string, unknown> } }).__fake.replies.install_extension = { mode: "manual" }));
    await s.page.click('[data-browser="chromium"]');
    await s.page.waitForSelector('[data-state="manual"]');
    expect(await s.page.textContent('[data-state="manual"] b')).toBe("Chromium was opened on the extension's page.");
    expect(await s.page.getAttribute('[data-state="manual"] code', "title")).toBe("/home/user/.local/share/ondrix/extension");
    expect((await s.calls("install_extension")).map((c) => c.args)).toEqual([{ browser: "chrome" }, { browser: "chromium" }]);
    await s.page.click('[data-action="copy"]');
    await s.page.waitForFunction(() => document.querySelector('[data-action="copy"]')?.textContent === "Copied");
    const copiedAt = Date.now();
    await s.page.waitForFunction(() => document.querySelector('[data-action="copy"]')?.textContent === "Copy", undefined, { timeout: 5000 });
    expect(Date.now() - copiedAt).toBeGreaterThan(1000);
    expect((await s.calls("copy_text")).map((c) => c.args)).toEqual([{ text: "/home/user/.local/share/ondrix/extension" }]);
    // Back to a store install: the steps go away.
    await s.page.evaluate(() => ((window as unknown as { __fake: { replies: Record<string, unknown> } }).__fake.replies.install_extension = { mode: "store" }));
    await s.page.click('[data-browser="chrome"]');
    await s.page.waitForSelector('[data-state="manual"]', { state: "detached" });
  });

  it("shows when the extension was seen, no browser in the error colour, and a failed look-up's text", async () => {
    const seen = Math.floor(Date.now() / 1000) - 40;
    const s = await main({ replies: { extension_info: { browsers: [], seen, folder: "/x" } } });
    await s.page.click('[data-tb="options"]');
    await s.page.click('[data-tab="browser"]');
    await s.page.waitForSelector('[data-state="connected"]');
    expect(await s.page.textContent('[data-state="connected"]')).toContain("Extension connected (last seen 1 min. ago).");
    expect(await s.page.$eval(".failed", (e) => getComputedStyle(e).color)).toBe("rgb(196, 43, 28)");
    expect(await s.page.textContent(".failed")).toBe("No supported browser was found on PATH (Chrome, Edge, Brave or Opera).");
    await s.page.evaluate(() => ((window as unknown as { __fake: { failures: Record<string, string> } }).__fake.failures.extension_info = "extension state unavailable"));
    await s.page.click('[data-tab="proxy"]');
    await s.page.click('[data-tab="browser"]');
    await s.page.waitForSelector('[role="alert"]');
    expect(await s.page.textContent('[role="alert"]')).toBe("extension state unavailable");
    expect(await s.page.$('[data-state="searching"]')).toBeNull();
  });
});
