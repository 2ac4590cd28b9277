// The catalogues against each other and against the texts the screens ask for.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { CATEGORIES } from "./categories";
import { COLUMNS } from "./downloads";
import { CATALOGUES, type Entry } from "./i18n.svelte";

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
];

const FORMS: Record<string, string[]> = {
  ar: ["one", "two", "few", "many", "other"],
  pl: ["one", "few", "many", "other"],
  ru: ["one", "few", "many", "other"],
  uk: ["one", "few", "many", "other"],
  id: ["other"],
  ja: ["other"],
  ko: ["other"],
  vi: ["other"],
  wo: ["other"],
  "zh-CN": ["other"],
};
const formsOf = (code: string) => FORMS[code] ?? ["one", "other"];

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

  it("hold 279 keys, among them every key the screens use", () => {
    expect(Object.keys(reference)).toHaveLength(279);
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
