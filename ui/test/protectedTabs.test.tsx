// Terminal and SFTP tabs of a protected host against a stand-in bridge: the session starts only once the user is
// confirmed (the program's own check in the installed edition, the master password in the portable one), and a
// refusal shows its text in the tab. The terminal widget is the real xterm.js in jsdom.
import { afterEach, describe, expect, it } from "vitest";
import "./terminalDom";
import type { FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { freshBridge } from "./standIn";

import { defaultTermSettings } from "../src/lib/settings";
import { currentPortableInfo } from "../src/lib/portable";
import type { Connection } from "../src/lib/types";
import { currentWindow } from "../src/lib/window";
import { SftpTab } from "../src/sftp/SftpTab";
import { TerminalTab } from "../src/terminal/TerminalTab";

let bridge: FakeBridge;

afterEach(() => {
  document.body.innerHTML = "";
  currentPortableInfo.state = "installed";
});

const locked: Connection = {
  id: "H1",
  name: "web",
  host: "web.example",
  port: 22,
  username: "anna",
  auth: "password",
  requireBiometrics: true,
};

// Each tab kind: how it mounts, the snapshot of a tab that never connected, the reason it gives and the command
// that starts its session.
const tabs = [
  {
    kind: "terminal",
    view: () => <TerminalTab id="T1" connection={locked} active={true} />,
    snapshot: { state: { kind: "idle" }, screen: "", seq: 0, prompt: null },
    reason: "Connect to web",
    start: "terminal_connect",
  },
  {
    kind: "SFTP",
    view: () => <SftpTab id="T1" connection={locked} active={true} window={currentWindow} />,
    snapshot: { state: { kind: "idle" }, prompt: null },
    reason: "Open SFTP on web",
    start: "sftp_connect",
  },
];

async function openTab(tab: (typeof tabs)[number], edition: typeof currentPortableInfo.state = "installed") {
  bridge = freshBridge({
    settings_get: defaultTermSettings,
    session_users: {},
    system_user: "me",
    snippets_list: [],
    terminal_resize: null,
    local_home: "/home/me",
    local_list: { path: "/home/me", entries: [] },
  });
  currentPortableInfo.state = edition;
  const view = await mount(tab.view());
  await flush();
  bridge.take(tab.kind === "terminal" ? "terminal_snapshot" : "sftp_snapshot").answer(tab.snapshot);
  await flush();
  bridge.take("connection_user").answer("anna");
  await flush();
  return view;
}

describe.each(tabs)("a $kind tab of a protected host", (tab) => {
  it("connects only once the user is confirmed, with the tab's reason", async () => {
    const view = await openTab(tab);
    expect(bridge.commands(tab.start)).toHaveLength(0);
    const verify = bridge.take("verify_user");
    expect(verify.message.args).toEqual({ reason: tab.reason });
    verify.answer(null);
    await flush();
    expect(bridge.take(tab.start).message.args).toMatchObject({ id: "T1", connection: locked });
    bridge.messages.length = 0;
    await view.unmount();
  });

  it("does not connect when the check is refused, and shows why", async () => {
    const view = await openTab(tab);
    bridge.take("verify_user").answer({ key: "Autenticazione annullata.", arg: null, arg2: null });
    await flush();
    expect(bridge.commands(tab.start)).toHaveLength(0);
    expect(document.querySelector(".status-text")?.textContent).toBe("Authentication cancelled.");
    bridge.messages.length = 0;
    await view.unmount();
  });

  it("does not connect in the portable edition when no master password is given", async () => {
    // A portable window whose master-password dialog is not mounted answers every request with a refusal.
    const view = await openTab(tab, "unlocked");
    await flush();
    expect(bridge.commands("verify_user")).toHaveLength(0);
    expect(bridge.commands(tab.start)).toHaveLength(0);
    expect(document.querySelector(".status-text")?.textContent).toBe("Authentication cancelled.");
    bridge.messages.length = 0;
    await view.unmount();
  });
});
