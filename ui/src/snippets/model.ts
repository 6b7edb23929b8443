// The snippet list as the view shows it: new records, groups by package, and terminal names told apart.
import { compareNames } from "../hosts/model";
import type { Snippet } from "../lib/types";

export interface SnippetRecord extends Snippet {
  version: number;
  package: string;
}

// The package of a record, "" when it has none (records keep every key they came with).
export function packageOf(snippet: Snippet): string {
  return typeof snippet.package === "string" ? snippet.package : "";
}

export function newSnippet(uuid: () => string = () => crypto.randomUUID()): SnippetRecord {
  return { version: 1, id: uuid().toUpperCase(), label: "", package: "", script: "" };
}

// The text before the first line break.
export function firstLine(script: string): string {
  return script.split("\n", 1)[0].replace(/\r$/, "");
}

export interface SnippetGroup {
  name: string; // "" for snippets without a package
  snippets: Snippet[];
}

// One group per package in name order, the group without a package last; inside a group the list's order.
export function groupSnippets(list: readonly Snippet[]): SnippetGroup[] {
  const groups = new Map<string, Snippet[]>();
  for (const snippet of list) {
    const name = packageOf(snippet);
    const group = groups.get(name);
    if (group) group.push(snippet);
    else groups.set(name, [snippet]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a === "" ? (b === "" ? 0 : 1) : b === "" ? -1 : compareNames(a, b)))
    .map(([name, snippets]) => ({ name, snippets }));
}

// A name seen before in the list gets its occurrence number: web, web (2), web (3).
export function numberedNames(names: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return names.map((name) => {
    const count = (seen.get(name) ?? 0) + 1;
    seen.set(name, count);
    return count === 1 ? name : `${name} (${count})`;
  });
}

// Only blanks and line breaks: nothing to run.
export function scriptIsBlank(script: string): boolean {
  return script.trim() === "";
}
