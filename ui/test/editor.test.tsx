// The connection editor and the user-name prompt against a stand-in of the program's message handler (the
// program itself runs only in the end-to-end tests): what a user's edits send and write into the record.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import type { FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { freshBridge } from "./standIn";
import { editorAnswers, field, openEditor, type } from "./connectionEditor";

import { UserNamePrompt } from "../src/editor/UserNamePrompt";
import type { Connection } from "../src/lib/types";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = freshBridge(editorAnswers);
});

afterEach(() => {
  document.body.innerHTML = "";
});

const web: Connection = { id: "H1", name: "web", host: "web.example", port: 22, username: "anna", auth: "password" };

async function choose(selector: string, value: string) {
  await act(() => {
    field(selector).value = value;
    field(selector).dispatchEvent(new Event("change", { bubbles: true }));
  });
  await flush();
}

async function press(label: string) {
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent === label);
  if (!button) throw new Error(`no button ${label}`);
  await act(() => button.click());
  await flush();
}

describe("key import", () => {
  const keyHost: Connection = { ...web, auth: "privateKey" };

  it("writes the file name the program answers as the host's key and shows it", async () => {
    bridge.autoAnswers.set("dialog.open", "/home/me/.ssh/id_ed25519");
    const { record } = await openEditor(keyHost);
    await press("Import…");
    const imported = bridge.take("import_key");
    expect(imported.message.args).toEqual({ id: "H1", path: "/home/me/.ssh/id_ed25519" });
    imported.answer("id_ed25519");
    await flush();
    expect(record().keyPath).toBe("id_ed25519");
    expect(document.querySelector("#connection-editor")!.textContent).toContain("Imported key: id_ed25519");
    expect(document.querySelector(".form-note.error")).toBeNull();
  });

  it.each([
    [{ key: "Il file non sembra una chiave privata.", arg: null, arg2: null }, "The file does not look like a private key."],
    [{ key: "Impossibile leggere il file: %@", arg: "Permission denied", arg2: null }, "Cannot read the file: Permission denied"],
  ])("shows a refused import under the key row and keeps the record (%j)", async (error, text) => {
    bridge.autoAnswers.set("dialog.open", "/tmp/id");
    const { record, changes } = await openEditor(keyHost);
    await press("Import…");
    bridge.take("import_key").reject(error);
    await flush();
    expect(document.querySelector(".form-note.error")!.textContent).toBe(text);
    expect(changes).toEqual([]);
    expect(record()).toEqual(keyHost);
  });

  it("asks nothing of the program when the file dialog is cancelled", async () => {
    bridge.autoAnswers.set("dialog.open", null);
    await openEditor(keyHost);
    await press("Import…");
    expect(bridge.commands("import_key")).toHaveLength(0);
  });
});

describe("stored secrets", () => {
  // The field of each method and the secret it shows.
  const cases: [Connection["auth"], string, string][] = [
    ["password", "#editor-password", "password"],
    ["keyboardInteractive", "#editor-password", "password"],
    ["privateKey", "#editor-passphrase", "passphrase"],
  ];

  it.each(cases)("%s: the stored secret fills the field and typing writes it", async (auth, selector, kind) => {
    await openEditor({ ...web, auth });
    const get = bridge.take("secret_get");
    expect(get.message.args).toEqual({ kind, id: "H1" });
    get.answer("stored");
    await flush();
    expect(field(selector).value).toBe("stored");
    await type(selector, "");
    expect(bridge.take("secret_set").message.args).toEqual({ kind, id: "H1", value: "" });
  });

  it.each(cases)("%s: a stored secret that answers after the user began typing leaves the typed text", async (auth, selector, kind) => {
    await openEditor({ ...web, auth });
    const get = bridge.take("secret_get");
    await type(selector, "typed");
    expect(bridge.take("secret_set").message.args).toEqual({ kind, id: "H1", value: "typed" });
    get.answer("stored");
    await flush();
    expect(field(selector).value).toBe("typed");
  });

  it("reads the secret of the new method when the method changes", async () => {
    await openEditor(web);
    bridge.take("secret_get").answer("pw");
    await flush();
    await choose("#editor-auth", "privateKey");
    expect(bridge.take("secret_get").message.args).toEqual({ kind: "passphrase", id: "H1" });
  });
});

describe("a protected host", () => {
  const locked: Connection = { ...web, requireBiometrics: true };

  it("never reads its stored secrets, whatever the method, and still writes what is typed", async () => {
    await openEditor(locked);
    expect(field("#editor-password").value).toBe("");
    expect(field("#editor-password").placeholder).toBe("Protected by identity check: type to change it");
    await choose("#editor-auth", "privateKey");
    await choose("#editor-auth", "keyboardInteractive");
    expect(bridge.commands("secret_get")).toHaveLength(0);
    await type("#editor-password", "new");
    expect(bridge.take("secret_set").message.args).toEqual({ kind: "password", id: "H1", value: "new" });
  });

  it("tests the connection only once the user is confirmed", async () => {
    await openEditor(locked);
    await press("Test connection");
    const refused = bridge.take("verify_user");
    expect(refused.message.args).toEqual({ reason: "Connect to web" });
    refused.answer({ key: "Autenticazione annullata.", arg: null, arg2: null });
    await flush();
    expect(bridge.commands("connection_test")).toHaveLength(0);
    expect(field("#editor-test-result").textContent).toBe("Test failed: Authentication cancelled.");

    await press("Test connection");
    bridge.take("verify_user").answer(null);
    await flush();
    expect(bridge.take("connection_test").message.args).toEqual({ connection: locked });
  });

  it("keeps the protection when the confirmation to turn it off is refused", async () => {
    const { record } = await openEditor(locked);
    await act(() => field("#editor-protect").click());
    await flush();
    const refused = bridge.take("verify_user");
    expect(refused.message.args).toEqual({ reason: "Turn off the protection of web" });
    refused.answer({ key: "Autenticazione annullata.", arg: null, arg2: null });
    await flush();
    expect(record().requireBiometrics).toBe(true);
    expect(field("#editor-protect").checked).toBe(true);

    await act(() => field("#editor-protect").click());
    await flush();
    bridge.take("verify_user").answer(null);
    await flush();
    expect(record().requireBiometrics).toBe(false);
    // Turning the protection off reads nothing either: the fields stay as they were.
    expect(bridge.commands("secret_get")).toHaveLength(0);
  });
});

describe("opening", () => {
  it("gives the name the focus with its whole text selected, so typing replaces it", async () => {
    await openEditor({ ...web, name: "Nuova connessione" });
    const name = field("#editor-name");
    expect(document.activeElement).toBe(name);
    expect([name.selectionStart, name.selectionEnd]).toEqual([0, "Nuova connessione".length]);
  });
});

describe("addresses", () => {
  const proxied: Connection = { ...web, proxy: { kind: "socks5", host: "", port: 1080 } };
  const proxyHost = (r: Connection) => (r.proxy as { host: string }).host;

  it.each([
    ["#editor-host", (r: Connection) => r.host],
    ["#editor-proxy-host", proxyHost],
  ])("%s writes the address without the blanks typed around it", async (selector, kept) => {
    const { record, replace } = await openEditor(proxied);
    await type(selector, " 127.0.0.1 ");
    expect(kept(record())).toBe("127.0.0.1");
    // The field keeps what was typed, so the next key lands where the user expects it.
    expect(field(selector).value).toBe(" 127.0.0.1 ");
    await type(selector, "\t10.0.0.1\u00a0");
    expect(kept(record())).toBe("10.0.0.1");
    await type(selector, "   ");
    expect(kept(record())).toBe("");

    // An address changed elsewhere shows as it is kept.
    await replace({ ...record(), host: "db.example", proxy: { kind: "socks5", host: "gw.example", port: 1080 } });
    expect(field(selector).value).toBe(kept(record()));
  });
});

describe("user-name prompt", () => {
  async function submitName(name: string) {
    const input = document.querySelector<HTMLInputElement>(".modal input")!;
    await act(() => {
      input.value = name;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => {
      document.querySelector<HTMLFormElement>(".modal form")!.requestSubmit();
    });
  }

  it.each([
    ["Escape", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))],
    ["a second click on Send", () => document.querySelector<HTMLFormElement>(".modal form")!.requestSubmit()],
    ["Cancel", () => [...document.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === "Cancel")!.click()],
  ])("reports once, after the name is stored, when %s comes meanwhile", async (_, meanwhile) => {
    const reports: boolean[] = [];
    await mount(<UserNamePrompt connection={web} onDone={(named) => reports.push(named)} />);
    await submitName(" alice ");
    const stored = bridge.take("session_user_set");
    expect(stored.message.args).toEqual({ id: "H1", user: "alice" });
    await act(() => meanwhile());
    await flush();
    expect(reports).toEqual([]);
    expect(bridge.commands("session_user_set")).toHaveLength(0);
    stored.answer(null);
    await flush();
    expect(reports).toEqual([true]);
  });

  it("reports false for blanks without storing anything", async () => {
    const reports: boolean[] = [];
    await mount(<UserNamePrompt connection={web} onDone={(named) => reports.push(named)} />);
    await submitName("   ");
    await flush();
    expect(reports).toEqual([false]);
    expect(bridge.commands("session_user_set")).toHaveLength(0);
  });
});
