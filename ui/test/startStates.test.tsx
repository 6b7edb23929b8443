// The states the home shows, asked at the window's start beside the host store: the home renders once, with all
// of them.
import { render } from "preact";
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deliverEvent, FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { freshBridge } from "./standIn";

const ended = vi.hoisted(() => [] as string[]);

vi.mock("../src/lib/event", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/lib/event")>();
  return {
    ...real,
    listen: (name: string, handler: (payload: unknown) => void) =>
      real.listen(name, handler).then((stop) => () => {
        ended.push(name);
        stop();
      }),
  };
});

import {
  forgetSystemUser,
  useSnippets,
  useStartStates,
  useSystemUser,
  useTermSettings,
  useUserResolver,
} from "../src/hooks/state";
import { callCommand } from "../src/lib/bridge";
import { defaultTermSettings } from "../src/lib/settings";
import type { Connection, Snippet } from "../src/lib/types";

const startCommands = ["settings_get", "session_users", "snippets_list", "system_user"];

let bridge: FakeBridge;

afterEach(() => {
  forgetSystemUser();
  ended.length = 0;
  document.body.innerHTML = "";
});

const host = { id: "abc-1", name: "web", host: "web.example", port: 22, username: "", auth: "password" } as Connection;

// What the home showed at each of its renders.
interface Shown {
  user: string;
  fontSize: number;
  snippets: number;
}

function Home({ shown }: { shown: Shown[] }) {
  const users = useUserResolver();
  const settings = useTermSettings();
  const snippets = useSnippets();
  shown.push({ user: users.userOf(host), fontSize: settings.fontSize, snippets: snippets.length });
  return <span>{users.userOf(host)}</span>;
}

function AfterViews({ run }: { run: () => void }) {
  useEffect(run, []);
  return null;
}

// The frame as the window's root has it: the host store and the start states asked together, the home once
// all have answered, and the runs let go after the home's views have joined them.
function Frame({ shown }: { shown: Shown[] }) {
  const [archive, setArchive] = useState<unknown>(null);
  useLayoutEffect(() => {
    void callCommand("store_start").then(setArchive);
  }, []);
  const states = useStartStates();
  const settings = useTermSettings();
  useSnippets();
  // Like the root's own work once the archive is there: an effect still waiting when the home renders.
  useEffect(() => {}, [archive !== null]);
  if (archive === null || !states.ready) return <i>{settings.fontSize}</i>;
  return (
    <>
      <Home shown={shown} />
      <AfterViews run={states.taken} />
    </>
  );
}

const snippet: Snippet = { id: "s1", label: "uptime", script: "uptime" };

function answerStart(settings: unknown = { ...defaultTermSettings, userMode: "system", fontSize: 15 }) {
  bridge.take("store_start").answer({});
  bridge.take("system_user").answer("alice");
  bridge.take("session_users").answer({});
  bridge.take("snippets_list").answer([snippet]);
  bridge.take("settings_get").answer(settings);
}

describe("useStartStates", () => {
  it("asks every state of the home at once and holds the home until the last has answered", async () => {
    bridge = freshBridge();
    const shown: Shown[] = [];
    const view = await mount(<Frame shown={shown} />);
    await flush();
    for (const cmd of ["store_start", ...startCommands]) expect(bridge.commands(cmd)).toHaveLength(1);
    bridge.take("store_start").answer({});
    bridge.take("system_user").answer("alice");
    bridge.take("session_users").answer({ "ABC-1": "bob" });
    bridge.take("snippets_list").answer([snippet]);
    await flush();
    expect(shown).toEqual([]);
    bridge.take("settings_get").answer({ ...defaultTermSettings, userMode: "ask", fontSize: 15 });
    await flush();
    expect(view.container.textContent).toBe("bob");
    await view.unmount();
  });

  it("renders the home once, with every answer, and its views ask nothing again; a view opened later does", async () => {
    bridge = freshBridge();
    const shown: Shown[] = [];
    const view = await mount(<Frame shown={shown} />);
    await flush();
    answerStart();
    await flush();
    await flush();
    expect(shown).toEqual([{ user: "alice", fontSize: 15, snippets: 1 }]);
    for (const cmd of startCommands) expect(bridge.commands(cmd)).toHaveLength(0);

    // The start no longer holds the runs: a view that opens now reads the state afresh, and so does a dialog
    // asking for the system user's name shows it from its first render.
    let later: unknown;
    let laterUser: string[] = [];
    function Later() {
      later = useTermSettings();
      laterUser = [...laterUser, useSystemUser()];
      return null;
    }
    const opened = await mount(<Later />);
    await flush();
    expect(bridge.commands("settings_get")).toHaveLength(1);
    expect(laterUser[0]).toBe("alice");
    bridge.take("settings_get").answer({ ...defaultTermSettings, fontSize: 20 });
    await flush();
    expect((later as { fontSize: number }).fontSize).toBe(20);
    expect(shown.at(-1)!.fontSize).toBe(20);
    await opened.unmount();
    await view.unmount();
    expect(ended.sort()).toEqual(["session-users-changed", "settings-changed", "snippets-changed"]);
  });

  it("takes a payload that came during the start over the answer, and a failed load does not hold the home", async () => {
    bridge = freshBridge();
    const shown: Shown[] = [];
    const view = await mount(<Frame shown={shown} />);
    await flush();
    deliverEvent("snippets-changed", []);
    bridge.take("store_start").answer({});
    bridge.take("system_user").answer("alice");
    bridge.take("snippets_list").answer([snippet]);
    bridge.take("settings_get").reject({ key: "Impossibile leggere le impostazioni.", arg: null, arg2: null });
    bridge.take("session_users").answer({});
    await flush();
    expect(shown).toEqual([{ user: "", fontSize: defaultTermSettings.fontSize, snippets: 0 }]);
    // The failed state is asked again by the home's views; the others are not.
    expect(bridge.commands("settings_get")).toHaveLength(1);
    expect(bridge.commands("snippets_list")).toHaveLength(0);
    bridge.take("settings_get").answer({ ...defaultTermSettings, fontSize: 17 });
    await flush();
    expect(shown.at(-1)!.fontSize).toBe(17);
    await view.unmount();
  });

  it("keeps the runs for the home's views even when the root's own effects are still waiting", async () => {
    // The page's own scheduling, without act(): renders after each answer, effects after the next frame.
    bridge = freshBridge();
    const shown: Shown[] = [];
    const container = document.createElement("div");
    document.body.appendChild(container);
    render(<Frame shown={shown} />, container);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 60));
    await settle();
    bridge.take("store_start").answer({});
    await Promise.resolve();
    await Promise.resolve();
    bridge.take("system_user").answer("alice");
    bridge.take("session_users").answer({});
    bridge.take("snippets_list").answer([snippet]);
    bridge.take("settings_get").answer({ ...defaultTermSettings, userMode: "system", fontSize: 15 });
    await settle();
    await settle();
    expect(shown).toEqual([{ user: "alice", fontSize: 15, snippets: 1 }]);
    for (const cmd of startCommands) expect(bridge.commands(cmd)).toHaveLength(0);
    render(null, container);
  });

  it("lets the runs go when the frame goes before the answers", async () => {
    bridge = freshBridge();
    const view = await mount(<Frame shown={[]} />);
    await flush();
    await view.unmount();
    expect(ended.sort()).toEqual(["session-users-changed", "settings-changed", "snippets-changed"]);
    answerStart();
    await flush();
  });
});
