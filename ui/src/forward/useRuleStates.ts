// The states of the forwarding rules while the view is shown: listed once, then kept by the program's events.
import { useEffect, useState } from "preact/hooks";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { statesFromList, withPrompt, withState, type RuleStatus } from "./model";

export function useRuleStates(): ReadonlyMap<string, RuleStatus> {
  const [states, setStates] = useState<ReadonlyMap<string, RuleStatus>>(() => new Map());
  useEffect(() => {
    if (!insideApp) return;
    let live = true;
    const stops: UnlistenFn[] = [];
    const keep = (stop: UnlistenFn) => (live ? stops.push(stop) : stop());
    void Promise.all([
      listen("forward-state", (payload) => live && setStates((map) => withState(map, payload))).then(keep),
      listen("forward-prompt", (payload) => live && setStates((map) => withPrompt(map, payload))).then(keep),
    ]).then(() =>
      callCommand("forward_list").then(
        (list) => {
          // The list is the whole registry; events that came meanwhile are newer for their rules.
          if (live) setStates((seen) => new Map([...statesFromList(list), ...seen]));
        },
        () => undefined,
      ),
    );
    return () => {
      live = false;
      for (const stop of stops.splice(0)) stop();
    };
  }, []);
  return states;
}
