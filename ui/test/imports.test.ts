// @vitest-environment node
// The front end's modules import one way: no module reaches itself again through the modules it imports (type
// imports and loads on demand count too), so the frame's registry stands above the areas it names.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const src = resolve(__dirname, "../src");

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

// The relative module names a source file names: static imports and re-exports, side-effect imports and import().
export function importedNames(source: string): string[] {
  const names: string[] = [];
  const patterns = [/\bfrom\s+"(\.[^"]*)"/g, /\bimport\s+"(\.[^"]*)"/g, /\bimport\(\s*"(\.[^"]*)"\s*\)/g];
  for (const pattern of patterns) for (const match of source.matchAll(pattern)) names.push(match[1]);
  return names;
}

function resolveModule(from: string, name: string): string | null {
  const base = resolve(dirname(from), name);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (/\.tsx?$/.test(candidate) && existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

// A cycle of the graph as the list of its modules (the first one repeated at the end), or null.
export function findCycle(graph: ReadonlyMap<string, readonly string[]>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    state.set(node, "open");
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(node, "done");
    return null;
  };
  for (const node of graph.keys()) {
    if (state.has(node)) continue;
    const found = visit(node);
    if (found) return found;
  }
  return null;
}

describe("module imports", () => {
  it("finds a cycle and its path, and none in a tree", () => {
    const graph = new Map([
      ["a", ["b"]],
      ["b", ["c", "d"]],
      ["c", []],
      ["d", ["b"]],
    ]);
    expect(findCycle(graph)).toEqual(["b", "d", "b"]);
    expect(findCycle(new Map([["a", ["b", "c"]], ["b", ["c"]], ["c", []]]))).toBeNull();
    expect(importedNames('import type { A } from "./a";\nexport * from "../b";\nconst v = () => import("./c/v");')).toEqual([
      "./a",
      "../b",
      "./c/v",
    ]);
  });

  it("form no cycle in the front end", () => {
    const graph = new Map<string, string[]>();
    for (const file of sources(src)) {
      const targets = importedNames(readFileSync(file, "utf8"))
        .map((name) => resolveModule(file, name))
        .filter((target): target is string => target !== null);
      graph.set(relative(src, file), targets.map((target) => relative(src, target)));
    }
    expect(graph.size).toBeGreaterThan(50);
    expect(findCycle(graph)).toBeNull();
  });
});
