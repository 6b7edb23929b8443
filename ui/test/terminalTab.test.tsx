// The terminal tab against a stand-in bridge: the order of subscribe, snapshot and connect, and what reaches
// the widget. The widget is the real xterm.js in jsdom.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import "./terminalDom";
import { deliverEvent, type FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { freshBridge } from "./standIn";

const fake = vi.hoisted(() => ({ written: [] as string[] }));
vi.hoisted(() => {
  Object.defineProperty(navigator, "languages", { value: ["it-IT"], configurable: true });
});

// What the view writes into its widget, as text.
vi.mock("../src/terminal/base64", () => ({
  decodeBase64: (text: string) => {
    fake.written.push(atob(text));
    return new Uint8Array();
  },
}));

import { TerminalTab } from "../src/terminal/TerminalTab";
import type { Connection } from "../src/lib/types";
import { defaultTermSettings } from "../src/lib/settings";

let bridge: FakeBridge;

afterEach(() => {
  document.body.innerHTML = "";
  fake.written = [];
});

const host: Connection = {
  id: "H1",
  name: "web",
  host: "web.example",
  port: 22,
  username: "root",
  auth: "password",
  startupSnippetID: "S1",
};

async function mountTab(connection: Connection = host) {
  bridge = freshBridge({
    settings_get: defaultTermSettings,
    session_users: {},
    system_user: "me",
    terminal_resize: null,
  });
  const view = await mount(<TerminalTab id="T1" connection={connection} active={true} />);
  await flush();
  bridge.take("snippets_list").answer([{ version: 1, id: "S1", label: "", script: "uptime" }]);
  await flush();
  return view;
}

const data = (seq: number, text: string) => ({ id: "T1", seq, data: btoa(text) });

describe("TerminalTab", () => {
  it("writes events that came before the snapshot after it, once; a tab that had output is not connected again", async () => {
    await mountTab();
    // Subscribed before it asked for the snapshot.
    expect(bridge.commands("terminal_snapshot")).toHaveLength(1);
    deliverEvent("terminal-data", data(1, "\x1bc"));
    deliverEvent("terminal-data", { id: "OTHER", seq: 5, data: btoa("other tab") });
    deliverEvent("terminal-data", data(2, "hello"));
    bridge.take("terminal_snapshot").answer({ state: { kind: "idle" }, screen: btoa("\x1bc"), seq: 1, prompt: null });
    await flush();
    expect(fake.written).toEqual(["\x1bc", "hello"]);
    deliverEvent("terminal-data", data(2, "hello"));
    deliverEvent("terminal-data", data(3, "!"));
    expect(fake.written).toEqual(["\x1bc", "hello", "!"]);
    // idle with seq 1: this tab had a session before, so it is not connected again by itself.
    expect(bridge.commands("connection_user")).toHaveLength(0);
  });

  it.each([
    ["connected", { kind: "connected", subtitle: "root@web" }, 9],
    ["failed", { kind: "failed", message: { key: "Connessione interrotta.", arg: null, arg2: null } }, 3],
  ])("re-attaches a %s tab without connecting", async (_, state, seq) => {
    await mountTab();
    bridge.take("terminal_snapshot").answer({ state, screen: btoa("$ ls\r\n"), seq, prompt: null });
    await flush();
    expect(fake.written).toEqual(["$ ls\r\n"]);
    expect(bridge.commands("connection_user")).toHaveLength(0);
    expect(bridge.commands("terminal_connect")).toHaveLength(0);
  });

  it("connects a brand-new tab with its start-up snippet and the widget's size", async () => {
    await mountTab();
    bridge.take("terminal_snapshot").answer({ state: { kind: "idle" }, screen: "", seq: 0, prompt: null });
    await flush();
    bridge.take("connection_user").answer("root");
    await flush();
    const args = bridge.take("terminal_connect").message.args as Record<string, unknown>;
    expect(args).toMatchObject({ id: "T1", connection: host, startup: "uptime" });
    expect(typeof args.cols).toBe("number");
  });

  it("asks for the user name instead of connecting when the host has none", async () => {
    await mountTab({ ...host, username: "", startupSnippetID: "GONE" });
    bridge.take("terminal_snapshot").answer({ state: { kind: "idle" }, screen: "", seq: 0, prompt: null });
    await flush();
    bridge.take("connection_user").answer("");
    await flush();
    expect(document.querySelector(".modal h2")?.textContent).toBe("Utente");
    const field = document.querySelector(".modal input") as HTMLInputElement;
    await act(() => {
      field.value = " alice ";
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => {
      (document.querySelector(".modal form") as HTMLFormElement).requestSubmit();
    });
    expect(bridge.take("session_user_set").message.args).toEqual({ id: "H1", user: "alice" });
    bridge.messages.splice(0);
  });

  it("shows the server's question and sends the answer; a null prompt closes it", async () => {
    await mountTab();
    const prompt = { promptId: "p1", prompt: { title: "Password", instruction: "", fields: [{ text: "Password:", echo: false }] } };
    bridge.take("terminal_snapshot").answer({ state: { kind: "connecting" }, screen: "", seq: 1, prompt });
    await flush();
    expect(document.querySelector(".modal input[type=password]")).not.toBeNull();
    deliverEvent("terminal-prompt", { id: "T1", prompt: null });
    await flush();
    expect(document.querySelector(".modal")).toBeNull();
    deliverEvent("terminal-prompt", { id: "T1", prompt: { ...prompt, promptId: "p2" } });
    await flush();
    const field = document.querySelector(".modal input") as HTMLInputElement;
    await act(() => {
      field.value = "secret";
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => {
      (document.querySelector(".modal form") as HTMLFormElement).requestSubmit();
    });
    expect(bridge.take("prompt_answer").message.args).toEqual({ promptId: "p2", answers: ["secret"] });
  });

  it("writes the reconnect line and shows the state in the status bar", async () => {
    await mountTab();
    bridge.take("terminal_snapshot").answer({ state: { kind: "connected", subtitle: "root@web" }, screen: "", seq: 4, prompt: null });
    await flush();
    expect(document.querySelector(".statusbar")).toBeNull();
    deliverEvent("terminal-state", { id: "T1", state: { kind: "reconnecting", attempt: 1 } });
    await flush();
    expect(document.querySelector(".status-text")?.textContent).toBe(
      "Connessione persa: riconnessione tra 3 secondi (tentativo 1 di 3)…",
    );
    expect(document.querySelector(".terminal-disconnect")).not.toBeNull();
  });

  it("pastes the primary selection on a middle press and the clipboard on a right click, once each", async () => {
    await mountTab();
    bridge.take("terminal_snapshot").answer({ state: { kind: "connected", subtitle: "root@web" }, screen: "", seq: 4, prompt: null });
    await flush();
    const screen = document.querySelector(".terminal-box .xterm-screen") as HTMLElement;
    const reads = () => bridge.messages.filter((m) => m.message.plugin === "clipboard" && m.message.op === "read_text");
    const button = (target: EventTarget, type: string, which: number) => {
      const event = new MouseEvent(type, { button: which, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event;
    };
    const pasted = async (selection: string, text: string) => {
      expect(reads().map((m) => m.message.args)).toEqual([{ selection }]);
      const read = reads()[0];
      bridge.messages.splice(bridge.messages.indexOf(read), 1);
      read.answer(text);
      await flush();
      expect(bridge.take("terminal_write").message.args).toEqual({ id: "T1", data: text });
      expect(bridge.commands("terminal_write")).toHaveLength(0);
    };

    button(screen, "mousedown", 1);
    await flush();
    await pasted("primary", "echo PRIM");
    // The web view's own paste at the release would type a second time.
    expect(button(screen, "mouseup", 1).defaultPrevented).toBe(true);

    await act(() => {
      button(screen, "contextmenu", 2);
    });
    await flush();
    await pasted("clipboard", "echo CLIP");

    // A middle click outside the terminal is the web view's, as in any other field.
    button(document.body, "mousedown", 1);
    expect(button(document.body, "mouseup", 1).defaultPrevented).toBe(false);
    await flush();
    expect(reads()).toHaveLength(0);
  });
});
