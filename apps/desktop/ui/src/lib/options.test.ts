import { describe, expect, it } from "vitest";
import {
  agoText,
  canTestProxy,
  invalidField,
  settleUnused,
  savedRecord,
  stepPart,
  testedProxy,
  timeOf,
  timeParts,
  weekdayNames,
  workingCopy,
  type WorkingCopy,
} from "./options";
import type { Settings } from "./types";

const STORED = {
  downloadDir: "/data",
  categoryFolders: true,
  connections: 8,
  maxParallel: 3,
  speedLimitKbps: 0,
  soundOnComplete: false,
  language: "",
  setupDone: true,
  proxy: { mode: "manual", kind: "http", host: "p.lan", port: 3128, user: "u", passwordEnc: "00ff", bypass: "" },
  scheduler: { enabled: true, start: "02:00", stop: "", days: [true, true, true, true, true, false, false], shutdownWhenDone: false },
  antivirus: { markInternet: true, scan: true, extensions: "exe", command: "", args: "%f" },
} as unknown as Settings;

const copy = (over: (c: WorkingCopy) => void) => {
  const c = workingCopy(STORED);
  over(c);
  return c;
};

describe("working copy", () => {
  it("is a deep copy with the automatic language when the record has none", () => {
    const c = workingCopy(STORED);
    expect(c.language).toBe("auto");
    c.proxy.host = "changed";
    c.scheduler.days[6] = true;
    expect((STORED as unknown as WorkingCopy).proxy.host).toBe("p.lan");
    expect((STORED as unknown as WorkingCopy).scheduler.days[6]).toBe(false);
  });
});

describe("Save's corrections", () => {
  it.each([
    ["speedLimitKbps", -5, 0],
    ["speedLimitKbps", 12.6, 13],
    ["speedLimitKbps", "", 0],
    ["speedLimitKbps", null, 0],
    ["speedLimitKbps", 1e12, 4294967295],
    ["maxParallel", 0, 1],
    ["maxParallel", "", 1],
    ["maxParallel", -3, 1],
    ["maxParallel", 25, 25],
    ["maxParallel", 300, 255],
    ["maxParallel", 2.4, 2],
    ["connections", 0, 8],
    ["connections", "x", 8],
    ["connections", 16, 16],
  ] as const)("%s %j is saved as %j", (key, typed, saved) => {
    const out = savedRecord(copy((c) => ((c as Record<string, unknown>)[key] = typed)), undefined);
    expect((out as Record<string, unknown>)[key]).toBe(saved);
  });

  it.each([
    ["", 0],
    [null, 0],
    ["abc", 0],
    [8080.4, 8080],
    [70000, 65535],
    [-1, 0],
  ] as const)("proxy port %j is saved as %j", (typed, saved) => {
    expect(savedRecord(copy((c) => (c.proxy.port = typed)), undefined).proxy.port).toBe(saved);
  });

  it("sends the password only when it was typed or cleared", () => {
    const untouched = savedRecord(workingCopy(STORED), undefined);
    expect("password" in untouched.proxy).toBe(false);
    expect(untouched.proxy.passwordEnc).toBe("00ff");
    expect(savedRecord(workingCopy(STORED), "s3cret").proxy.password).toBe("s3cret");
    expect(savedRecord(workingCopy(STORED), "").proxy.password).toBe("");
  });

  it("keeps everything else as typed, the working copy untouched", () => {
    const c = copy((c) => {
      c.antivirus.scan = false;
      c.antivirus.command = "/opt/av";
      c.scheduler.stop = "";
      c.speedLimitKbps = -5;
    });
    const out = savedRecord(c, undefined);
    expect(out.antivirus).toEqual({ markInternet: true, scan: false, extensions: "exe", command: "/opt/av", args: "%f" });
    expect(out.scheduler.stop).toBe("");
    expect(c.speedLimitKbps).toBe(-5);
  });
});

describe("proxy test", () => {
  it("sends what is on screen with a rounded port and the typed password", () => {
    const p = workingCopy(STORED).proxy;
    p.port = "1080.6";
    expect(testedProxy(p, "typed")).toEqual({ ...p, port: 1081, password: "typed" });
    expect("password" in testedProxy(p, undefined)).toBe(false);
  });

  it.each([
    ["manual", "", false, false],
    ["manual", "   ", false, false],
    ["manual", "p.lan", false, true],
    ["manual", "p.lan", true, false],
    ["system", "", false, true],
    ["none", "", false, true],
  ] as const)("mode %s host %j testing %s: enabled %s", (mode, host, testing, enabled) => {
    expect(canTestProxy({ ...workingCopy(STORED).proxy, mode, host }, testing)).toBe(enabled);
  });
});

describe("how long ago", () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const seen = (secondsAgo: number) => now / 1000 - secondsAgo;
  it.each(["en", "fr", "de", "ar", "ja"])("%s: the engine's own relative texts", (locale) => {
    const f = new Intl.RelativeTimeFormat(locale, { numeric: "auto", style: "short" });
    expect(agoText(seen(20), now, locale)).toBe(f.format(0, "second"));
    expect(agoText(seen(40), now, locale)).toBe(f.format(-1, "minute"));
    expect(agoText(seen(90 * 60), now, locale)).toBe(f.format(-2, "hour"));
    expect(agoText(seen(59 * 60), now, locale)).toBe(f.format(-59, "minute"));
  });
  it("reads 'now' and '1 min. ago' in English", () => {
    expect(agoText(seen(20), now, "en")).toBe("now");
    expect(agoText(seen(40), now, "en")).toBe("1 min. ago");
  });
});

describe("time control", () => {
  it.each([
    ["7", "5", false, "07:05"],
    ["07", "05", false, "07:05"],
    ["23", "59", false, "23:59"],
    ["24", "00", false, null],
    ["12", "60", false, null],
    ["1", "", false, null],
    ["", "", false, null],
    ["", "", true, ""],
    ["a", "10", true, null],
  ] as const)("%j:%j (empty allowed %s) writes %j", (h, m, allowEmpty, out) => {
    expect(timeOf(h, m, allowEmpty)).toBe(out);
  });
  it("splits a stored time and steps its parts around the clock", () => {
    expect(timeParts("07:05")).toEqual(["07", "05"]);
    expect(timeParts("")).toEqual(["", ""]);
    expect(stepPart("23", 1, 24)).toBe("00");
    expect(stepPart("00", -1, 60)).toBe("59");
    expect(stepPart("", 1, 24)).toBe("00");
  });
});

describe("weekday names", () => {
  it("start on a Monday in the current language", () => {
    expect(weekdayNames("en")).toEqual(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
    expect(weekdayNames("fr")[0]).toBe("lun.");
  });
});

describe("invalidField and settleUnused", () => {
  const base = {
    maxParallel: 3, speedLimitKbps: 0, connections: 8,
    proxy: { mode: "manual", kind: "http", host: "p", port: 3128, user: "", passwordEnc: "", bypass: "" },
    scheduler: { enabled: true, start: "02:00", stop: "", days: [true, true, true, true, true, true, true], shutdownWhenDone: false },
  } as unknown as WorkingCopy;
  const copy = (over: Record<string, unknown>) => ({ ...JSON.parse(JSON.stringify(base)), ...over }) as WorkingCopy;

  it("names the first field in use that holds no storable value", () => {
    expect(invalidField(base)).toBeNull();
    expect(invalidField(copy({ maxParallel: "abc" }))).toEqual({ tab: "connection", id: "opt-parallel" });
    expect(invalidField(copy({ maxParallel: 21 }))).toEqual({ tab: "connection", id: "opt-parallel" });
    expect(invalidField(copy({ speedLimitKbps: -1 }))).toEqual({ tab: "connection", id: "opt-speed" });
    expect(invalidField(copy({ proxy: { ...base.proxy, port: "" } }))).toEqual({ tab: "proxy", id: "proxy-port" });
    expect(invalidField(copy({ scheduler: { ...base.scheduler, start: "25:00" } }))).toEqual({ tab: "scheduler", id: "opt-start" });
    expect(invalidField(copy({ scheduler: { ...base.scheduler, stop: "7:" } }))).toEqual({ tab: "scheduler", id: "opt-stop" });
    // Not in use: a system proxy's port, a scheduler that is off.
    expect(invalidField(copy({ proxy: { ...base.proxy, mode: "system", port: "x" } }))).toBeNull();
    expect(invalidField(copy({ scheduler: { ...base.scheduler, enabled: false, start: "25:00" } }))).toBeNull();
  });

  it("keeps the stored value of a field not in use that holds none", () => {
    const stored = base as unknown as Parameters<typeof settleUnused>[1];
    const out = settleUnused(copy({ proxy: { ...base.proxy, mode: "system", port: "x" }, scheduler: { ...base.scheduler, enabled: false, start: "25:00", stop: "1:" } }), stored);
    expect([out.proxy.port, out.scheduler.start, out.scheduler.stop]).toEqual([3128, "02:00", ""]);
  });
});
