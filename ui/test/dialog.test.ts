// @vitest-environment node
// The dialog wrapper: the facility messages it sends and the answers it hands back.
import { describe, expect, it, vi } from "vitest";
import { FakeBridge } from "./fakeBridge";

const bridge = vi.hoisted(() => ({ current: undefined as unknown }));

vi.hoisted(() => {
  // Installed before the modules load: insideApp is fixed at load time.
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: { ortivane: { postMessage: (m: unknown) => (bridge.current as FakeBridge).postMessage(m as never) } },
  };
});

import { ask, confirm, message, open, save } from "../src/lib/dialog";

function fresh(): FakeBridge {
  const fake = new FakeBridge();
  bridge.current = fake;
  return fake;
}

const archiveFilter = [{ name: "Archivio connessioni Ortivane", extensions: ["ortivane", "json"] }];

describe("file dialogs", () => {
  it.each([
    ["open with no options", () => open(), "open", {}],
    [
      "open several files",
      () => open({ multiple: true, filters: archiveFilter, title: undefined }),
      "open",
      { multiple: true, filters: archiveFilter },
    ],
    [
      "a folder with a title and a start",
      () => open({ directory: true, title: "Scegli una cartella", defaultPath: "/home/u" }),
      "open",
      { directory: true, title: "Scegli una cartella", defaultPath: "/home/u" },
    ],
    [
      "save with a default name",
      () => save({ defaultPath: "Host.ortivane", filters: [{ name: "Archivio connessioni Ortivane", extensions: ["ortivane"] }] }),
      "save",
      { defaultPath: "Host.ortivane", filters: [{ name: "Archivio connessioni Ortivane", extensions: ["ortivane"] }] },
    ],
  ])("%s sends only the options given", async (_name, call, op, args) => {
    const fake = fresh();
    const answer = call();
    expect(fake.messages[0].message).toEqual({ kind: "plugin", plugin: "dialog", op, args });
    fake.messages[0].answer(null);
    await expect(answer).resolves.toBeNull();
  });

  it("hands back the chosen path or paths unchanged", async () => {
    const fake = fresh();
    const one = open({ filters: archiveFilter });
    const several = open({ multiple: true });
    const saved = save();
    fake.messages[0].answer("/home/u/a.ortivane");
    fake.messages[1].answer(["/home/u/a.ortivane", "/home/u/b.json"]);
    fake.messages[2].answer("/home/u/Server web.ortivane");
    await expect(one).resolves.toBe("/home/u/a.ortivane");
    await expect(several).resolves.toEqual(["/home/u/a.ortivane", "/home/u/b.json"]);
    await expect(saved).resolves.toBe("/home/u/Server web.ortivane");
  });

  it("passes a refusal on as sent", async () => {
    const fake = fresh();
    const answer = open();
    fake.messages[0].reject("dialog.open not allowed");
    await expect(answer).rejects.toBe("dialog.open not allowed");
  });
});

describe("message boxes", () => {
  it("sends the text with the title given alone or among the options", async () => {
    const fake = fresh();
    const shown = message("Fatto.", "Esporta host…");
    const warned = message("Non riuscito.", { kind: "error", okLabel: "Chiudi", cancelLabel: "ignored" });
    expect(fake.messages[0].message).toEqual({
      kind: "plugin",
      plugin: "dialog",
      op: "message",
      args: { message: "Fatto.", title: "Esporta host…" },
    });
    // A box with one button has no cancel label to send.
    expect(fake.messages[1].message.args).toEqual({ message: "Non riuscito.", kind: "error", okLabel: "Chiudi" });
    fake.messages[0].answer(null);
    fake.messages[1].answer(null);
    await expect(shown).resolves.toBeUndefined();
    await expect(warned).resolves.toBeUndefined();
  });

  it("answers questions with the user's choice", async () => {
    const fake = fresh();
    const confirmed = confirm("Eliminare “Server web”?", { title: "Elimina", kind: "warning", okLabel: "Elimina" });
    const asked = ask("Continuare?");
    expect(fake.messages[0].message).toEqual({
      kind: "plugin",
      plugin: "dialog",
      op: "confirm",
      args: { message: "Eliminare “Server web”?", title: "Elimina", kind: "warning", okLabel: "Elimina" },
    });
    expect(fake.messages[1].message).toEqual({ kind: "plugin", plugin: "dialog", op: "ask", args: { message: "Continuare?" } });
    fake.messages[0].answer(true);
    fake.messages[1].answer(false);
    await expect(confirmed).resolves.toBe(true);
    await expect(asked).resolves.toBe(false);
  });
});
