// The interface language and the catalogue lookups. Keys are the Italian texts themselves, so a key without an
// entry still reads correctly in Italian.
import baseCatalogue from "../i18n/base.json";
import platformCatalogue from "../i18n/platform.json";
import { host } from "./host";
import type { CatalogueEntry, CataloguePart, CatalogueValue, CommandError, Language } from "./types";

export type TranslateValue = string | number | null | undefined;

// `translate`'s shape, for rules that take the lookup as an argument (a language of the test's choice).
export type Translate = (key: string, ...values: TranslateValue[]) => string;

// The first preferred language, else the single language, else English; every Chinese variant is Simplified.
export function pickLanguage(languages: readonly string[] | undefined, language: string | undefined): Language {
  const first = (languages && languages.length > 0 ? languages[0] : language) || "en";
  const code = first.toLowerCase();
  if (code.startsWith("it")) return "it";
  if (code.startsWith("zh")) return "zh-Hans";
  return "en";
}

// The platform part's entries replace the general part's where a key is in both.
export function mergeCatalogue(...parts: CataloguePart[]): Map<string, CatalogueEntry> {
  const merged = new Map<string, CatalogueEntry>();
  for (const part of parts) {
    for (const [key, entry] of Object.entries(part.strings)) merged.set(key, entry);
  }
  return merged;
}

export const uiLanguage: Language = pickLanguage(host.navigator?.languages, host.navigator?.language);

export const catalogue: ReadonlyMap<string, CatalogueEntry> = mergeCatalogue(
  baseCatalogue as CataloguePart,
  platformCatalogue as CataloguePart,
);

const PLACEHOLDER = /%(?:@|lld|llu|d)/g;

// Fills the placeholders left to right by position; inserted values are not scanned again.
export function fillPlaceholders(template: string, values: readonly TranslateValue[]): string {
  let next = 0;
  return template.replace(PLACEHOLDER, () => {
    const value = next < values.length ? values[next] : null;
    next += 1;
    return value === null || value === undefined ? "" : String(value);
  });
}

// A command's error record, told from the other rejections (plain texts, errors, other records) by its key.
export function isCommandError(value: unknown): value is CommandError {
  return value !== null && typeof value === "object" && typeof (value as { key?: unknown }).key === "string";
}

export interface Translator {
  translatePlain(key: string): string;
  translate(key: string, ...values: TranslateValue[]): string;
  commandErrorText(error: unknown): string;
}

export function makeTranslator(language: Language, table: ReadonlyMap<string, CatalogueEntry>): Translator {
  const lookup = (key: string): CatalogueValue | undefined => {
    const entry = table.get(key);
    if (!entry) return undefined;
    return entry[language] ?? entry.it ?? undefined;
  };

  const translatePlain = (key: string): string => {
    const value = lookup(key);
    return typeof value === "string" ? value : key;
  };

  const translate = (key: string, ...values: TranslateValue[]): string => {
    const value = lookup(key);
    let template: string | null | undefined;
    if (typeof value === "string") {
      template = value;
    } else if (value && typeof value === "object") {
      const useOne = values[0] === 1 && typeof value.one === "string" && value.one !== "";
      template = useOne ? value.one : value.other;
    }
    return fillPlaceholders(typeof template === "string" ? template : key, values);
  };

  // A record with a key is translated with both values looked up as keys themselves (a short reason such as
  // "non esiste" shows translated); an empty value stays empty (the catalogue's empty key is its credit line).
  // A rejection without a key (a plain text, an Error, another record with a message) is shown as its own text.
  const commandErrorText = (error: unknown): string => {
    if (typeof error === "string") return error;
    if (isCommandError(error)) {
      const value = (v: unknown) => (typeof v === "string" && v !== "" ? translatePlain(v) : "");
      return translate(error.key, value(error.arg), value(error.arg2));
    }
    if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
      return (error as { message: string }).message;
    }
    return String(error);
  };

  return { translatePlain, translate, commandErrorText };
}

const translator = makeTranslator(uiLanguage, catalogue);

export const translatePlain = translator.translatePlain;
export const translate = translator.translate;
export const commandErrorText = translator.commandErrorText;
