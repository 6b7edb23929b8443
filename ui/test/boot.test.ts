// Page start: palette first, then the edition from portable_info, then the root, then the ready marker.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "./fakeBridge";

// Runs the classic script of index.html that the page reads before its module scripts arrive.
function runPagesFirstScript(): void {
  const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");
  const script = /<script>([\s\S]*?)<\/script>/.exec(html);
  if (!script) throw new Error("index.html has no classic script");
  new Function(script[1])();
}

// Each test loads the whole page anew (every view and the terminal widget); on a loaded machine the first load
// alone can take longer than the default five seconds.
vi.setConfig({ testTimeout: 30_000 });

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

// The first import of the page compiles every view of the frame; on a busy machine that alone can pass the
// default five seconds.
const IMPORT_TIME = 60_000;

let bridge: FakeBridge;

beforeEach(() => {
  vi.resetModules();
  document.documentElement.removeAttribute("style");
  delete document.documentElement.dataset.ready;
  document.body.innerHTML = '<div id="root"></div>';
  bridge = new FakeBridge();
  bridge.install("main");
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).webkit;
  delete (globalThis as Record<string, unknown>).__ORTIVANE_WINDOW__;
  delete (globalThis as Record<string, unknown>).__ortivaneBoot;
});

describe("page start", () => {
  it("sets the palette, waits for portable_info, mounts, then marks the page ready", async () => {
    await import("../src/main");
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#22D3EE");
    expect(document.getElementById("root")!.childElementCount).toBe(0);
    expect(bridge.messages.map((m) => m.message)).toEqual([{ kind: "invoke", cmd: "portable_info", args: {}, eventAnswers: true }]);
    bridge.take("portable_info").answer({ state: "locked", dataDir: "/tmp/Dati", secretsFile: "/tmp/Dati/segreti.dat" });
    await settle();
    // A locked portable edition shows only the unlock screen.
    expect(document.getElementById("vault-unlock")).not.toBeNull();
    expect(document.getElementById("app")).toBeNull();
    // Effects run after the first paint.
    await vi.waitFor(() => expect(document.documentElement.dataset.ready).toBe("1"));
    expect(bridge.messages.map((m) => m.message)).toEqual([{ kind: "ready" }]);
    const { currentPortableInfo } = await import("../src/lib/portable");
    expect(currentPortableInfo).toEqual({ state: "locked", dataDir: "/tmp/Dati", secretsFile: "/tmp/Dati/segreti.dat" });
  }, IMPORT_TIME);

  it("waits for the portable_info that index.html asked for before the boot script ran, and asks no second time", async () => {
    runPagesFirstScript();
    expect(bridge.messages.map((m) => m.message)).toEqual([{ kind: "invoke", cmd: "portable_info", args: {} }]);
    await import("../src/main");
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#22D3EE");
    await settle();
    expect(document.getElementById("root")!.childElementCount).toBe(0);
    expect(bridge.commands("portable_info")).toHaveLength(1);
    bridge.take("portable_info").answer({ state: "new", dataDir: "/tmp/Dati", secretsFile: "/tmp/Dati/segreti.dat" });
    await vi.waitFor(() => expect(document.getElementById("vault-create")).not.toBeNull());
    expect(document.getElementById("app")).toBeNull();
    expect(bridge.commands("portable_info")).toHaveLength(0);
  }, IMPORT_TIME);

  it("asks nothing from index.html outside the app", () => {
    delete (globalThis as Record<string, unknown>).webkit;
    runPagesFirstScript();
    expect((globalThis as Record<string, unknown>).__ortivaneBoot).toBeUndefined();
    expect(bridge.messages).toHaveLength(0);
  });

  it("asks the home's data once, before the first render, when the gate has nothing to ask, and shows the home; the host store's state after ready", async () => {
    // What the page posted, and whether the window's root had rendered by then.
    const posted: { name: string; rendered: boolean }[] = [];
    const post = bridge.postMessage;
    bridge.postMessage = (message) => {
      const read = typeof message === "string" ? JSON.parse(message) : message;
      posted.push({ name: read.cmd ?? read.kind, rendered: document.getElementById("root")!.childElementCount > 0 });
      return post(message);
    };
    await import("../src/main");
    bridge.take("portable_info").answer({ state: "installed", dataDir: null, secretsFile: null });
    await settle();
    const early = ["system_user", "settings_get", "session_users", "snippets_list"];
    for (const name of early) {
      expect(posted.filter((p) => p.name === name)).toEqual([{ name, rendered: false }]);
    }
    // The state goes after "ready": a page not ready yet gets its answers unnumbered, and then its first save
    // goes whole instead of as pieces of the state it holds.
    await vi.waitFor(() => expect(posted.map((p) => p.name)).toContain("store_start"));
    const names = posted.map((p) => p.name);
    expect(names.indexOf("ready")).toBeGreaterThanOrEqual(0);
    expect(names.indexOf("ready")).toBeLessThan(names.indexOf("store_start"));
    expect(document.getElementById("home")).toBeNull();
    const home = ["store_start", ...early];
    const { emptyArchive } = await import("../src/hosts/model");
    const { defaultTermSettings } = await import("../src/lib/settings");
    bridge.take("store_start").answer({ root: "/tmp/hosts", isInternal: true, archive: emptyArchive(), error: null });
    bridge.take("system_user").answer("alice");
    bridge.take("settings_get").answer(defaultTermSettings);
    bridge.take("session_users").answer({});
    bridge.take("snippets_list").answer([]);
    await vi.waitFor(() => expect(document.getElementById("home")).not.toBeNull());
    await vi.waitFor(() => expect(document.documentElement.dataset.ready).toBe("1"));
    await settle();
    for (const name of home) expect(posted.filter((p) => p.name === name)).toHaveLength(1);
  }, IMPORT_TIME);

  it("mounts as the installed edition when portable_info fails", async () => {
    await import("../src/main");
    bridge.take("portable_info").reject("comando non ancora disponibile in questa versione: portable_info");
    await vi.waitFor(() => expect(document.documentElement.dataset.ready).toBe("1"));
    expect(bridge.messages.map((m) => m.message)).toContainEqual({ kind: "ready" });
    const { currentPortableInfo } = await import("../src/lib/portable");
    expect(currentPortableInfo.state).toBe("installed");
    // The installed edition goes straight to the window's root, which loads the host store first.
    await vi.waitFor(() => expect(bridge.commands("store_start")).toHaveLength(1));
  }, IMPORT_TIME);
});
