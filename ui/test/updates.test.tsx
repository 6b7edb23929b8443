// The texts of About and of the update dialog in each language: the credit line, the licence file's own lines,
// the reasons an update could not be checked, and the portable edition's note.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { AboutDialog, creditLine, LICENCE_FILE_LINES, licenceTexts } from "../src/updates/AboutDialog";
import { UpdatesDialog } from "../src/updates/UpdatesDialog";
import { currentPortableInfo } from "../src/lib/portable";
import { catalogue, makeTranslator } from "../src/lib/translate";
import type { Language } from "../src/lib/types";
import { mount } from "./render";

afterEach(() => {
  document.body.innerHTML = "";
  currentPortableInfo.state = "installed";
});

const translators = {
  it: makeTranslator("it", catalogue),
  en: makeTranslator("en", catalogue),
  "zh-Hans": makeTranslator("zh-Hans", catalogue),
} satisfies Record<Language, unknown>;

describe("About", () => {
  it.each<[Language, string]>([
    ["it", ""],
    ["en", "Created by Ilvo Pravel"],
    ["zh-Hans", "作者:Ilvo Pravel"],
  ])("the credit line in %s reads %j", (language, text) => {
    expect(creditLine(translators[language].translatePlain)).toBe(text);
  });

  it("shows the credit line of the page's language", async () => {
    // The tests' page is English.
    await mount(<AboutDialog onClose={() => {}} />);
    expect(document.querySelector("#about-credit")?.textContent).toBe("Created by Ilvo Pravel");
  });

  const file = [
    "Ortivane per Linux — software di terze parti e testi delle licenze",
    "Generato da scripts/licenze dai file di licenza dei pacchetti inclusi nel programma.",
    "",
    "=".repeat(78),
    "preact 10.29.8 (npm)",
    "-".repeat(78),
    "Permission is hereby granted, free of charge, to any person obtaining a copy",
    "",
    "=".repeat(78),
    "Pacchetti senza file di licenza propri: la licenza è quella indicata nel loro manifesto;",
    "i testi completi di queste licenze sono riportati sopra (usati anche da altri pacchetti).",
    "libfoo 1.0: MIT",
    "",
  ].join("\n");

  it.each<[Language, string, string]>([
    ["it", "Ortivane per Linux — software di terze parti e testi delle licenze", "Pacchetti senza file di licenza propri"],
    ["en", "Ortivane for Linux — third-party software and license texts", "Packages without license files of their own"],
    ["zh-Hans", "Ortivane（Linux 版）— 第三方软件和许可证文本", "没有自带许可证文件的软件包"],
  ])("the licence file's own lines in %s", (language, heading, closing) => {
    const shown = licenceTexts(file, translators[language].translatePlain).split("\n");
    expect(shown[0]).toBe(heading);
    expect(shown[9].startsWith(closing)).toBe(true);
    // The licence texts, the rules and the package lines stay as they are.
    const kept = [2, 3, 4, 5, 6, 7, 8, 11, 12];
    expect(kept.map((i) => shown[i])).toEqual(kept.map((i) => file.split("\n")[i]));
  });

  it("translates the very lines the build writes", () => {
    const script = readFileSync(resolve(__dirname, "../../scripts/licenze"), "utf8");
    for (const line of LICENCE_FILE_LINES) {
      expect(script, line).toContain(`'${line}'`);
      expect(translators.en.translatePlain(line), line).not.toBe(line);
    }
  });
});

describe("the update offer", () => {
  const offer = { kind: "available", update: { version: "9.9.9" }, current: "1.1.6" } as const;
  const note = async () => {
    await mount(<UpdatesDialog initial={offer} beforeInstall={() => Promise.resolve()} onClose={() => {}} />);
    return document.querySelector("#updates-dialog .form-note")?.textContent;
  };

  it.each<[Language, string]>([
    ["it", "Versione portable: scarica il nuovo zip, chiudi Ortivane e sostituisci il file ortivane. La cartella Dati resta com'è."],
    ["en", "Portable version: download the new zip, close Ortivane and replace the ortivane file. The Dati folder stays as it is."],
    ["zh-Hans", "便携版：下载新的 zip，关闭 Ortivane 并替换 ortivane 文件。Dati 文件夹保持不变。"],
  ])("tells a portable user in %s to replace the program file", (language, text) => {
    const key = "Versione portable: scarica il nuovo zip, chiudi Ortivane e sostituisci Ortivane.exe. La cartella Dati resta com'è.";
    expect(translators[language].translatePlain(key)).toBe(text);
  });

  it("shows the portable note in the portable edition and the restart note in the installed one", async () => {
    currentPortableInfo.state = "unlocked";
    expect(await note()).toBe(
      "Portable version: download the new zip, close Ortivane and replace the ortivane file. The Dati folder stays as it is.",
    );
    document.body.innerHTML = "";
    currentPortableInfo.state = "installed";
    expect(await note()).toBe("Ortivane closes to install the update and reopens by itself: open connections are closed.");
  });
});
