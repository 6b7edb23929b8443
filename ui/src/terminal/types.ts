// The terminal records as the program sends them.
import type { CommandError, PromptRequest } from "../lib/types";

export type TerminalConnState =
  | { kind: "idle" }
  | { kind: "connecting" }
  | { kind: "connected"; subtitle: string }
  | { kind: "reconnecting"; attempt: number }
  | { kind: "failed"; message: CommandError };

export interface TerminalSnapshot {
  state: TerminalConnState;
  screen: string; // base64 of the tab's recent output, oldest byte first
  seq: number; // number of the last output chunk in `screen`
  prompt: PromptRequest | null;
}

export interface TerminalDataPayload {
  id: string;
  seq: number;
  data: string; // base64 of one output chunk
}

export interface TerminalStatePayload {
  id: string;
  state: TerminalConnState;
}

export interface TerminalPromptPayload {
  id: string;
  prompt: PromptRequest | null;
}

export interface TerminalListItem {
  id: string;
  name: string;
  subtitle: string;
}
