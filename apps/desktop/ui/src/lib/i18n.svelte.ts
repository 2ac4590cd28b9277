// The interface language: the page's own catalogues, the language choice and the lookup.
// The current code is reactive, so every text drawn through tr() follows a change.

export type PluralForms = Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };
export type Entry = string | PluralForms;
export type Catalogue = Record<string, Entry>;

const files = import.meta.glob<Catalogue>("../../locales/*.json", { eager: true, import: "default" });

export const CATALOGUES: Record<string, Catalogue> = {};
for (const [path, catalogue] of Object.entries(files)) {
  CATALOGUES[path.slice(path.lastIndexOf("/") + 1, -".json".length)] = catalogue;
}

// Codes in alphabetical order: the order in which a primary subtag finds its catalogue.
export const CODES = Object.keys(CATALOGUES).sort();

export const RTL_LANGUAGES = ["ar", "fa", "ur", "he"];

export const LANGUAGES: { code: string; name: string }[] = CODES.map((code) => {
  const name = CATALOGUES[code]["lang.name"];
  return { code, name: typeof name === "string" ? name : code };
}).sort((a, b) => a.name.localeCompare(b.name));

const primary = (tag: string) => tag.split("-")[0];
const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

// Language tags compare without regard to case (a web view may hand "pt-pt").
function findCode(codes: readonly string[], tag: string): string | undefined {
  return codes.find((c) => same(c, tag));
}

export function pickLanguage(
  setting: string | null | undefined,
  preferred: readonly string[],
  codes: readonly string[] = CODES,
): string {
  const sorted = [...codes].sort();
  if (setting && setting !== "auto") {
    const exact = findCode(sorted, setting);
    if (exact) return exact;
  }
  for (const raw of preferred) {
    const tag = raw.replace(/_/g, "-");
    const exact = findCode(sorted, tag);
    if (exact) return exact;
    const byPrimary = findCode(sorted, primary(tag));
    if (byPrimary) return byPrimary;
    const sharing = sorted.find((c) => same(primary(c), primary(tag)));
    if (sharing) return sharing;
  }
  return findCode(sorted, "en") ?? "fr";
}

export function browserLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

export function isRtl(code: string): boolean {
  return RTL_LANGUAGES.includes(primary(code).toLowerCase());
}

export const language = $state({ code: "fr" });

function applyToDocument(code: string) {
  if (typeof document === "undefined") return;
  document.documentElement.lang = code;
  document.documentElement.dir = isRtl(code) ? "rtl" : "ltr";
}

export function setLanguage(setting: string | null | undefined): void {
  const code = pickLanguage(setting, browserLanguages());
  if (code === language.code) return;
  language.code = code;
  applyToDocument(code);
}

// The page's first language, before anything else runs.
export function initLanguage(): void {
  language.code = pickLanguage("auto", browserLanguages());
  applyToDocument(language.code);
}

const numberFormats = new Map<string, Intl.NumberFormat>();
const pluralRules = new Map<string, Intl.PluralRules>();

function safeLocale(code: string): string {
  try {
    return Intl.NumberFormat.supportedLocalesOf([code]).length ? code : "en";
  } catch {
    return "en";
  }
}

// The digits of the languages whose numbers are not written in Latin ones, fixed as the core
// writes them (its catalogues' digit tables): newer ICU data than the program's writes Arabic
// with Latin digits, and a screen would show reasons in one digit system and sizes in another.
const NUMBERING: Record<string, string> = { ar: "arab", fa: "arabext", bn: "beng" };

// The locale that numbers (and dates) of the current language are formatted in.
export function numberLocale(code: string): string {
  const locale = safeLocale(code);
  const nu = NUMBERING[primary(locale).toLowerCase()];
  return nu ? `${locale}-u-nu-${nu}` : locale;
}

// Formatters are made once per language and options: making one costs far more than
// formatting, and every drawn row formats several numbers on each event.
export function formatNumber(value: number, options?: Intl.NumberFormatOptions): string {
  const code = language.code;
  const key = options ? `${code} ${JSON.stringify(options)}` : code;
  let f = numberFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(numberLocale(code), options);
    numberFormats.set(key, f);
  }
  return f.format(value);
}

// A whole number without grouping (a count of segments, hours, a position), in the digits of
// the language's number format, so that no screen mixes two digit systems; `width` pads it
// with leading zeros. Passed to tr() as a string, so it is not grouped again.
export function formatDigits(value: number, width = 1): string {
  return formatNumber(value, { useGrouping: false, minimumIntegerDigits: width, maximumFractionDigits: 0 });
}

// The language's own ten digits, decimal sign and minus sign, as its number format shows them.
const numeralSets = new Map<string, { digits: string[]; decimal: string; minus: string }>();

function numerals() {
  const code = language.code;
  let set = numeralSets.get(code);
  if (!set) {
    const parts = new Intl.NumberFormat(numberLocale(code)).formatToParts(-1.5);
    set = {
      digits: Array.from({ length: 10 }, (_, i) => formatDigits(i)),
      decimal: parts.find((p) => p.type === "decimal")?.value ?? ".",
      minus: parts.find((p) => p.type === "minusSign")?.value ?? "-",
    };
    numeralSets.set(code, set);
  }
  return set;
}

// Latin digits in a text written in the language's digits (a time field's "07").
export function localDigits(text: string): string {
  const { digits } = numerals();
  return text.replace(/[0-9]/g, (d) => digits[Number(d)]);
}

// The language's digits in a typed text turned Latin; Latin ones stay, so either set is read.
export function latinDigits(text: string): string {
  const { digits } = numerals();
  if (digits[0] === "0") return text;
  return Array.from(text, (c) => {
    const i = digits.indexOf(c);
    return i < 0 ? c : String(i);
  }).join("");
}

// A number typed into a field, in Latin or the language's digits, with "." or the language's
// decimal sign: null for an empty field or one that is not a number.
export function readNumber(text: string): number | null {
  const { decimal, minus } = numerals();
  let t = latinDigits(text)
    .replace(/[\s\u061c\u200e\u200f]/g, "")
    .replaceAll(minus, "-")
    .replace(/\u2212/g, "-");
  if (decimal !== ".") t = t.replaceAll(decimal, ".");
  if (!/^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

// A whole number typed into a field, in Latin or the language's digits, with a sign at
// most: null for anything else (an empty field, a fraction, an exponent, letters).
export function readWhole(text: string): number | null {
  const { minus } = numerals();
  const t = latinDigits(text)
    .replace(/[\s\u061c\u200e\u200f]/g, "")
    .replaceAll(minus, "-")
    .replace(/\u2212/g, "-");
  if (!/^[-+]?\d{1,16}$/.test(t)) return null;
  return Number(t);
}

// Why a typed whole number is not a value of a field from `min` to `max` (either may be
// open), in the current language; null when it is one.
export function wholeProblem(text: string, min?: number, max?: number): string | null {
  const n = readWhole(text);
  const inRange = n !== null && (min === undefined || n >= min) && (max === undefined || n <= max);
  if (inRange) return null;
  if (min !== undefined && max !== undefined) return tr("field.range", { min, max });
  if (min !== undefined) return tr("field.atLeast", { min });
  return tr("field.whole");
}

// A field's number shown back in the language's digits, without grouping.
export function showNumber(value: number): string {
  return formatNumber(value, { useGrouping: false, maximumFractionDigits: 20 });
}

function plural(code: string, n: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(code);
  if (!rules) {
    rules = new Intl.PluralRules(safeLocale(code));
    pluralRules.set(code, rules);
  }
  return rules.select(n);
}

export type Params = Record<string, string | number | null | undefined>;

export function tr(key: string, params?: Params): string {
  const code = language.code;
  const entry: Entry | undefined = CATALOGUES[code]?.[key] ?? CATALOGUES.fr?.[key];
  if (entry === undefined) return key;
  let text: string;
  if (typeof entry === "string") {
    text = entry;
  } else {
    const n = typeof params?.n === "number" ? params.n : Number(params?.n ?? 0) || 0;
    text = entry[plural(code, n)] ?? entry.other;
  }
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = params[name];
    if (value === null || value === undefined) return whole;
    return typeof value === "number" ? formatNumber(value) : value;
  });
}
