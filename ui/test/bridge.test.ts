// @vitest-environment node
// The bridge inside the app: command and facility messages, envelopes, events, close requests, readiness.
import { describe, expect, it, vi } from "vitest";
import { deliverEvent, FakeBridge } from "./fakeBridge";

const bridge = vi.hoisted(() => ({ current: undefined as unknown }));

vi.hoisted(() => {
  // Installed before the modules load: insideApp is fixed at load time.
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: { ortivane: { postMessage: (m: unknown) => (bridge.current as FakeBridge).postMessage(m as never) } },
  };
  (globalThis as Record<string, unknown>).__ORTIVANE_WINDOW__ = { label: "finestra-0123456789abcdef0123456789abcdef" };
});

import { callCommand, insideApp } from "../src/lib/bridge";
import { emit, emitTo, listen } from "../src/lib/event";
import { CLOSE_REQUESTED_EVENT } from "../src/lib/ops";
import { getCurrentWindow, markPageReady } from "../src/lib/window";

function fresh(): FakeBridge {
  const fake = new FakeBridge();
  bridge.current = fake;
  return fake;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("commands", () => {
  it("sends the name with an empty argument object and resolves with ok", async () => {
    const fake = fresh();
    expect(insideApp).toBe(true);
    const answer = callCommand("window_count");
    expect(fake.messages[0].message).toEqual({ kind: "invoke", cmd: "window_count", args: {}, eventAnswers: true });
    fake.messages[0].answer(2);
    await expect(answer).resolves.toBe(2);
  });

  it("rejects with the rejection exactly as sent, record or text", async () => {
    const fake = fresh();
    const record = callCommand("keys_unlock", { password: "x" });
    const text = callCommand("open_window", { launch: null });
    expect(fake.messages[0].message.args).toEqual({ password: "x" });
    fake.messages[0].reject({ key: "Password errata.", arg: null, arg2: null });
    fake.messages[1].reject("finestra non creata");
    await expect(record).rejects.toEqual({ key: "Password errata.", arg: null, arg2: null });
    await expect(text).rejects.toBe("finestra non creata");
  });

  it("settles answers in their own order and resolves a null result", async () => {
    const fake = fresh();
    const first = callCommand("take_launch");
    const second = callCommand("window_count");
    fake.messages[1].answer(3);
    await expect(second).resolves.toBe(3);
    fake.messages[0].answer(null);
    await expect(first).resolves.toBeNull();
  });

  it("posts the envelope as JSON text and rejects what cannot be written as JSON without posting it", async () => {
    const fake = fresh();
    const answer = callCommand("store_save", { archive: { connections: [{ name: "web" }] } });
    expect(fake.posted[0]).toBe(
      '{"kind":"invoke","cmd":"store_save","args":{"archive":{"connections":[{"name":"web"}]}},"eventAnswers":true}',
    );
    fake.messages[0].answer(null);
    await expect(answer).resolves.toBeNull();
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    await expect(callCommand("store_save", { archive: loop })).rejects.toThrow(TypeError);
    expect(fake.posted).toHaveLength(1);
  });

  it("takes an answer that names the last numbered event payload as that very payload", async () => {
    const fake = fresh();
    const heard: unknown[] = [];
    const stop = await listen("store-changed", (info) => heard.push(info));
    const state = { root: "/h", archive: { connections: [{ id: "A" }] } };
    const saved = callCommand("store_save", { archive: state.archive });
    deliverEvent("store-changed", { root: "/old" }, 4);
    deliverEvent("store-changed", state, 5);
    deliverEvent("keys-changed", { keys: [] });  // not numbered: the kept payload stays
    fake.messages[0].reply({ okEvent: 5 });
    await expect(saved).resolves.toBe(state);
    expect(heard[1]).toBe(state);
    // A number the page does not hold (an older one, or none) is not taken for anything else.
    const older = callCommand("store_reload");
    fake.messages[1].reply({ okEvent: 4 });
    await expect(older).rejects.toThrow("risposta non valida");
    stop();
  });

  it("rejects a reply that is not an envelope", async () => {
    const fake = fresh();
    fake.postMessage = () => Promise.resolve("not json");
    await expect(callCommand("window_count")).rejects.toThrow("risposta non valida");
  });
});

describe("events", () => {
  it("delivers the program's events to every listener until it stops listening", async () => {
    fresh();
    const seen: unknown[] = [];
    const stop = await listen("windows-changed", (count) => seen.push(count));
    const other = await listen("windows-changed", (count) => seen.push(`b${count}`));
    deliverEvent("windows-changed", 2);
    stop();
    stop();
    deliverEvent("windows-changed", 1);
    other();
    deliverEvent("windows-changed", 5);
    expect(seen).toEqual([2, "b2", "b1"]);
  });

  it("keeps delivering when one listener throws", async () => {
    fresh();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const a = await listen("x", () => {
      throw new Error("boom");
    });
    const b = await listen("x", (p) => seen.push(p));
    deliverEvent("x", 1);
    expect(seen).toEqual([1]);
    a();
    b();
  });

  it("emits to all windows and to one label through the event facility", async () => {
    const fake = fresh();
    void emit("merge-into", "main");
    void emitTo("main", "adopt-tabs", [{ id: "A" }]);
    expect(fake.messages.map((m) => m.message)).toEqual([
      { kind: "plugin", plugin: "event", op: "emit", args: { event: "merge-into", payload: "main" } },
      { kind: "plugin", plugin: "event", op: "emit_to", args: { target: "main", event: "adopt-tabs", payload: [{ id: "A" }] } },
    ]);
  });
});

describe("the current window", () => {
  it("knows its label from the injected global", () => {
    expect(getCurrentWindow().label).toBe("finestra-0123456789abcdef0123456789abcdef");
  });

  it("runs the close handlers, then destroys the window", async () => {
    const fake = fresh();
    const order: string[] = [];
    let release!: () => void;
    const stop = await getCurrentWindow().onCloseRequested(
      () =>
        new Promise<void>((resolve) => {
          order.push("handler");
          release = resolve;
        }),
    );
    deliverEvent(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(fake.messages).toEqual([]);
    release();
    await settle();
    expect(fake.messages.map((m) => m.message)).toEqual([{ kind: "plugin", plugin: "window", op: "destroy", args: {} }]);
    stop();
  });

  it("stays open when a close handler prevents the close", async () => {
    const fake = fresh();
    const stop = await getCurrentWindow().onCloseRequested((event) => event.preventDefault());
    deliverEvent(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(fake.messages).toEqual([]);
    stop();
  });

  it("posts ready once per page", () => {
    const fake = fresh();
    markPageReady();
    markPageReady();
    expect(fake.messages.map((m) => m.message)).toEqual([{ kind: "ready" }]);
  });
});
