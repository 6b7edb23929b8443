// The window's upkeep of its tabs against the host store's states as the program sends them: a hosts folder that
// cannot be used (gone, or an empty stand-in at its place) comes with the reason and closes nothing, whatever
// hosts the state lists; a host really gone closes its tabs with their sessions.
import { afterEach, expect, it, vi } from "vitest";
import { deliverEvent } from "../fakeBridge";
import { flush, mount } from "../render";
import { freshBridge } from "../standIn";

vi.hoisted(() => {
  (globalThis as Record<string, unknown>).__ORTIVANE_WINDOW__ = { label: "finestra-a" };
});

import { forgetLaunch, useTabManager, type TabManager } from "../../src/app/useTabManager";
import { useHostsArea } from "../../src/hosts/actions";
import { emptyArchive, newConnection, type StoreInfo } from "../../src/hosts/model";
import { defaultTermSettings } from "../../src/lib/settings";
import { markPageReady } from "../../src/lib/window";

afterEach(() => {
  document.body.innerHTML = "";
});

function Area({ out }: { out: { tabs?: TabManager } }) {
  const tabs = useTabManager({ onError: () => {}, beforeMerge: () => Promise.resolve() });
  useHostsArea({ tabs, quickConnect: 0, openSettings: () => {}, openUpdates: () => {}, showNotice: () => {} }, []);
  out.tabs = tabs;
  return null;
}

const web = newConnection({ id: "A1000000-0000-4000-8000-000000000001", name: "web", host: "127.0.0.1" });
const state = (hosts: typeof web[], error: StoreInfo["error"] = null): StoreInfo => ({
  root: "/home/u/Cloud/Ortivane",
  isInternal: false,
  archive: { ...emptyArchive(), connections: hosts },
  error,
});

it("keeps a tab while the hosts folder cannot be read, and closes it with its session once its host is gone", async () => {
  const bridge = freshBridge();
  for (const [cmd, answer] of Object.entries({
    ready: null,
    settings_get: defaultTermSettings,
    session_users: {},
    system_user: "",
    snippets_list: [],
    take_launch: null,
    window_count: 1,
    take_pending_imports: [],
    store_poll: null,
  }))
    bridge.autoAnswers.set(cmd, answer);
  forgetLaunch();
  sessionStorage.clear();
  markPageReady();
  const out: { tabs?: TabManager } = {};
  const view = await mount(<Area out={out} />);
  await flush();
  bridge.take("store_start").answer(state([web]));
  await flush();
  out.tabs!.open(web.id, "terminal");
  await flush();
  const [tab] = out.tabs!.tabs;

  const gone = {
    key: "La cartella degli host non è raggiungibile (%@): Ortivane tiene gli host letti l'ultima volta e la rilegge appena torna.",
    arg: "No such file or directory (os error 2)",
    arg2: null,
  };
  // The program sends the hosts last read with it; a state that lists none still closes nothing.
  for (const hosts of [[web], []]) {
    deliverEvent("store-changed", state(hosts, gone));
    await flush();
    expect(out.tabs!.tabs).toEqual([tab]);
  }
  const standIn = {
    key: "La cartella degli host non è raggiungibile: al suo posto c'è un'altra cartella, senza host. Ortivane tiene gli host letti l'ultima volta e li rilegge appena tornano; se la cartella giusta è questa, sceglila di nuovo in Archivio.",
    arg: null,
    arg2: null,
  };
  deliverEvent("store-changed", state([], standIn));
  await flush();
  expect(out.tabs!.tabs).toEqual([tab]);
  deliverEvent("store-changed", state([web]));
  await flush();
  expect(out.tabs!.tabs).toEqual([tab]);
  expect(bridge.commands("terminal_close")).toHaveLength(0);

  deliverEvent("store-changed", state([]));
  await flush();
  expect(out.tabs!.tabs).toEqual([]);
  expect(bridge.commands("terminal_close").map((m) => m.message.args)).toEqual([{ id: tab.id }]);
  await view.unmount();
});
