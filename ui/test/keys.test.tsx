// The key section against a stand-in of the program's message handler (the program itself runs only in the
// end-to-end tests): the ring's state comes from keys_state and "keys-changed" only; what the unlock panel, the
// dialogs and a dropped file send, and where a failure shows.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { deliverEvent, type FakeBridge } from "./fakeBridge";
import { flush, mount, type Mounted } from "./render";
import { freshBridge } from "./standIn";

import { emptyArchive, newConnection, type Archive } from "../src/hosts/model";
import { KeysView, type RingKey } from "../src/keys/KeysView";
import { DRAG_DROP_EVENT } from "../src/lib/webview";

let bridge: FakeBridge;
let shown: Mounted[] = [];

beforeEach(() => {
  bridge = freshBridge();
});

afterEach(async () => {
  for (const view of shown) await view.unmount();
  shown = [];
  document.body.innerHTML = "";
});

const key = (id: string, fields: Partial<RingKey> = {}): RingKey => ({
  id,
  label: `key ${id}`,
  type: "ssh-ed25519",
  publicKey: `ssh-ed25519 AAAA${id}`,
  fingerprint: `SHA256:${id}`,
  unlocked: true,
  ...fields,
});

const archiveUsing = (keyID: string, hosts: number): Archive => ({
  ...emptyArchive(),
  connections: Array.from({ length: hosts }, (_, i) => ({ ...newConnection({ id: `H${i}` }), keyID })),
});

async function showKeys(state: { keys: RingKey[]; hasPassword: boolean }, archive: Archive = emptyArchive()) {
  const view = await mount(<KeysView archive={archive} ready={true} onScreen={true} />);
  shown.push(view);
  await flush();
  bridge.take("keys_state").answer(state);
  await flush();
  return view;
}

const $ = <T extends Element = HTMLInputElement>(selector: string) => document.querySelector<T>(selector)!;
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label || b.title === label)!;
const text = () => document.body.textContent ?? "";

async function type(selector: string, value: string) {
  await act(() => {
    $(selector).value = value;
    $(selector).dispatchEvent(new Event("input", { bubbles: true }));
  });
  await flush();
}

async function click(element: HTMLElement) {
  await act(() => element.click());
  await flush();
}

async function submit(selector: string) {
  await act(() => $<HTMLFormElement>(selector).requestSubmit());
  await flush();
}

describe("the ring's state", () => {
  it("locks adding while a key is locked, and unlocks with the ring's password", async () => {
    await showKeys({ keys: [key("K1", { unlocked: false }), key("K2")], hasPassword: true });
    expect($("#unlock-panel").textContent).toContain("Some keys are locked: the password does not match.");
    for (const id of ["#new-key", "#generate-key", "#change-key-password"]) expect($<HTMLButtonElement>(id).disabled).toBe(true);
    expect($('[data-key-id="K1"]').textContent).toContain("Locked");

    await type("#unlock-password", "wrong");
    await submit("#unlock-panel form");
    bridge.take("keys_unlock").reject({ key: "Impossibile leggere il file: %@", arg: "x", arg2: null });
    await flush();
    // Any failure of an unlock reads as a wrong password, and nothing else.
    expect($("#unlock-panel").textContent).toContain("Wrong password.");
    expect(document.querySelector("#keys-error")).toBeNull();

    await type("#unlock-password", "right");
    await submit("#unlock-panel form");
    const unlock = bridge.take("keys_unlock");
    expect(unlock.message.args).toEqual({ password: "right" });
    unlock.answer(null);
    await flush();
    expect($("#unlock-password").value).toBe("");
    expect($("#unlock-panel").textContent).not.toContain("Wrong password.");
    // The ring's state follows the event, not the answer.
    expect(document.querySelector("#unlock-panel")).not.toBeNull();
    deliverEvent("keys-changed", { keys: [key("K1"), key("K2")], hasPassword: true });
    await flush();
    expect(document.querySelector("#unlock-panel")).toBeNull();
    expect($<HTMLButtonElement>("#new-key").disabled).toBe(false);
  });

  it("shows each key's detail, the hosts that use it, and an empty ring's panel", async () => {
    await showKeys({ keys: [key("K1"), key("K2", { type: "unknown", fingerprint: "" })], hasPassword: true }, archiveUsing("K1", 2));
    expect($('[data-key-id="K1"] .card-detail').textContent).toBe("SSH-ED25519 · SHA256:K1");
    expect($('[data-key-id="K1"]').textContent).toContain("2 hosts");
    expect($('[data-key-id="K2"] .card-detail').textContent).toBe("");
    deliverEvent("keys-changed", { keys: [], hasPassword: false });
    await flush();
    expect(text()).toContain("No keys");
    expect($<HTMLButtonElement>("#new-key").disabled).toBe(false);
  });
});

describe("the dialogs", () => {
  it("asks a new ring for its password and sets it before adding the key", async () => {
    await showKeys({ keys: [], hasPassword: false });
    await click($("#new-key"));
    await type("#new-key-private", "-----BEGIN OPENSSH PRIVATE KEY-----\n...");
    await type("#key-password", "uno");
    await type("#key-password-repeat", "due");
    expect($<HTMLButtonElement>("#new-key-save").disabled).toBe(true);
    await type("#key-password-repeat", "uno");
    await submit("#new-key-form");
    const setPassword = bridge.take("keys_set_password");
    expect(setPassword.message.args).toEqual({ password: "uno" });
    expect(bridge.commands("keys_add")).toHaveLength(0);
    setPassword.answer(null);
    await flush();
    const add = bridge.take("keys_add");
    expect(add.message.args).toEqual({
      label: "",
      privateKey: "-----BEGIN OPENSSH PRIVATE KEY-----\n...",
      passphrase: "",
      publicKey: "",
      untitled: "Untitled",
    });
    add.answer(null);
    await flush();
    expect(document.querySelector("#new-key-form")).toBeNull();
  });

  it("shows a refused key in the dialog and lets the user try again", async () => {
    await showKeys({ keys: [key("K1")], hasPassword: true });
    await click($("#new-key"));
    await type("#new-key-private", "-----BEGIN OPENSSH PRIVATE KEY-----");
    await submit("#new-key-form");
    bridge.take("keys_add").reject({ key: "Impossibile leggere il file: %@", arg: "chiave non valida", arg2: null });
    await flush();
    expect($("#new-key-form .error").textContent).toBe("Cannot read the file: chiave non valida");
    expect($<HTMLButtonElement>("#new-key-save").disabled).toBe(false);
    expect(bridge.commands("keys_set_password")).toHaveLength(0);
  });

  it("imports a file into the new key, keeping a label already typed, and refuses a file without a private key", async () => {
    await showKeys({ keys: [], hasPassword: false });
    await click($("#new-key"));
    bridge.autoAnswers.set("dialog.open", "/home/me/.ssh/id_rsa.pub");
    await click(button("Import from file…"));
    bridge.take("read_text_file").answer("ssh-rsa AAAA me@host");
    await flush();
    expect($("#new-key-form .error").textContent).toBe("The file does not look like a private key.");

    await type("#new-key-label", "laptop");
    bridge.autoAnswers.set("dialog.open", "/home/me/.ssh/id_rsa");
    await click(button("Import from file…"));
    const read = bridge.take("read_text_file");
    expect(read.message.args).toEqual({ path: "/home/me/.ssh/id_rsa" });
    read.answer("-----BEGIN RSA PRIVATE KEY-----\nabc");
    await flush();
    expect($<HTMLTextAreaElement>("#new-key-private").value).toBe("-----BEGIN RSA PRIVATE KEY-----\nabc");
    expect($("#new-key-label").value).toBe("laptop");
    expect(document.querySelector("#new-key-form .error")).toBeNull();
  });

  it("names the hosts that use a key before deleting it, and sends only the key's id", async () => {
    await showKeys({ keys: [key("K1")], hasPassword: true }, archiveUsing("K1", 3));
    await click(button("Delete"));
    expect($(".modal h2").textContent).toBe("Delete “key K1”?");
    expect($(".modal p").textContent).toBe(
      "3 hosts use it and will be left without a key. The file goes to the Trash and the key disappears from every computer.",
    );
    await click([...document.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === "Delete")!);
    expect(bridge.take("keys_delete").message.args).toEqual({ id: "K1" });
    expect(document.querySelector(".modal")).toBeNull();
  });

  it("renames a key and shows a refusal in the section's error line", async () => {
    await showKeys({ keys: [key("K1")], hasPassword: true });
    await click(button("Rename"));
    expect($(".modal input").value).toBe("key K1");
    await type(".modal input", "server");
    await submit(".modal form");
    bridge.take("keys_rename").reject({ key: "Impossibile leggere il file: %@", arg: "disco pieno", arg2: null });
    await flush();
    expect($("#keys-error").textContent).toBe("Cannot read the file: disco pieno");
  });
});

describe("a dropped file", () => {
  const drop = async (paths: string[]) => {
    deliverEvent(DRAG_DROP_EVENT, { type: "over", position: { x: 10, y: 10 } });
    await flush();
    expect(document.querySelector(".dropping")).not.toBeNull();
    deliverEvent(DRAG_DROP_EVENT, { type: "drop", paths, position: { x: 10, y: 10 } });
    await flush();
    expect(document.querySelector(".dropping")).toBeNull();
  };

  it("opens the new-key dialog with the first file only, labelled by its name", async () => {
    await showKeys({ keys: [key("K1")], hasPassword: true });
    await drop(["/home/me/.ssh/id_ed25519", "/home/me/.ssh/other"]);
    const read = bridge.take("read_text_file");
    expect(read.message.args).toEqual({ path: "/home/me/.ssh/id_ed25519" });
    expect(bridge.commands("read_text_file")).toHaveLength(0);
    read.answer("-----BEGIN OPENSSH PRIVATE KEY-----\nxyz");
    await flush();
    expect($("#new-key-label").value).toBe("id_ed25519");
    expect($<HTMLTextAreaElement>("#new-key-private").value).toBe("-----BEGIN OPENSSH PRIVATE KEY-----\nxyz");
  });

  it.each([
    ["a public key", (m: { answer(v: unknown): void }) => m.answer("ssh-ed25519 AAAA"), "The file does not look like a private key."],
    [
      "an unreadable file",
      (m: { reject(v: unknown): void }) => m.reject({ key: "Impossibile leggere il file: %@", arg: "Permission denied", arg2: null }),
      "Cannot read the file: Permission denied",
    ],
  ])("shows %s in the section's error line", async (_, settle, message) => {
    await showKeys({ keys: [], hasPassword: false });
    await drop(["/tmp/file"]);
    settle(bridge.take("read_text_file"));
    await flush();
    expect($("#keys-error").textContent).toBe(message);
    expect(document.querySelector("#new-key-form")).toBeNull();
  });
});
