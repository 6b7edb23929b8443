// The texts of About and of the update dialog in each language: the credit line, the licence file's own lines,
// the reasons an update could not be checked, and the portable edition's note.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AboutDialog, creditLine, LICENCE_FILE_LINES, licenceTexts } from "../src/updates/AboutDialog";
import { UpdatesDialog } from "../src/updates/UpdatesDialog";
import { currentPortableInfo } from "../src/lib/portable";
import { catalogue, makeTranslator } from "../src/lib/translate";
import type { Language } from "../src/lib/types";
import { flush, mount } from "./render";

// The check as the program answers it: each test says what the next check gives.
const check = vi.hoisted(() => ({ next: (): Promise<unknown> => Promise.resolve(null) }));
vi.mock("../src/updates/updater", async (original) => ({
  ...(await original<typeof import("../src/updates/updater")>()),
  checkForUpdate: () => check.next(),
  appVersion: () => Promise.resolve("1.1.6"),
}));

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

describe("a check that fails", () => {
  const failed = "Impossibile verificare o installare l'aggiornamento: %@";
  const record = (key: string, arg2: string | null = null) => ({ key, arg: "updates.example.org", arg2 });
  const unreachable = record("il server degli aggiornamenti %@ non è raggiungibile.");
  const interrupted = record("la connessione con il server degli aggiornamenti %@ si è interrotta.");
  const untrusted = record("il certificato del server degli aggiornamenti %@ non è valido o non è attendibile.");
  const status = record("il server degli aggiornamenti %@ ha risposto con l'errore HTTP %@.", "404");

  it.each<[Language, unknown, string]>([
    ["it", unreachable, "Impossibile verificare o installare l'aggiornamento: il server degli aggiornamenti updates.example.org non è raggiungibile."],
    ["en", unreachable, "Cannot verify or install the update: the update server updates.example.org cannot be reached."],
    ["zh-Hans", unreachable, "无法验证或安装更新：无法连接到更新服务器 updates.example.org。"],
    ["it", interrupted, "Impossibile verificare o installare l'aggiornamento: la connessione con il server degli aggiornamenti updates.example.org si è interrotta."],
    ["en", interrupted, "Cannot verify or install the update: the connection to the update server updates.example.org was interrupted."],
    ["zh-Hans", interrupted, "无法验证或安装更新：与更新服务器 updates.example.org 的连接中断了。"],
    ["it", untrusted, "Impossibile verificare o installare l'aggiornamento: il certificato del server degli aggiornamenti updates.example.org non è valido o non è attendibile."],
    ["en", untrusted, "Cannot verify or install the update: the certificate of the update server updates.example.org is not valid or not trusted."],
    ["zh-Hans", untrusted, "无法验证或安装更新：更新服务器 updates.example.org 的证书无效或不受信任。"],
    ["it", status, "Impossibile verificare o installare l'aggiornamento: il server degli aggiornamenti updates.example.org ha risposto con l'errore HTTP 404."],
    ["en", status, "Cannot verify or install the update: the update server updates.example.org answered with HTTP error 404."],
    ["zh-Hans", status, "无法验证或安装更新：更新服务器 updates.example.org 返回了 HTTP 错误 404。"],
    // Any other failure is the text the program or the framework gave.
    ["it", "the update signature is not valid", "Impossibile verificare o installare l'aggiornamento: the update signature is not valid"],
    ["en", new Error("Ortivane va aperto come app"), "Cannot verify or install the update: Ortivane va aperto come app"],
  ])("in %s: %j", (language, failure, text) => {
    const t = translators[language];
    expect(t.translate(failed, t.commandErrorText(failure))).toBe(text);
  });

  it("shows the program's record in the interface language", async () => {
    check.next = () => Promise.reject(unreachable);
    await mount(<UpdatesDialog beforeInstall={() => Promise.resolve()} onClose={() => {}} />);
    await flush();
    const dialog = document.querySelector<HTMLElement>("#updates-dialog")!;
    expect(dialog.dataset.state).toBe("failed");
    expect(dialog.querySelector(".form-note.error")?.textContent).toBe(
      "Cannot verify or install the update: the update server updates.example.org cannot be reached.",
    );
  });
});
