// The state hooks against a stand-in bridge whose answers and events the test releases by hand.
import { afterEach, describe, expect, it, vi } from "vitest";
import { deliverEvent, FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { freshBridge } from "./standIn";

// Subscriptions complete at once unless a test holds them, to see what happens when one completes late.
const subscriptions = vi.hoisted(() => ({
  hold: false,
  held: [] as { release(): void }[],
  ended: [] as string[],
}));

vi.mock("../src/lib/event", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/lib/event")>();
  return {
    ...real,
    listen: (name: string, handler: (payload: unknown) => void) => {
      const made = real.listen(name, handler).then((stop) => () => {
        subscriptions.ended.push(name);
        stop();
      });
      if (!subscriptions.hold) return made;
      return new Promise((resolve) => subscriptions.held.push({ release: () => resolve(made) }));
    },
  };
});

import { useLiveState, useSystemUser, useTermSettings, useUserResolver } from "../src/hooks/state";
import { callCommand } from "../src/lib/bridge";
import { defaultTermSettings } from "../src/lib/settings";
import type { Connection } from "../src/lib/types";

let bridge: FakeBridge;

afterEach(() => {
  subscriptions.hold = false;
  subscriptions.held = [];
  subscriptions.ended = [];
  document.body.innerHTML = "";
});

// Records every value the hook shows.
function Probe({ event, cmd, seen }: { event: string; cmd: string; seen: unknown[] }) {
  const value = useLiveState(event, () => callCommand(cmd), "initial" as unknown);
  seen.push(value);
  return <span>{JSON.stringify(value)}</span>;
}

describe("useLiveState", () => {
  it("subscribes before it loads, then shows the answer and every later payload", async () => {
    bridge = freshBridge();
    subscriptions.hold = true;
    const seen: unknown[] = [];
    const view = await mount(<Probe event="keys-changed" cmd="keys_state" seen={seen} />);
    expect(bridge.commands("keys_state")).toHaveLength(0);
    subscriptions.held[0].release();
    await flush();
    expect(bridge.commands("keys_state")).toHaveLength(1);
    bridge.take("keys_state").answer({ keys: [], hasPassword: true });
    await flush();
    expect(view.container.textContent).toBe('{"keys":[],"hasPassword":true}');
    deliverEvent("keys-changed", { keys: [{ id: "K" }], hasPassword: true });
    await flush();
    expect(view.container.textContent).toBe('{"keys":[{"id":"K"}],"hasPassword":true}');
    await view.unmount();
  });

  it("keeps a payload that arrived before the answer", async () => {
    bridge = freshBridge();
    const seen: unknown[] = [];
    const view = await mount(<Probe event="snippets-changed" cmd="snippets_list" seen={seen} />);
    await flush();
    deliverEvent("snippets-changed", ["newer"]);
    await flush();
    bridge.take("snippets_list").answer(["older"]);
    await flush();
    expect(view.container.textContent).toBe('["newer"]');
    await view.unmount();
  });

  it("takes a null answer, ignores an absent one, and keeps the value when the load fails", async () => {
    bridge = freshBridge();
    const seen: unknown[] = [];
    const a = await mount(<Probe event="e1" cmd="c1" seen={seen} />);
    const b = await mount(<Probe event="e2" cmd="c2" seen={[]} />);
    const c = await mount(<Probe event="e3" cmd="c3" seen={[]} />);
    await flush();
    bridge.take("c1").answer(null);
    bridge.take("c2").reject({ key: "Nessuna cartella degli host.", arg: null, arg2: null });
    // An answer of undefined cannot travel as JSON; a loader may still produce one.
    bridge.take("c3").answer(undefined);
    await flush();
    expect(a.container.textContent).toBe("null");
    expect(b.container.textContent).toBe('"initial"');
    deliverEvent("e2", "after failure");
    await flush();
    expect(b.container.textContent).toBe('"after failure"');
    await Promise.all([a.unmount(), b.unmount(), c.unmount()]);
  });

  it("ignores an answer that arrives after the view went away", async () => {
    bridge = freshBridge();
    const seen: unknown[] = [];
    const view = await mount(<Probe event="settings-changed" cmd="settings_get" seen={seen} />);
    await flush();
    const pending = bridge.take("settings_get");
    await view.unmount();
    const renders = seen.length;
    pending.answer({ late: true });
    deliverEvent("settings-changed", { late: true });
    await flush();
    expect(seen.length).toBe(renders);
    expect(subscriptions.ended).toEqual(["settings-changed"]);
  });

  it("ends a subscription that completes after the view went away, and never loads", async () => {
    bridge = freshBridge();
    subscriptions.hold = true;
    const seen: unknown[] = [];
    const view = await mount(<Probe event="session-users-changed" cmd="session_users" seen={seen} />);
    await view.unmount();
    expect(subscriptions.ended).toEqual([]);
    subscriptions.held[0].release();
    await flush();
    expect(subscriptions.ended).toEqual(["session-users-changed"]);
    expect(bridge.commands("session_users")).toHaveLength(0);
    deliverEvent("session-users-changed", { A: "root" });
    await flush();
    expect(seen.every((value) => value === "initial")).toBe(true);
  });

  it("starts a new run when the event name changes and forgets the old one", async () => {
    bridge = freshBridge();
    const seen: unknown[] = [];
    const view = await mount(<Probe event="old" cmd="load_old" seen={seen} />);
    await flush();
    const oldAnswer = bridge.take("load_old");
    await view.rerender(<Probe event="new" cmd="load_new" seen={seen} />);
    await flush();
    expect(subscriptions.ended).toEqual(["old"]);
    // The value is not reset when a run starts.
    expect(view.container.textContent).toBe('"initial"');
    oldAnswer.answer("from old");
    deliverEvent("old", "old payload");
    await flush();
    expect(view.container.textContent).toBe('"initial"');
    bridge.take("load_new").answer("from new");
    await flush();
    expect(view.container.textContent).toBe('"from new"');
    await view.unmount();
  });

  it("does not start a run for a new loader under the same name", async () => {
    bridge = freshBridge();
    const seen: unknown[] = [];
    const view = await mount(<Probe event="same" cmd="first" seen={seen} />);
    await flush();
    await view.rerender(<Probe event="same" cmd="second" seen={seen} />);
    await flush();
    expect(bridge.commands("second")).toHaveLength(0);
    expect(bridge.commands("first")).toHaveLength(1);
    await view.unmount();
  });

  it("shares one subscription and one load between the views that start together", async () => {
    bridge = freshBridge();
    const first = await mount(
      <>
        <Probe event="settings-changed" cmd="settings_get" seen={[]} />
        <Probe event="settings-changed" cmd="settings_get" seen={[]} />
      </>,
    );
    await flush();
    expect(bridge.commands("settings_get")).toHaveLength(1);
    bridge.take("settings_get").answer({ fontSize: 15 });
    await flush();
    expect(first.container.textContent).toBe('{"fontSize":15}{"fontSize":15}');
    deliverEvent("settings-changed", { fontSize: 16 });
    await flush();
    expect(first.container.textContent).toBe('{"fontSize":16}{"fontSize":16}');
    await first.unmount();
    expect(subscriptions.ended).toEqual(["settings-changed"]);
  });

  it("asks again for every view when one joins a run whose load has finished, and ends with the last view", async () => {
    bridge = freshBridge();
    const first = await mount(<Probe event="keys-changed" cmd="keys_state" seen={[]} />);
    await flush();
    bridge.take("keys_state").answer("first answer");
    await flush();
    const seenLater: unknown[] = [];
    const later = await mount(<Probe event="keys-changed" cmd="keys_state" seen={seenLater} />);
    await flush();
    // The later view starts from what the run knows, then both take the new answer.
    expect(seenLater[0]).toBe("first answer");
    expect(bridge.commands("keys_state")).toHaveLength(1);
    bridge.take("keys_state").answer("second answer");
    await flush();
    expect(first.container.textContent).toBe('"second answer"');
    expect(later.container.textContent).toBe('"second answer"');
    await first.unmount();
    expect(subscriptions.ended).toEqual([]);
    deliverEvent("keys-changed", "payload");
    await flush();
    expect(later.container.textContent).toBe('"payload"');
    await later.unmount();
    expect(subscriptions.ended).toEqual(["keys-changed"]);
  });

  it("never lets an answer replace a payload that came while it was on its way, for a reload too", async () => {
    bridge = freshBridge();
    const first = await mount(<Probe event="snippets-changed" cmd="snippets_list" seen={[]} />);
    await flush();
    bridge.take("snippets_list").answer(["loaded"]);
    await flush();
    const later = await mount(<Probe event="snippets-changed" cmd="snippets_list" seen={[]} />);
    await flush();
    const reload = bridge.take("snippets_list");
    deliverEvent("snippets-changed", ["newer"]);
    await flush();
    reload.answer(["older"]);
    await flush();
    expect(first.container.textContent).toBe('["newer"]');
    expect(later.container.textContent).toBe('["newer"]');
    await Promise.all([first.unmount(), later.unmount()]);
  });

  it("calls the loader of the render that started the run, even when a new one comes before it stands", async () => {
    bridge = freshBridge();
    subscriptions.hold = true;
    const view = await mount(<Probe event="held" cmd="first" seen={[]} />);
    await view.rerender(<Probe event="held" cmd="second" seen={[]} />);
    subscriptions.held[0].release();
    await flush();
    expect(bridge.commands("second")).toHaveLength(0);
    expect(bridge.commands("first")).toHaveLength(1);
    await view.unmount();
  });
});

describe("concrete hooks", () => {
  it("shows the default settings until settings_get answers, then a payload whole", async () => {
    bridge = freshBridge();
    let shown: unknown;
    function Settings() {
      shown = useTermSettings();
      return null;
    }
    const view = await mount(<Settings />);
    await flush();
    expect(shown).toEqual(defaultTermSettings);
    expect(Object.keys(shown as object)).toEqual([
      "autoreconnect", "copyOnSelect", "bell", "altMeta", "brightBold", "term", "cursor", "cursorBlink",
      "fontFamily", "fontSize", "userMode", "defaultUser", "defaultPort", "showStatusBar", "shortcuts",
    ]);
    bridge.take("settings_get").answer({ ...defaultTermSettings, fontSize: 15 });
    await flush();
    expect((shown as { fontSize: number }).fontSize).toBe(15);
    const payload = { ...defaultTermSettings, bell: true };
    deliverEvent("settings-changed", payload);
    await flush();
    expect(shown).toEqual(payload);
    await view.unmount();
  });

  it("asks system_user once per page and resolves the user names of connections", async () => {
    bridge = freshBridge();
    let resolver: ReturnType<typeof useUserResolver> | undefined;
    let otherName = "unset";
    function Resolver() {
      resolver = useUserResolver();
      return null;
    }
    function Other() {
      otherName = useSystemUser();
      return null;
    }
    const view = await mount(
      <div>
        <Resolver />
        <Other />
      </div>,
    );
    await flush();
    expect(bridge.commands("system_user")).toHaveLength(1);
    expect(resolver!.mode).toBe("ask");
    bridge.take("system_user").answer("alice");
    bridge.take("settings_get").answer({ ...defaultTermSettings, userMode: "system" });
    bridge.take("session_users").answer({ "ABC-1": "bob" });
    await flush();
    expect(otherName).toBe("alice");
    const connection = { id: "abc-1", name: "web", host: "web.example", port: 22, username: "", auth: "password" } as Connection;
    expect(resolver!.mode).toBe("system");
    expect(resolver!.system).toBe("alice");
    expect(resolver!.userOf(connection)).toBe("alice");
    deliverEvent("settings-changed", { ...defaultTermSettings, userMode: "ask" });
    await flush();
    expect(resolver!.userOf(connection)).toBe("bob");
    expect(resolver!.canConnect({ ...connection, host: "" })).toBe(false);

    // A later view waits on the same answer.
    const later = await mount(<Other />);
    await flush();
    expect(bridge.commands("system_user")).toHaveLength(0);
    expect(otherName).toBe("alice");
    await later.unmount();
    await view.unmount();
  });
});
