// End-to-end tests read what a terminal shows from its widget's buffer. Under WebDriver only, the page lists
// its live terminals by tab id in window.__ortivaneTerminals.
import type { Terminal } from "@xterm/xterm";

type Scope = { __ortivaneTerminals?: Map<string, Terminal> };

export function exposeTerminal(id: string, term: Terminal): () => void {
  if (!navigator.webdriver) return () => {};
  const scope = window as unknown as Scope;
  const map = (scope.__ortivaneTerminals ??= new Map());
  map.set(id, term);
  return () => {
    if (map.get(id) === term) map.delete(id);
  };
}
