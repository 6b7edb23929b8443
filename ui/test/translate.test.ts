// @vitest-environment node
// Language choice, lookups, placeholders and plural forms, and the command bridge outside the app.
import { describe, expect, it } from "vitest";
import { callCommand, insideApp } from "../src/lib/bridge";
import { catalogue, isCommandError, makeTranslator, pickLanguage, uiLanguage } from "../src/lib/translate";

const it_ = makeTranslator("it", catalogue);
const en = makeTranslator("en", catalogue);
const zh = makeTranslator("zh-Hans", catalogue);

describe("language choice", () => {
  it.each([
    [["it-CH", "en"], undefined, "it"],
    [["zh-TW"], undefined, "zh-Hans"],
    [["ZH-cn"], undefined, "zh-Hans"],
    [["fr-FR", "it"], undefined, "en"],
    [[], "it-IT", "it"],
    [undefined, "zh", "zh-Hans"],
    [undefined, undefined, "en"],
    [[], "", "en"],
  ] as const)("languages %j, language %j -> %s", (languages, language, expected) => {
    expect(pickLanguage(languages as readonly string[] | undefined, language)).toBe(expected);
  });

  it("is fixed from the browser's list when the script loads", () => {
    // Node reports no language at all here.
    expect(uiLanguage).toBe("en");
  });
});

describe("translate and translatePlain", () => {
  it("takes the one form only for the number 1 and a non-empty one", () => {
    expect(en.translate("%lld host", 1)).toBe("1 host");
    expect(en.translate("%lld host", 2)).toBe("2 hosts");
    expect(en.translate("%lld host", "1")).toBe("1 hosts");
    expect(zh.translate("%lld host", 1)).toBe("1 台主机");
    expect(it_.translate("%lld host", 3)).toBe("3 host");
  });

  it("returns the key for a plural key looked up plainly and for a missing key", () => {
    expect(en.translatePlain("%lld host")).toBe("%lld host");
    expect(en.translatePlain("non è una chiave")).toBe("non è una chiave");
  });

  it("fills a missing key's placeholders by position and leaves the rest empty", () => {
    expect(en.translate("%@ e %lld e %d e %llu", "a", 2)).toBe("a e 2 e  e ");
    expect(en.translate("nessun valore %@ %lld")).toBe("nessun valore  ");
    expect(en.translate("null %@ qui", null)).toBe("null  qui");
    expect(en.translate("%@", "a", "b", "c")).toBe("a");
  });

  it("keeps a lone percent sign and does not fill inserted values again", () => {
    expect(en.translate("Download dell'aggiornamento… %lld%", 42)).toBe("Downloading the update… 42%");
    expect(en.translate("%@: %@", "100%@", "x")).toBe("100%@: x");
  });

  it("fills a placeholder that the translation puts first with the first value", () => {
    expect(zh.translate("Utente per %@", "root")).toBe("root 的用户");
  });

  it("shows a text in the chosen language, else Italian", () => {
    expect(en.translatePlain("permesso negato")).toBe("permission denied");
    expect(zh.translatePlain("Annulla")).toBe("取消");
    expect(it_.translatePlain("Annulla")).toBe("Annulla");
    const partial = makeTranslator("en", new Map([["Solo italiano", { it: "Solo italiano", en: null }]]));
    expect(partial.translatePlain("Solo italiano")).toBe("Solo italiano");
  });
});

describe("commandErrorText", () => {
  it("translates the key and values that are keys themselves", () => {
    expect(en.commandErrorText({ key: "Nessuna cartella degli host.", arg: null, arg2: null })).toBe("No hosts folder.");
    expect(en.commandErrorText({ key: "%@: %@", arg: "Download", arg2: "permesso negato" })).toBe(
      "Download: permission denied",
    );
    expect(zh.commandErrorText({ key: "Impossibile aprire %@", arg: "/etc/x", arg2: null })).toBe("无法打开 /etc/x");
  });

  it("never shows arg2 for a one-placeholder key, and leaves a third placeholder empty", () => {
    expect(en.commandErrorText({ key: "Impossibile creare %@", arg: "a", arg2: "b" })).toBe("Cannot create a");
    expect(en.commandErrorText({ key: "L'host intermedio %@ non raggiunge %@:%lld: %@", arg: "j", arg2: "h" })).toBe(
      "The jump host j cannot reach h:: ",
    );
  });

  it("shows an empty value as the empty text, never as a catalogue entry", () => {
    // connection_test with an empty host name
    const error = { key: "Host non trovato: %@ (%@)", arg: "", arg2: "" };
    expect(en.commandErrorText(error)).toBe("Host not found:  ()");
    expect(it_.commandErrorText(error)).toBe("Host non trovato:  ()");
    expect(zh.commandErrorText(error)).not.toContain("Ilvo");
  });

  it.each<[string, unknown, boolean]>([
    ["a record", { key: "Connessione interrotta.", arg: null, arg2: null }, true],
    ["a record whose values are missing", { key: "Connessione interrotta." }, true],
    ["a key that is not a text", { key: 3, message: "x" }, false],
    ["verify_user's answer for a confirmed user", null, false],
    ["a plain text", "Connessione interrotta.", false],
    ["an error of the page", new Error("Ortivane va aperto come app"), false],
    ["read_archive_file's record", { kind: "io", message: "disco pieno" }, false],
  ])("tells %s from an error record: %j", (_, value, record) => {
    expect(isCommandError(value)).toBe(record);
  });

  it("shows a rejection without a key as its own text", () => {
    expect(en.commandErrorText("il permesso è negato")).toBe("il permesso è negato");
    expect(en.commandErrorText(new Error("Ortivane va aperto come app"))).toBe("Ortivane va aperto come app");
    expect(en.commandErrorText({ kind: "io", message: "disco pieno" })).toBe("disco pieno");
  });
});

describe("callCommand outside the app", () => {
  it("returns a promise that rejects, without throwing first", async () => {
    expect(insideApp).toBe(false);
    let promise: Promise<unknown> | undefined;
    expect(() => {
      promise = callCommand("settings_get");
    }).not.toThrow();
    await expect(promise).rejects.toThrow("Ortivane va aperto come app");
  });
});
