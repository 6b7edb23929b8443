// The frame's stateful parts against a stand-in bridge: the settings editor's saves, the master-password
// requests, the confirmation of the installed edition and the tab manager's exchanges between windows.
import { afterEach, describe, expect, it, vi } from "vitest";
import { deliverEvent, FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { act } from "preact/test-utils";
import { freshBridge } from "./standIn";

vi.hoisted(() => {
  (globalThis as Record<string, unknown>).__ORTIVANE_WINDOW__ = { label: "finestra-a" };
});

import { useSettingsEditor, type SettingsEditor } from "../src/settings/useSettingsEditor";
import { SettingsDialog } from "../src/settings/SettingsDialog";
import { askMasterPassword, confirmUser, setMasterPasswordOpener, type MasterPasswordRequest } from "../src/vault/secrets";
import { forgetLaunch, useTabManager, type TabManager } from "../src/app/useTabManager";
import { defaultTermSettings } from "../src/lib/settings";
import type { TermSettings } from "../src/lib/types";

let bridge: FakeBridge;

afterEach(() => {
  document.body.innerHTML = "";
});

function Editor({ out }: { out: { current?: SettingsEditor } }) {
  out.current = useSettingsEditor();
  return null;
}

describe("settings editor", () => {
  it("waits for the first answer, chains quick saves, and reports a refused save", async () => {
    bridge = freshBridge();
    const out: { current?: SettingsEditor } = {};
    const view = await mount(<Editor out={out} />);
    await flush();
    expect(out.current!.loaded).toBe(false);
    bridge.take("settings_get").answer({ ...defaultTermSettings, fontSize: 20, bell: false });
    await flush();
    expect(out.current!.loaded).toBe(true);

    // Two changes before the program has answered the first: the second keeps the first.
    out.current!.set({ bell: true });
    out.current!.set({ fontSize: 21 });
    const first = bridge.take("settings_set");
    const second = bridge.take("settings_set");
    expect(first.message.args).toEqual({ value: { ...defaultTermSettings, fontSize: 20, bell: true } });
    expect(second.message.args).toEqual({ value: { ...defaultTermSettings, fontSize: 21, bell: true } });
    first.answer(null);
    second.answer(null);
    deliverEvent("settings-changed", { ...defaultTermSettings, fontSize: 21, bell: true });
    await flush();

    // Once nothing is on its way, a change made in another window is the base again.
    deliverEvent("settings-changed", { ...defaultTermSettings, fontSize: 21, bell: true, term: "vt100" });
    await flush();
    out.current!.set({ cursor: "bar" });
    const third = bridge.take("settings_set");
    expect(third.message.args).toEqual({ value: { ...defaultTermSettings, fontSize: 21, bell: true, term: "vt100", cursor: "bar" } });
    third.reject("impossibile scrivere terminale.json: disco pieno");
    await flush();
    expect(out.current!.error).toBe("impossibile scrivere terminale.json: disco pieno");
    expect(out.current!.settings.cursor).toBe("block");
    await view.unmount();
  });
});

describe("settings dialog", () => {
  const click = async (selector: string) => {
    await act(() => (document.querySelector(selector) as HTMLElement).click());
  };
  const key = async (code: string, init: KeyboardEventInit) => {
    await act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code, bubbles: true, cancelable: true, ...init }));
    });
  };
  const sent = () => bridge.commands("settings_set").map((m) => (m.message.args as { value: TermSettings }).value);

  // The program answers a save with its "settings-changed" only after it has written the file: changes made
  // meanwhile are built on what was sent, not on the record still shown.
  it("builds steps and recorded shortcuts on the saves still on their way", async () => {
    bridge = freshBridge();
    bridge.autoAnswers.set("system_user", "me");
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const view = await mount(<SettingsDialog onClose={() => {}} />);
    await flush();
    bridge.take("settings_get").answer(defaultTermSettings);
    await flush();

    await click("[data-settings-tab=appearance]");
    await click("#font-larger");
    await click("#font-larger");
    expect(sent().map((v) => v.fontSize)).toEqual([14, 15]);

    await click("[data-settings-tab=shortcuts]");
    await click("[data-action=newWindow]");
    await key("KeyJ", { key: "j", ctrlKey: true });
    await click("[data-action=newTerminal]");
    // Ctrl+J is on its way to newWindow: taken.
    await key("KeyJ", { key: "j", ctrlKey: true });
    expect(document.querySelector("#shortcut-message")?.textContent).toBe("Already used for “New window”.");
    await key("KeyG", { key: "g", ctrlKey: true });
    expect(sent().map((v) => v.shortcuts)).toEqual([{}, {}, { newWindow: "Ctrl+J" }, { newWindow: "Ctrl+J", newTerminal: "Ctrl+G" }]);
    expect(sent()[3].fontSize).toBe(15);
    await view.unmount();
    vi.restoreAllMocks();
  });
});

describe("master password requests", () => {
  it("answers false without a dialog, and answers a replaced request with false", async () => {
    expect(await askMasterPassword("x")).toBe(false);
    const shown: MasterPasswordRequest[] = [];
    setMasterPasswordOpener((request) => shown.push(request));
    const first = askMasterPassword("Connettersi a a");
    const second = askMasterPassword("Connettersi a b");
    expect(await first).toBe(false);
    shown[1].answer(true);
    expect(await second).toBe(true);
    // The dialog going away answers what it still shows.
    const third = askMasterPassword("Duplicare c");
    setMasterPasswordOpener(null);
    expect(await third).toBe(false);
  });

  it("confirms through the system in the installed edition and shows its refusal in the user's words", async () => {
    bridge = freshBridge();
    const answer = confirmUser("Connettersi a web");
    await flush();
    const call = bridge.take("verify_user");
    expect(call.message.args).toEqual({ reason: "Connettersi a web" });
    call.answer({ key: "Autenticazione annullata.", arg: null, arg2: null });
    expect(await answer).toBe("Authentication cancelled.");
    const confirmed = confirmUser("Connettersi a web");
    await flush();
    bridge.take("verify_user").answer(null);
    expect(await confirmed).toBeNull();
  });

  // A system failure without a message comes with an empty argument, which is no catalogue key (the empty key
  // is the catalogue's credit line).
  it("shows an empty argument of the system's refusal as empty", async () => {
    bridge = freshBridge();
    const answer = confirmUser("Connettersi a web");
    await flush();
    bridge.take("verify_user").answer({ key: "Autenticazione non disponibile: %@ (codice %lld)", arg: "", arg2: "-1" });
    expect(await answer).toBe("Authentication not available:  (code -1)");
  });
});

function Manager({ out, errors, beforeMerge }: { out: { current?: TabManager }; errors: unknown[]; beforeMerge: () => Promise<void> }) {
  out.current = useTabManager({ onError: (e) => errors.push(e), beforeMerge });
  return null;
}

async function startManager(
  launch: unknown,
  beforeMerge: () => Promise<void> = () => Promise.resolve(),
  reloaded = false,
) {
  forgetLaunch();
  // A new window starts without the tabs of an earlier page; a reloaded one keeps them.
  if (!reloaded) sessionStorage.clear();
  const out: { current?: TabManager } = {};
  const errors: unknown[] = [];
  const view = await mount(<Manager out={out} errors={errors} beforeMerge={beforeMerge} />);
  await flush();
  bridge.take("take_launch").answer(launch);
  await flush();
  bridge.take("window_count").answer(2);
  await flush();
  return { out, errors, view };
}

describe("tab manager", () => {
  it("keeps the window's tabs through a reload of the page, without closing their sessions", async () => {
    bridge = freshBridge();
    const first = await startManager(null);
    first.out.current!.open("H", "terminal");
    first.out.current!.open("H", "sftp");
    await flush();
    const before = first.out.current!.tabs;
    await first.view.unmount();
    const again = await startManager(null, undefined, true);
    expect(again.out.current!.tabs).toEqual(before);
    expect(bridge.commands("terminal_close")).toHaveLength(0);
    await again.view.unmount();
  });

  it("adopts a moved tab from its launch, hands its tabs to a gathering window, and goes away", async () => {
    bridge = freshBridge();
    let saved = false;
    const { out, view } = await startManager({ connectionId: "H", kind: "terminal", tabId: "T1" }, async () => {
      saved = true;
    });
    expect(out.current!.tabs).toEqual([{ id: "T1", connectionId: "H", kind: "terminal" }]);
    expect(out.current!.selected).toBe("T1");
    expect(out.current!.windowCount).toBe(2);

    deliverEvent("merge-into", "finestra-a"); // its own announcement: nothing
    deliverEvent("merge-into", "main");
    await flush();
    expect(saved).toBe(true);
    const handOver = bridge.messages.find((m) => m.message.op === "emit_to")!;
    expect(handOver.message.args).toEqual({ target: "main", event: "adopt-tabs", payload: [{ id: "T1", connectionId: "H", kind: "terminal" }] });
    handOver.answer(null);
    await flush();
    expect(out.current!.tabs).toEqual([]);
    expect(bridge.messages.some((m) => m.message.op === "destroy")).toBe(true);
    // No session was closed.
    expect(bridge.commands("terminal_close")).toHaveLength(0);
    await view.unmount();
  });

  it("hands its tabs to one gathering window only when two merges arrive together", async () => {
    bridge = freshBridge();
    let saved: () => void = () => {};
    const save = new Promise<void>((resolve) => (saved = resolve));
    const { out, view } = await startManager({ connectionId: "H", kind: "terminal", tabId: "T1" }, () => save);
    deliverEvent("merge-into", "main");
    deliverEvent("merge-into", "finestra-c");
    await flush();
    saved();
    await flush();
    const handOvers = bridge.messages.filter((m) => m.message.op === "emit_to");
    expect(handOvers.map((m) => (m.message.args as { target: string }).target)).toEqual(["main"]);
    handOvers[0].answer(null);
    await flush();
    expect(out.current!.tabs).toEqual([]);
    expect(bridge.messages.filter((m) => m.message.op === "destroy")).toHaveLength(1);
    await view.unmount();
  });

  it("takes a later merge when the save before an earlier one failed", async () => {
    bridge = freshBridge();
    let fail = true;
    const { view } = await startManager({ connectionId: "H", kind: "terminal", tabId: "T1" }, () =>
      fail ? Promise.reject("disco pieno") : Promise.resolve(),
    );
    deliverEvent("merge-into", "main");
    await flush();
    fail = false;
    deliverEvent("merge-into", "main");
    await flush();
    expect(bridge.messages.filter((m) => m.message.op === "emit_to")).toHaveLength(1);
    await view.unmount();
  });

  it("stays with its tabs when the gathering window is gone, and merges later", async () => {
    bridge = freshBridge();
    const { out, view } = await startManager({ connectionId: "H", kind: "terminal", tabId: "T1" });
    deliverEvent("merge-into", "finestra-gone");
    await flush();
    bridge.messages.find((m) => m.message.op === "emit_to")!.reject("no window labelled finestra-gone");
    await flush();
    expect(out.current!.tabs).toHaveLength(1);
    expect(bridge.messages.some((m) => m.message.op === "destroy")).toBe(false);
    deliverEvent("merge-into", "main");
    await flush();
    const handOvers = bridge.messages.filter((m) => m.message.op === "emit_to");
    expect(handOvers.map((m) => (m.message.args as { target: string }).target)).toEqual(["finestra-gone", "main"]);
    await view.unmount();
  });

  it("keeps its tabs when the save before a merge fails", async () => {
    bridge = freshBridge();
    const { out, view } = await startManager({ connectionId: "H", kind: "terminal", tabId: null }, () => Promise.reject("disco pieno"));
    deliverEvent("merge-into", "main");
    await flush();
    expect(bridge.messages.some((m) => m.message.op === "emit_to" || m.message.op === "destroy")).toBe(false);
    expect(out.current!.tabs).toHaveLength(1);
    await view.unmount();
  });

  it("closes the session of a second SFTP tab it does not adopt", async () => {
    bridge = freshBridge();
    const { out, view } = await startManager(null);
    out.current!.open("H", "sftp");
    await flush();
    const own = out.current!.tabs[0].id;
    deliverEvent("adopt-tabs", [
      { id: own, connectionId: "H", kind: "sftp" },
      { id: "S2", connectionId: "H", kind: "sftp" },
      { id: "T9", connectionId: "H", kind: "terminal" },
    ]);
    await flush();
    expect(out.current!.tabs.map((t) => t.id)).toEqual([own, "T9"]);
    expect(out.current!.selected).toBe("T9");
    expect(bridge.commands("sftp_close").map((m) => m.message.args)).toEqual([{ id: "S2" }]);
    await view.unmount();
  });

  it("puts a tab back where it stood when its new window cannot open", async () => {
    bridge = freshBridge();
    const { out, errors, view } = await startManager(null);
    out.current!.open("A", "terminal");
    out.current!.open("B", "terminal");
    out.current!.open("C", "terminal");
    await flush();
    out.current!.setSelected(out.current!.tabs[2].id);
    await flush();
    const [a, b, c] = out.current!.tabs;
    out.current!.moveToNewWindow(b);
    await flush();
    expect(out.current!.tabs).toEqual([a, c]);
    const call = bridge.take("open_window");
    expect(call.message.args).toEqual({ launch: { connectionId: "B", kind: "terminal", tabId: b.id } });
    call.reject("impossibile creare la finestra");
    await flush();
    expect(out.current!.tabs).toEqual([a, b, c]);
    expect(out.current!.selected).toBe(b.id);
    expect(errors).toEqual(["impossibile creare la finestra"]);
    expect(bridge.commands("terminal_close")).toHaveLength(0);
    await view.unmount();
  });

  it("closes every session when the window is asked to close", async () => {
    bridge = freshBridge();
    bridge.autoAnswers.set("window.destroy", null);
    const { out, view } = await startManager(null);
    out.current!.open("A", "terminal");
    out.current!.open("A", "sftp");
    await flush();
    deliverEvent("ortivane://close-requested", null);
    await flush();
    expect(bridge.commands("terminal_close")).toHaveLength(1);
    expect(bridge.commands("sftp_close")).toHaveLength(1);
    await view.unmount();
  });
});
