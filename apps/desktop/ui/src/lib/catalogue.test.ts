// The catalogues against each other and against the texts the screens ask for.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { CATEGORIES } from "./categories";
import { COLUMNS } from "./downloads";
import { CATALOGUES, numberLocale, type Entry } from "./i18n.svelte";

const TABS = ["general", "connection", "proxy", "capture", "security", "browser", "scheduler"];

const PLURAL_KEYS = [
  "status.count",
  "status.active",
  "status.selected",
  "app.removeMany",
  "app.removeFinished",
  "pw.activeConns",
  "pl.videos",
  "grab.pagesExplored",
  "grab.filesSaved",
  "grab.filesFound",
  "grab.pages",
  "grab.assets",
  "grab.failed",
  "basket.sent",
  "upd.active",
  "confirm.deleteFile",
  "confirm.delete",
];

// The plural categories that a count (a whole number) reaches by the language's CLDR rule,
// and "other", which the lookup falls back to: exactly the forms a plural entry carries.
const COUNTS = Array.from({ length: 100_001 }, (_, n) => n);
const FORMS = new Map<string, string[]>();
function formsOf(code: string): string[] {
  if (!FORMS.has(code)) {
    const rule = new Intl.PluralRules(code);
    FORMS.set(code, [...new Set([...COUNTS.map((n) => rule.select(n)), "other"])]);
  }
  return FORMS.get(code)!;
}

// The text a count gets, chosen as the page's lookup chooses it.
function counted(code: string, key: string, n: number): string {
  const entry = CATALOGUES[code][key] as Record<string, string>;
  const form = entry[new Intl.PluralRules(code).select(n)] ?? entry.other;
  return form.replace("{n}", String(n));
}

// What the desktops call their trash, in each language: the basket of collected links
// must not be named so, least of all next to a Delete button.
const TRASH: Record<string, RegExp> = {
  ar: /^السلة$|المحذوفات|المهملات/, bn: /রিসাইকেল|ট্র্যাশ|আবর্জনা/, de: /Papierkorb|Müll/i, en: /trash|recycle|bin/i,
  es: /papelera/i, fa: /سطل|زباله|بازیافت/, fi: /roskakori/i, fr: /corbeille/i, ha: /shara/i, hi: /रीसायकल|कचरा|ट्रैश/,
  id: /sampah/i, it: /cestino/i, ja: /ごみ箱|ゴミ箱/, ko: /휴지통/, pl: /^kosz$/i, "pt-BR": /lixeira|lixo/i,
  ru: /корзин/i, sw: /pipa|taka/i, tr: /çöp|geri dönüşüm/i, uk: /кошик|смітник/i, ur: /ری سائیکل|کوڑا/,
  vi: /thùng rác/i, wo: /mbalit/i, "zh-CN": /回收站|废纸篓|垃圾/,
};

// A text may equal the English one only when every word of it stays the same in many
// languages: the product, formats, units and a few international words.
const SAME_WORDS = new Set(
  (
    "Ondrix HLS MP4 CSS JS URL B KB MB GB TB Mbps s min h seg # " +
    "Proxy Port Host Info Status Type Session Browser Video Images Documents Options Pause Capture Arguments Audio page pages General Error No Password download downloads"
  ).split(" "),
);
const mayStayEnglish = (text: string) =>
  text
    .replace(/\{\w+\}/g, " ")
    .replace(/https?:\/\/\S+|\S+\.(com|zip)\S*/g, " ")
    .split(/[^\p{L}\p{N}#]+/u)
    .filter(Boolean)
    .every((w) => SAME_WORDS.has(w) || /^\d+p?$/.test(w));

const placeholders = (entry: Entry) => {
  const texts = typeof entry === "string" ? [entry] : Object.values(entry);
  return [...new Set(texts.flatMap((t) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1])))].sort();
};

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(svelte|ts)$/.test(name) && !name.endsWith(".test.ts") ? [path] : [];
  });
}

function usedKeys(): Set<string> {
  const keys = new Set<string>();
  for (const file of sourceFiles(join(__dirname, ".."))) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/\btr\(\s*"([a-zA-Z]+\.[\w.]+)"/g)) keys.add(m[1]);
  }
  for (const c of CATEGORIES) keys.add(`cat.${c.id}`);
  for (const c of COLUMNS) keys.add(`list.col.${c}`);
  for (const t of TABS) keys.add(`opt.tab.${t}`);
  return keys;
}

const reference = CATALOGUES.fr;
const codes = Object.keys(CATALOGUES).sort();

describe("catalogues", () => {
  it("are the 24 languages", () => {
    expect(codes).toEqual([
      "ar", "bn", "de", "en", "es", "fa", "fi", "fr", "ha", "hi", "id", "it",
      "ja", "ko", "pl", "pt-BR", "ru", "sw", "tr", "uk", "ur", "vi", "wo", "zh-CN",
    ]);
  });

  it("hold 285 keys, among them every key the screens use", () => {
    expect(Object.keys(reference)).toHaveLength(285);
    const missing = [...usedKeys()].filter((k) => !(k in reference));
    expect(missing).toEqual([]);
    expect([...usedKeys()].length).toBeGreaterThan(100);
  });

  it.each(codes)("%s has exactly the reference keys with their placeholders", (code) => {
    const catalogue = CATALOGUES[code];
    expect(Object.keys(catalogue).sort()).toEqual(Object.keys(reference).sort());
    for (const key of Object.keys(reference)) {
      expect([key, placeholders(catalogue[key])]).toEqual([key, placeholders(reference[key])]);
    }
  });

  it.each(codes)("%s gives the plural keys its plural forms and nothing else", (code) => {
    const catalogue = CATALOGUES[code];
    for (const [key, entry] of Object.entries(catalogue)) {
      if (PLURAL_KEYS.includes(key)) {
        expect([key, Object.keys(entry as object).sort()]).toEqual([key, [...formsOf(code)].sort()]);
      } else {
        expect([key, typeof entry]).toEqual([key, "string"]);
      }
    }
  });

  it.each([
    ["ru", "status.active", [[0, "0 активных"], [1, "1 активная"], [3, "3 активные"], [8, "8 активных"], [21, "21 активная"], [112, "112 активных"]]],
    ["ru", "status.count", [[0, "0 загрузок"], [2, "2 загрузки"], [5, "5 загрузок"], [22, "22 загрузки"]]],
    ["ru", "pw.activeConns", [[0, "0 активных"], [1, "1 активное"], [4, "4 активных"], [8, "8 активных"]]],
    ["uk", "status.active", [[0, "0 активних"], [1, "1 активне"], [3, "3 активні"], [8, "8 активних"]]],
    ["pl", "status.active", [[0, "0 aktywnych"], [1, "1 aktywne"], [3, "3 aktywne"], [8, "8 aktywnych"], [22, "22 aktywne"]]],
    ["pl", "status.count", [[1, "1 pobieranie"], [2, "2 pobierania"], [5, "5 pobierań"], [12, "12 pobierań"]]],
    ["ar", "status.count", [[0, "لا تنزيلات"], [2, "تنزيلان"], [3, "3 تنزيلات"], [11, "11 تنزيلًا"], [100, "100 تنزيل"]]],
  ] as [string, string, [number, string][]][])("%s %s follows the plural rule", (code, key, cases) => {
    for (const [n, text] of cases) expect([n, counted(code, key, n)]).toEqual([n, text]);
  });

  it.each(codes)("%s does not name the basket as the desktop's trash", (code) => {
    const name = CATALOGUES[code]["tree.basket"] as string;
    expect([code, name, TRASH[code].test(name)]).toEqual([code, name, false]);
  });

  it.each(codes)("%s keeps five unit words and its own name", (code) => {
    const catalogue = CATALOGUES[code];
    expect((catalogue["unit.bytes"] as string).split(" ")).toHaveLength(5);
    expect(typeof catalogue["lang.name"]).toBe("string");
  });

  it.each(codes.filter((c) => c !== "en"))("%s is translated", (code) => {
    const catalogue = CATALOGUES[code];
    const english = CATALOGUES.en;
    const same = Object.keys(english).filter((key) => {
      if (JSON.stringify(catalogue[key]) !== JSON.stringify(english[key])) return false;
      const texts = typeof english[key] === "string" ? [english[key] as string] : Object.values(english[key]);
      return !texts.every(mayStayEnglish);
    });
    expect(same).toEqual([]);
  });

  it("the texts naming system facilities describe this desktop", () => {
    expect(CATALOGUES.en["proxy.noneNote"]).toBe(": direct connection, even if the desktop defines one");
    for (const code of codes) {
      const all = JSON.stringify(Object.values(CATALOGUES[code]));
      expect([code, /\bWindows\b|\bDefender\b/.test(all)]).toEqual([code, false]);
    }
  });

  it.each(codes)("%s names, when no browser is found, every browser the program looks for on PATH", (code) => {
    // The browser table of the program: {"id", "Name", {executables...}, ...}.
    const source = readFileSync(join(__dirname, "../../../browser/extension.cpp"), "utf8");
    const names = [...source.matchAll(/\{"\w+", "([^"]+)", \{"/g)].map((m) => m[1].split(" ").at(-1)!);
    expect(names).toEqual(["Chrome", "Edge", "Brave", "Opera"]);
    const text = CATALOGUES[code]["ext.noBrowser"] as string;
    expect([code, [...names, "PATH"].filter((w) => !text.includes(w))]).toEqual([code, []]);
  });
});

// A language that writes numbers in its own digits writes them so inside its sentences too
// ("0 = no limit", "about 25 MB"); digits inside Latin names (MP4, 360p) stay.
describe("digits inside the sentences", () => {
  const own = codes.filter((code) => new Intl.NumberFormat(numberLocale(code)).format(0) !== "0");
  it("are the language's own where it has them", () => {
    expect(own).toEqual(["ar", "bn", "fa"]);
    const latin: string[] = [];
    for (const code of own) {
      for (const [key, entry] of Object.entries(CATALOGUES[code])) {
        for (const text of typeof entry === "string" ? [entry] : Object.values(entry)) {
          if (/(?<![A-Za-z0-9])[0-9]+(?![A-Za-z0-9])/.test(text)) latin.push(`${code} ${key}: ${text}`);
        }
      }
    }
    expect(latin).toEqual([]);
  });
});
