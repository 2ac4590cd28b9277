import { afterEach, describe, expect, it } from "vitest";
import { CATALOGUES, CODES, formatNumber, isRtl, language, LANGUAGES, latinDigits, localDigits, pickLanguage, readNumber, readWhole, tr, wholeProblem } from "./i18n.svelte";

afterEach(() => {
  language.code = "fr";
});

describe("pickLanguage", () => {
  it.each([
    ["de", ["en-US"], "de"],
    ["auto", ["pt-PT", "de"], "pt-BR"],
    ["auto", ["zh-TW"], "zh-CN"],
    ["auto", ["he"], "en"],
    ["auto", ["ar"], "ar"],
    ["auto", ["gd", "de"], "de"],
    ["auto", ["de-AT"], "de"],
    ["auto", ["pt-pt"], "pt-BR"], // a web view may lowercase its tags
    ["auto", ["zh-cn"], "zh-CN"],
    ["auto", ["pt_PT"], "pt-BR"],
    ["xx", ["ja"], "ja"], // a code without a catalogue behaves like auto
    ["", ["ko"], "ko"],
    [null, ["vi"], "vi"],
    ["auto", [], "en"],
    ["pt-BR", ["de"], "pt-BR"],
  ] as const)("setting %s with %j gives %s", (setting, preferred, expected) => {
    expect(pickLanguage(setting, preferred)).toBe(expected);
  });

  it("falls back to fr when no en catalogue exists", () => {
    expect(pickLanguage("auto", ["he"], ["fr", "de"])).toBe("fr");
  });

  it("turns the right-to-left languages", () => {
    expect(["ar", "fa", "ur", "he", "en", "fr"].map(isRtl)).toEqual([true, true, true, true, false, false]);
  });

  it("lists the 24 languages by their own names", () => {
    expect(CODES).toHaveLength(24);
    const names = LANGUAGES.map((l) => l.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b)));
    expect(LANGUAGES.find((l) => l.code === "ja")?.name).toBe("日本語");
  });
});

describe("tr", () => {
  it.each([
    ["fr", 0, "0 téléchargement"],
    ["fr", 1, "1 téléchargement"],
    ["fr", 2, "2 téléchargements"],
    ["en", 0, "0 downloads"],
    ["en", 1, "1 download"],
    ["en", 1000, "1,000 downloads"],
  ] as const)("status.count in %s with n = %d", (code, n, expected) => {
    language.code = code;
    expect(tr("status.count", { n })).toBe(expected);
  });

  it("picks the plural forms of Polish, Arabic and Japanese", () => {
    const forms = (code: string, key: string) => CATALOGUES[code][key] as Record<string, string>;
    language.code = "pl";
    expect(tr("status.count", { n: 2 })).toBe(forms("pl", "status.count").few.replace("{n}", "2"));
    expect(tr("status.count", { n: 5 })).toBe(forms("pl", "status.count").many.replace("{n}", "5"));
    expect(tr("status.count", { n: 1 })).toBe(forms("pl", "status.count").one.replace("{n}", "1"));
    language.code = "ar";
    const ar = forms("ar", "status.count");
    const arNumber = (n: number) => new Intl.NumberFormat("ar-u-nu-arab").format(n);
    expect(tr("status.count", { n: 2 })).toBe(ar.two.replace("{n}", arNumber(2)));
    expect(tr("status.count", { n: 3 })).toBe(ar.few.replace("{n}", arNumber(3)));
    expect(tr("status.count", { n: 11 })).toBe(ar.many.replace("{n}", arNumber(11)));
    expect(tr("status.count", { n: 100 })).toBe(ar.other.replace("{n}", arNumber(100)));
    language.code = "ja";
    const ja = forms("ja", "status.count");
    expect(tr("status.count", { n: 1 })).toBe(ja.other.replace("{n}", "1"));
  });

  it("fills placeholders only when parameters are given", () => {
    language.code = "en";
    expect(tr("basket.pattern")).toContain("{n}");
    expect(tr("status.limit", { v: 1000 })).toBe("Limit: 1,000 KB/s");
    expect(tr("status.limit", { v: "1000" })).toBe("Limit: 1000 KB/s");
    // A missing or null parameter leaves its placeholder as it stands.
    expect(tr("pw.ofSize", { done: "1 B", total: null })).toBe("1 B of {total}");
    // Without n a plural entry counts 0.
    expect(tr("status.count")).toBe("{n} downloads");
  });

  it("falls back to French, then to the key", () => {
    language.code = "de";
    const saved = CATALOGUES.de["tb.add"];
    delete CATALOGUES.de["tb.add"];
    try {
      expect(tr("tb.add")).toBe("Ajouter");
    } finally {
      CATALOGUES.de["tb.add"] = saved;
    }
    expect(tr("no.such.key")).toBe("no.such.key");
    language.code = "xx";
    expect(tr("tb.add")).toBe("Ajouter");
  });
});

describe("digits", () => {
  // Arabic, Persian and Bengali write the core's digits whatever ICU's data says; the fields
  // read those and Latin ones back to the same numbers.
  it.each([
    ["en", "0123456789", "12.5", ["-5", -5]],
    ["de", "0123456789", "12,5", ["3128,4", 3128.4]],
    ["ar", "٠١٢٣٤٥٦٧٨٩", "١٢٫٥", ["-٥", -5]],
    ["fa", "۰۱۲۳۴۵۶۷۸۹", "۱۲٫۵", ["۳۱۲۸٫۴", 3128.4]],
    ["bn", "০১২৩৪৫৬৭৮৯", "১২.৫", ["৬৫৫৩৫", 65535]],
  ] as const)("%s: shows %s and reads them and Latin ones", (code, digits, twelveHalf, [typed, read]) => {
    language.code = code;
    expect(localDigits("0123456789")).toBe(digits);
    expect(formatNumber(12.5)).toBe(twelveHalf);
    expect(latinDigits(`${digits}:12`)).toBe("0123456789:12");
    expect(readNumber(typed)).toBe(read);
    expect(readNumber(` ${twelveHalf} `)).toBe(12.5);
    expect(readNumber("12.5")).toBe(12.5);
    expect(readNumber(localDigits("300"))).toBe(300);
    expect(readNumber(formatNumber(-7))).toBe(-7);
    for (const bad of ["", "  ", "abc", "1-2", "0x10", "1,2,3", "٥x"]) expect(readNumber(bad)).toBeNull();
  });
});

describe("readWhole and wholeProblem", () => {
  it.each(["en", "ar", "fa", "hi"])("%s: a whole number in either digit set, nothing else", (code) => {
    language.code = code;
    for (const [typed, n] of [["12", 12], [localDigits("12"), 12], [` ${localDigits("7")} `, 7], [formatNumber(-3), -3], ["+4", 4]] as const) {
      expect(readWhole(typed), typed).toBe(n);
    }
    for (const bad of ["", "abc", "1e3", localDigits("1e3"), "2.5", formatNumber(2.5), "0x10", "1 000 000 000 000 000 000", "--1"]) {
      expect(readWhole(bad), bad).toBeNull();
    }
    expect(wholeProblem(localDigits("20"), 1, 20)).toBeNull();
    const range = tr("field.range", { min: 1, max: 20 });
    for (const bad of ["0", localDigits("21"), "abc", "1e1", ""]) expect(wholeProblem(bad, 1, 20), bad).toBe(range);
    expect(wholeProblem("-1", 0)).toBe(tr("field.atLeast", { min: 0 }));
    expect(wholeProblem("x")).toBe(tr("field.whole"));
  });
});
