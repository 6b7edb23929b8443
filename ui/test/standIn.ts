// The program's message handler as the page finds it inside WebKitGTK, posting to the FakeBridge a test sets.
// Import it before the page's modules: they look for the handler when they load.
import { FakeBridge } from "./fakeBridge";

export const standIn: { bridge?: FakeBridge } = {};

(globalThis as Record<string, unknown>).webkit = {
  messageHandlers: {
    ortivane: { postMessage: (m: unknown) => standIn.bridge!.postMessage(m as Parameters<FakeBridge["postMessage"]>[0]) },
  },
};

// A new FakeBridge that the handler posts to from now on, answering these commands at once.
export function freshBridge(autoAnswers: Record<string, unknown> = {}): FakeBridge {
  standIn.bridge = new FakeBridge();
  for (const [cmd, answer] of Object.entries(autoAnswers)) standIn.bridge.autoAnswers.set(cmd, answer);
  return standIn.bridge;
}
