// The quick-connect hosts are emptied by the first page of a run only, never by a reload of the main window
// (which closed every quick-connect tab of every window, with its session).
import { describe, expect, it } from "vitest";
import { firstPageOfRun, RUN_STARTED_KEY } from "../../src/hosts/temporary";

function storage(items: Record<string, string>, refuses = false) {
  return {
    items,
    getItem: (key: string) => {
      if (refuses) throw new Error("no storage");
      return items[key] ?? null;
    },
    setItem: (key: string, value: string) => {
      if (refuses) throw new Error("no storage");
      items[key] = value;
    },
  };
}

describe("firstPageOfRun", () => {
  it.each<[string, Record<string, string>, boolean, boolean]>([
    ["a new window's first page", {}, false, true],
    ["the same window's page reloaded", { [RUN_STARTED_KEY]: "1" }, false, false],
    ["a window without storage", {}, true, true],
  ])("%s", (_, items, refuses, first) => {
    const session = storage(items, refuses);
    expect(firstPageOfRun(session)).toBe(first);
    // Every later page of that window is a reload.
    if (!refuses) expect(firstPageOfRun(session)).toBe(false);
  });
});
