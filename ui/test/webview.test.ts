// @vitest-environment node
// Files dragged onto the window: the program's drag-drop events reach the web view's handlers as typed events.
import { describe, expect, it, vi } from "vitest";
import { deliverEvent } from "./fakeBridge";
import { DRAG_DROP_EVENT, getCurrentWebview, type DragDropEvent } from "../src/lib/webview";

const drag = (payload: unknown) => deliverEvent(DRAG_DROP_EVENT, payload);

describe("file drag and drop", () => {
  it("hands enter, over, drop and leave to the handler as the program sent them", async () => {
    const seen: DragDropEvent[] = [];
    const stop = await getCurrentWebview().onDragDropEvent((event) => seen.push(event));
    const sent: DragDropEvent[] = [
      { type: "enter", paths: ["/home/anna/id_ed25519", "/tmp/chiave di prova.pem"], position: { x: 600, y: 400 } },
      { type: "over", position: { x: 640, y: 420 } },
      { type: "drop", paths: ["/home/anna/id_ed25519", "/tmp/chiave di prova.pem"], position: { x: 640, y: 420 } },
      { type: "enter", paths: ["/a"], position: { x: 0, y: 0 } },
      { type: "leave" },
    ];
    for (const event of sent) drag(event);
    deliverEvent("keys-changed", { type: "leave" });
    expect(seen).toEqual(sent);
    stop();
  });

  it("drops payloads it cannot read instead of handing a handler garbage", async () => {
    const handler = vi.fn();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const stop = await getCurrentWebview().onDragDropEvent(handler);
    const position = { x: 1, y: 2 };
    for (const payload of [
      null,
      "drop",
      { type: "wiggle", position },
      { type: "drop", position },
      { type: "drop", paths: "/etc/passwd", position },
      { type: "drop", paths: ["/a", 3], position },
      { type: "enter", paths: ["/a"] },
      { type: "over", position: { x: "1", y: 2 } },
      { type: "over", position: { x: 1, y: Number.NaN } },
      { type: "over", position: null },
    ])
      drag(payload);
    expect(handler).not.toHaveBeenCalled();
    stop();
  });

  it("stops one handler while the others keep listening", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await getCurrentWebview().onDragDropEvent(first);
    const stopSecond = await getCurrentWebview().onDragDropEvent(second);
    drag({ type: "leave" });
    stopFirst();
    stopFirst();
    drag({ type: "over", position: { x: 5, y: 6 } });
    expect(first.mock.calls).toEqual([[{ type: "leave" }]]);
    expect(second.mock.calls).toEqual([[{ type: "leave" }], [{ type: "over", position: { x: 5, y: 6 } }]]);
    stopSecond();
    drag({ type: "leave" });
    expect(second).toHaveBeenCalledTimes(2);
  });
});
