// The SFTP tab against a stand-in of the program's message handler (the program itself runs only in the
// end-to-end tests): how it attaches, when it connects, and what its panes send.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deliverEvent, FakeBridge } from "../fakeBridge";
import { flush, mount } from "../render";
import { standIn } from "../standIn";

import { defaultTermSettings } from "../../src/lib/settings";
import { DRAG_DROP_EVENT } from "../../src/lib/webview";
import type { Connection } from "../../src/lib/types";
import { currentWindow } from "../../src/lib/window";
import { SftpTab } from "../../src/sftp/SftpTab";

const host: Connection = { id: "H1", name: "web", host: "web.example", port: 22, username: "", auth: "password" };
const ID = "T1";
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  standIn.bridge = bridge;
  for (const [cmd, answer] of Object.entries({ settings_get: defaultTermSettings, system_user: "root", session_users: {} })) {
    bridge.autoAnswers.set(cmd, answer);
  }
});

afterEach(() => {
  document.body.innerHTML = "";
});

const args = (cmd: string) => bridge.take(cmd).message.args;
const pending = (cmd: string) => bridge.commands(cmd).length;

async function answer(cmd: string, result: unknown) {
  bridge.take(cmd).answer(result);
  await flush();
}

async function event(name: string, payload: unknown) {
  deliverEvent(name, payload);
  await flush();
}

async function openTab(active = true) {
  const view = await mount(<SftpTab id={ID} connection={host} active={active} window={currentWindow} />);
  await flush();
  return view;
}

const listing = (path: string, names: [string, boolean][]) => ({
  path,
  entries: names.map(([name, isDir]) => ({ name, isDir, isLink: false, size: 10, modified: null })),
});

// A tab that re-attaches to a connected session, with both panes listed.
async function connectedTab(active = true) {
  const view = await openTab(active);
  await answer("sftp_snapshot", { state: { kind: "connected", subtitle: "anna@web.example", home: "/home/anna" }, prompt: null });
  await answer("local_home", "/home/me");
  await answer("local_list", listing("/home/me", [["docs", true], ["a.txt", false]]));
  expect(bridge.commands("sftp_list").map((m) => m.message.args)).toEqual([{ id: ID, path: "/home/anna" }]);
  return view;
}

function click(element: Element | null, init: MouseEventInit = {}) {
  element!.dispatchEvent(new MouseEvent("click", { bubbles: true, ...init }));
}

function entry(container: HTMLElement, side: string, name: string) {
  return container.querySelector(`[data-pane=${side}] [data-name="${name}"]`);
}

describe("attaching", () => {
  it("takes the snapshot once subscribed and connects an idle tab by itself", async () => {
    const view = await openTab();
    expect(pending("sftp_snapshot")).toBe(1);
    await answer("sftp_snapshot", { state: { kind: "idle" }, prompt: null });
    expect(args("connection_user")).toEqual({ connection: host });
    bridge.messages.length = 0;
    await view.unmount();
  });

  it("asks for a user name when none is known, and connects once one is given", async () => {
    const view = await openTab();
    await answer("sftp_snapshot", { state: { kind: "idle" }, prompt: null });
    await answer("connection_user", "");
    const input = document.querySelector<HTMLInputElement>(".modal input")!;
    input.value = "anna";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await flush();
    document.querySelector<HTMLFormElement>(".modal form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    const stored = bridge.take("session_user_set");
    expect(stored.message.args).toEqual({ id: "H1", user: "anna" });
    stored.answer(null);
    await flush();
    await answer("connection_user", "anna");
    expect(args("sftp_connect")).toEqual({ id: ID, connection: host });
    await view.unmount();
  });

  it("keeps what an event brought over a snapshot that answers later, and does not connect then", async () => {
    const view = await openTab();
    await event("sftp-state", { id: ID, state: { kind: "connecting" } });
    await event("sftp-state", { id: "OTHER", state: { kind: "failed", message: { key: "x", arg: null, arg2: null } } });
    await answer("sftp_snapshot", { state: { kind: "idle" }, prompt: null });
    expect(pending("connection_user")).toBe(0);
    expect(view.container.querySelector(".sftp-tab")!.getAttribute("data-state")).toBe("connecting");
    expect(view.container.querySelector(".status-text")!.textContent).toBe("Connecting to web.example…");
    await view.unmount();
  });

  it("shows a failed state's message with Reconnect, and the server's question until it is answered", async () => {
    const view = await openTab();
    const question = { promptId: "p1", prompt: { title: "Password", instruction: "", fields: [{ text: "Password", echo: false }] } };
    await answer("sftp_snapshot", {
      state: { kind: "failed", message: { key: "Autenticazione annullata.", arg: null, arg2: null } },
      prompt: question,
    });
    expect(pending("connection_user")).toBe(0);
    expect(view.container.querySelector(".status-text")!.textContent).toBe("Authentication cancelled.");
    expect(view.container.querySelector("[data-action=reconnect]")).not.toBeNull();
    expect(document.querySelector(".modal h2")!.textContent).toBe("Password");
    click(document.querySelector(".modal .btn:not(.primary)"));
    await flush();
    expect(args("sftp_answer")).toEqual({ promptId: "p1", answers: null });
    expect(document.querySelector(".modal")).toBeNull();
    await view.unmount();
  });
});

describe("the panes", () => {
  it("lists both home folders of a session that is already connected, without connecting", async () => {
    const view = await connectedTab();
    await answer("sftp_list", listing("/home/anna", [["old.txt", false]]));
    expect(pending("connection_user") + pending("sftp_connect")).toBe(0);
    const names = [...view.container.querySelectorAll("[data-pane=local] .entry-name")].map((e) => e.textContent);
    expect(names).toEqual(["docs", "a.txt"]);
    expect(view.container.querySelector("[data-pane=remote] .pane-path")!.textContent).toBe("/home/anna");
    await view.unmount();
  });

  it("shows the listing asked for last when an earlier one answers later", async () => {
    const view = await connectedTab();
    await answer("sftp_list", listing("/home/anna", []));
    entry(view.container, "local", "docs")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    click(view.container.querySelector("[data-pane=local] [data-action=reload]"));
    await flush();
    const [first, second] = bridge.commands("local_list");
    expect([first.message.args, second.message.args]).toEqual([{ path: "/home/me/docs" }, { path: "/home/me" }]);
    bridge.messages.length = 0;
    second.answer(listing("/home/me", [["a.txt", false]]));
    await flush();
    first.answer(listing("/home/me/docs", [["deep.txt", false]]));
    await flush();
    expect(view.container.querySelector("[data-pane=local] .pane-path")!.textContent).toBe("/home/me");
    expect(entry(view.container, "local", "a.txt")).not.toBeNull();
    await view.unmount();
  });

  it("renames to the trimmed name, lists again, and then shows the failure", async () => {
    const view = await connectedTab();
    await answer("sftp_list", listing("/home/anna", [["old.txt", false], ["new.txt", false]]));
    entry(view.container, "remote", "old.txt")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 }));
    await flush();
    const items = [...document.querySelectorAll(".menu-item")];
    expect(items.map((i) => i.textContent)).toEqual(["Download", "Rename…", "Delete…"]);
    click(items[1]);
    await flush();
    const input = document.querySelector<HTMLInputElement>(".modal input")!;
    expect(input.value).toBe("old.txt");
    input.value = "  new.txt ";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await flush();
    document.querySelector<HTMLFormElement>(".modal form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    const rename = bridge.take("sftp_rename");
    expect(rename.message.args).toEqual({ id: ID, from: "/home/anna/old.txt", to: "/home/anna/new.txt" });
    rename.reject({ key: "Impossibile rinominare in %@", arg: "/home/anna/new.txt", arg2: "esiste gia'" });
    await flush();
    expect(view.container.querySelector("[data-pane=remote] .error-line")).toBeNull();
    await answer("sftp_list", listing("/home/anna", [["old.txt", false], ["new.txt", false]]));
    expect(view.container.querySelector("[data-pane=remote] .error-line")!.textContent).toBe(
      "Cannot rename to /home/anna/new.txt: already exists",
    );
    await view.unmount();
  });

  it("uploads the selected local entries into the remote folder, and downloads into the local one", async () => {
    const view = await connectedTab();
    await answer("sftp_list", listing("/home/anna", [["r", true]]));
    click(entry(view.container, "local", "docs"));
    click(entry(view.container, "local", "a.txt"), { ctrlKey: true });
    await flush();
    click(view.container.querySelector("#sftp-upload"));
    await flush();
    const upload = bridge.take("sftp_upload");
    expect(upload.message.args).toEqual({ id: ID, paths: ["/home/me/docs", "/home/me/a.txt"], into: "/home/anna" });
    upload.answer(null);
    await flush();
    await answer("sftp_list", listing("/home/anna", [["r", true]]));
    click(entry(view.container, "remote", "r"));
    await flush();
    click(view.container.querySelector("#sftp-download"));
    await flush();
    expect(args("sftp_download")).toEqual({ id: ID, items: [["/home/anna/r", true]], into: "/home/me" });
    await view.unmount();
  });

  it("lists both panes at once after a download, and shows its failure once both have answered", async () => {
    const view = await connectedTab();
    await answer("sftp_list", listing("/home/anna", [["r.txt", false]]));
    click(entry(view.container, "remote", "r.txt"));
    await flush();
    click(view.container.querySelector("#sftp-download"));
    await flush();
    bridge.take("sftp_download").reject({ key: "Operazione annullata.", arg: null, arg2: null });
    await flush();
    const remote = bridge.take("sftp_list");
    expect(remote.message.args).toEqual({ id: ID, path: "/home/anna" });
    await answer("local_list", listing("/home/me", [["docs", true], ["r.txt", false]]));
    expect(entry(view.container, "local", "r.txt")).not.toBeNull();
    expect(view.container.querySelector("[data-pane=remote] .error-line")).toBeNull();
    expect(view.container.querySelector("[data-pane=remote] .loading-pill")).not.toBeNull();
    remote.answer(listing("/home/anna", [["r.txt", false]]));
    await flush();
    expect(view.container.querySelector("[data-pane=remote] .error-line")!.textContent).toBe("Operation cancelled.");
    await view.unmount();
  });

  it("shows this tab's transfer with a cancel button, and not another tab's", async () => {
    const view = await connectedTab();
    await answer("sftp_list", listing("/home/anna", []));
    await event("sftp-progress", { id: "OTHER", progress: { title: "Upload", file: "x", done: 1, total: 2 } });
    expect(view.container.querySelector("#transfer-bar")).toBeNull();
    await event("sftp-progress", { id: ID, progress: { title: "Download", file: "big.iso", done: 500, total: 1000 } });
    expect(view.container.querySelector(".transfer-text")!.textContent).toBe("Download: big.iso");
    expect(view.container.querySelector<HTMLProgressElement>("#transfer-bar progress")!.value).toBe(500);
    click(view.container.querySelector("#transfer-cancel"));
    await flush();
    expect(args("sftp_cancel")).toEqual({ id: ID });
    await event("sftp-progress", { id: ID, progress: null });
    expect(view.container.querySelector("#transfer-bar")).toBeNull();
    await view.unmount();
  });

  it.each([
    ["inside the remote pane", true, { x: 300, y: 200 }, true],
    ["outside the remote pane", true, { x: 50, y: 200 }, false],
    ["on a tab that is not shown", false, { x: 300, y: 200 }, false],
  ])("uploads files dropped from other programs %s: %s", async (_, active, position, uploads) => {
    const view = await connectedTab(active);
    await answer("sftp_list", listing("/srv", []));
    const pane = view.container.querySelector<HTMLElement>("[data-pane=remote]")!;
    pane.getBoundingClientRect = () => ({ left: 200, top: 100, right: 400, bottom: 300 }) as DOMRect;
    await event(DRAG_DROP_EVENT, { type: "over", position });
    expect(pane.classList.contains("dropping")).toBe(uploads);
    await event(DRAG_DROP_EVENT, { type: "drop", paths: ["/tmp/a", "/tmp/b"], position });
    expect(pane.classList.contains("dropping")).toBe(false);
    if (uploads) expect(args("sftp_upload")).toEqual({ id: ID, paths: ["/tmp/a", "/tmp/b"], into: "/srv" });
    else expect(pending("sftp_upload")).toBe(0);
    await view.unmount();
  });
});
