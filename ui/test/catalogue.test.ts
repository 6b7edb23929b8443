// @vitest-environment node
// The catalogue's own rules, and that every key the front end and the program use has an entry.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import baseCatalogue from "../src/i18n/base.json";
import platformCatalogue from "../src/i18n/platform.json";
import { catalogue, makeTranslator } from "../src/lib/translate";
import type { CatalogueEntry, CataloguePart, PluralPair } from "../src/lib/types";

const base = baseCatalogue as CataloguePart;
const platform = platformCatalogue as CataloguePart;
const PLACEHOLDER = /%(?:@|lld|llu|d)/g;
const placeholders = (text: string) => text.match(PLACEHOLDER) ?? [];
const PLURAL_KEYS = ["%lld host", "%lld chiavi", "%lld snippet"];

function forms(value: unknown): string[] {
  if (typeof value === "string") return [value];
  const pair = value as PluralPair;
  return [pair.one, pair.other].filter((form): form is string => typeof form === "string");
}

describe("catalogue data", () => {
  const parts: [string, CataloguePart][] = [
    ["general", base],
    ["platform", platform],
  ];

  // The platform part may say in Italian what this platform calls a thing ("questo computer" for "questo PC"),
  // under the key the general texts use.
  it.each(parts)("%s part: three languages, Italian is the key, same placeholders in order", (name, part) => {
    expect(typeof part._nota).toBe("string");
    for (const [key, entry] of Object.entries(part.strings)) {
      for (const language of ["it", "en", "zh-Hans"] as const) {
        expect(entry[language], `${language} of ${JSON.stringify(key)}`).toBeDefined();
        expect(entry[language]).not.toBeNull();
        for (const form of forms(entry[language])) {
          expect(placeholders(form), `${language} of ${JSON.stringify(key)}: ${form}`).toEqual(placeholders(key));
        }
      }
      if (!PLURAL_KEYS.includes(key)) {
        if (name === "general") expect(entry.it, key).toBe(key);
        else expect(typeof entry.it).toBe("string");
        expect(typeof entry.en).toBe("string");
        expect(typeof entry["zh-Hans"]).toBe("string");
      }
    }
  });

  it("has the plural pairs where they belong, with a null Chinese one", () => {
    const plural = (entry: CatalogueEntry | undefined) =>
      entry !== undefined && Object.values(entry).some((value) => value !== null && typeof value === "object");
    const pluralKeys = [...catalogue.keys()].filter((key) => plural(catalogue.get(key)));
    expect(pluralKeys.sort()).toEqual([...PLURAL_KEYS].sort());
    for (const key of PLURAL_KEYS) {
      const entry = catalogue.get(key)!;
      for (const language of ["it", "en", "zh-Hans"] as const) {
        const pair = entry[language] as PluralPair;
        expect(typeof pair.other).toBe("string");
      }
      expect((entry["zh-Hans"] as PluralPair).one).toBeNull();
      expect(typeof (entry.en as PluralPair).one).toBe("string");
    }
    expect(catalogue.get("%lld chiavi")!.it).toEqual({ one: "%lld chiave", other: "%lld chiavi" });
  });

  it("lets the platform entries win and keeps the keys written with an apostrophe apart", () => {
    const both = Object.keys(base.strings).filter((key) => key in platform.strings);
    expect(both.sort()).toEqual(["Eliminare un host sposta il suo file nel Cestino.", "Invio"].sort());
    const en = makeTranslator("en", catalogue);
    const zh = makeTranslator("zh-Hans", catalogue);
    expect(en.translatePlain("Invio")).toBe("Enter");
    expect(zh.translatePlain("Invio")).toBe("Enter");
    expect(en.translatePlain("Eliminare un host sposta il suo file nel Cestino.")).toBe(
      "Deleting a host moves its file to the Trash.",
    );
    expect(en.translatePlain("esiste gia'")).toBe("already exists");
    expect(en.translatePlain("esiste già")).toBe("esiste già");
    expect(zh.translate("Utente per %@", "web")).toBe("web 的用户");
    expect(en.translate("%lld chiavi", 1)).toBe("1 key");
    expect(makeTranslator("it", catalogue).translate("%lld chiavi", 1)).toBe("1 chiave");
    expect(zh.translate("%lld chiavi", 1)).toBe("1 个密钥");
    expect(en.translatePlain("")).toBe("Created by Ilvo Pravel");
  });

  // The platform part is where the Windows product names its own parts; this program says what Linux has.
  it("names no Windows part in the platform texts a user sees", () => {
    const windowsWords =
      /Windows|Esplora file|Gestione credenziali|File Explorer|Credential Manager|Recycle Bin|\bPC\b|资源管理器|凭据管理器|回收站/;
    for (const [key, entry] of Object.entries(platform.strings)) {
      for (const language of ["it", "en", "zh-Hans"] as const) {
        for (const form of forms(entry[language])) {
          expect(form, `${language} of ${JSON.stringify(key)}`).not.toMatch(windowsWords);
        }
      }
    }
  });
});

// ---- coverage: keys used in code ----

const uiRoot = resolve(__dirname, "..");
const repoRoot = resolve(uiRoot, "..");

function walk(dir: string, accept: (name: string) => boolean, out: string[] = []): string[] {
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    return out;
  }
  for (const name of names) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "node_modules" && !name.startsWith(".")) walk(path, accept, out);
    } else if (accept(name)) {
      out.push(path);
    }
  }
  return out;
}

const STRING = String.raw`"((?:[^"\\\n]|\\.)*)"`;

function unescapeLiteral(text: string): string {
  return text.replace(/\\(.)/g, (_, ch: string) => (ch === "n" ? "\n" : ch === "t" ? "\t" : ch));
}

// Literal keys handed to the lookups: translate("…"), translatePlain("…"), editionText("…", "…").
export function frontEndKeys(source: string): string[] {
  const keys: string[] = [];
  const call = new RegExp(String.raw`\b(translate|translatePlain|editionText)\(\s*` + STRING + String.raw`(?:\s*,\s*` + STRING + ")?", "g");
  for (const match of source.matchAll(call)) {
    keys.push(unescapeLiteral(match[2]));
    if (match[1] === "editionText" && match[3] !== undefined) keys.push(unescapeLiteral(match[3]));
  }
  return keys;
}

// The program's message keys: the first literal of a CommandError, and the constants that modules keep their
// keys in (every constant of a messages.hpp, and every constant named *_key). Adjacent literals are joined.
export function backEndKeys(source: string, fileName: string): string[] {
  const keys: string[] = [];
  const literalRun = String.raw`((?:\s*"(?:[^"\\\n]|\\.)*")+)`;
  const joinRun = (run: string) =>
    [...run.matchAll(new RegExp(STRING, "g"))].map((m) => unescapeLiteral(m[1])).join("");
  const inError = new RegExp(String.raw`CommandError(?:\s+\w+)?\s*\{\s*(?:\.key\s*=\s*)?` + literalRun, "g");
  for (const match of source.matchAll(inError)) keys.push(joinRun(match[1]));
  const constant = new RegExp(String.raw`(?:const\s+)?char\s*(?:const\s*)?\*\s*(?:const\s+)?(\w+)\s*=` + literalRun, "g");
  const constantArray = new RegExp(String.raw`char\s+(\w+)\s*\[\s*\]\s*=` + literalRun, "g");
  for (const pattern of [constant, constantArray]) {
    for (const match of source.matchAll(pattern)) {
      if (fileName === "messages.hpp" || match[1].endsWith("_key")) keys.push(joinRun(match[2]));
    }
  }
  return keys;
}

describe("catalogue coverage", () => {
  it("finds keys in the forms the code writes them", () => {
    expect(frontEndKeys('translate("Annulla"); translate("Dimensione del testo: %lld", 3); translatePlain(title)')).toEqual([
      "Annulla",
      "Dimensione del testo: %lld",
    ]);
    const cpp = [
      'return lib::CommandError{"Password errata.", {}, {}};',
      'lib::CommandError error{"Connessione interrotta."};',
      'const char* const save_error_key = "Impossibile salvare il file dei segreti: %@";',
      'inline constexpr const char* key_unavailable =\n    "La chiave scelta non è " "disponibile";',
      'inline constexpr const char* other = "not a key";',
    ].join("\n");
    expect(backEndKeys(cpp, "state.cpp")).toEqual([
      "Password errata.",
      "Connessione interrotta.",
      "Impossibile salvare il file dei segreti: %@",
    ]);
    expect(backEndKeys(cpp, "messages.hpp")).toContain("La chiave scelta non è disponibile");
  });

  it("has an entry for every literal key of the front end", () => {
    const files = walk(join(uiRoot, "src"), (name) => /\.(ts|tsx)$/.test(name));
    const missing = new Set<string>();
    for (const file of files) {
      for (const key of frontEndKeys(readFileSync(file, "utf8"))) if (!catalogue.has(key)) missing.add(key);
    }
    expect([...missing]).toEqual([]);
  });

  it("has an entry for every message key of the program", () => {
    const files = ["src", "core"].flatMap((dir) =>
      walk(join(repoRoot, dir), (name) => /\.(cpp|hpp|h|cc)$/.test(name)),
    );
    const missing = new Map<string, string>();
    for (const file of files) {
      const name = file.split("/").pop()!;
      for (const key of backEndKeys(readFileSync(file, "utf8"), name)) {
        if (!catalogue.has(key)) missing.set(key, file.slice(repoRoot.length + 1));
      }
    }
    expect(Object.fromEntries(missing)).toEqual({});
  });
});
