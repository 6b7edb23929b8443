// The forward commands the views send without waiting: only argument errors are possible, and none is shown.
import { callCommand } from "../lib/bridge";
import type { Connection } from "../lib/types";
import { rulesOf } from "./model";

export function sendForward(cmd: string, args: Record<string, unknown>): void {
  void callCommand(cmd, args).catch(() => undefined);
}

export function stopRule(ruleId: string): void {
  sendForward("forward_stop", { ruleId });
}

// Before a host goes: its rules would otherwise keep listening with nothing left on screen to stop them.
export function stopHostRules(host: Connection): void {
  for (const rule of rulesOf(host)) stopRule(rule.id);
}
