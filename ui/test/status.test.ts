// @vitest-environment node
// The status bar that terminal and SFTP tabs share, for every session state and a failure of the tab itself.
import { describe, expect, it } from "vitest";
import { statusView, type SessionState, type StatusView } from "../src/kit/status";
import { catalogue, commandErrorText, makeTranslator } from "../src/lib/translate";

// Texts show as key|values so the table reads without the catalogue.
const t = (k: string, ...values: unknown[]) => [k, ...values].join("|");
const errorText = (e: unknown) => `E:${(e as { key: string }).key}`;

describe("status bar", () => {
  const failed: SessionState = { kind: "failed", message: { key: "Connessione interrotta.", arg: null, arg2: null } };
  const connected: SessionState = { kind: "connected", subtitle: "u@h" };
  it.each<[string, SessionState, string | null, boolean, StatusView]>([
    ["connected, bar off", connected, null, false,
      { shown: false, dot: "#4ade80", text: "Connesso a %@|u@h", error: false, button: "disconnect" }],
    ["connected, bar on", connected, null, true,
      { shown: true, dot: "#4ade80", text: "Connesso a %@|u@h", error: false, button: "disconnect" }],
    ["connecting", { kind: "connecting" }, null, false,
      { shown: true, dot: "#fb923c", text: "Connessione a %@…|h.example", error: false, button: "disconnect" }],
    ["reconnecting (a terminal)", { kind: "reconnecting", attempt: 2 }, null, false,
      { shown: true, dot: "#fb923c", text: "Connessione persa: riconnessione tra 3 secondi (tentativo %lld di 3)…|2", error: false, button: "disconnect" }],
    ["failed", failed, null, false,
      { shown: true, dot: "#f87171", text: "E:Connessione interrotta.", error: true, button: "reconnect" }],
    ["idle", { kind: "idle" }, null, false,
      { shown: true, dot: "#8b93ab", text: "Non connesso", error: false, button: "reconnect" }],
    ["a refused confirmation over idle", { kind: "idle" }, "no", false,
      { shown: true, dot: "#f87171", text: "no", error: true, button: "reconnect" }],
    ["a refused confirmation over connected", connected, "no", false,
      { shown: true, dot: "#f87171", text: "no", error: true, button: "disconnect" }],
  ])("%s", (_, state, localError, showStatusBar, expected) => {
    expect(statusView(state, localError, "h.example", showStatusBar, t, errorText)).toEqual(expected);
  });

  it("reads in the interface language, an SFTP tab's state included", () => {
    const en = makeTranslator("en", catalogue);
    const sftp = { kind: "connected", subtitle: "anna@web1", home: "/" } as const;
    expect(statusView(sftp, null, "web1", true, en.translate, commandErrorText).text).toBe("Connected to anna@web1");
    expect(statusView({ kind: "connecting" }, null, "web1", false, en.translate, commandErrorText).text).toBe("Connecting to web1…");
    expect(statusView({ kind: "idle" }, null, "web1", false, en.translate, commandErrorText).text).toBe("Not connected");
    const cancelled: SessionState = { kind: "failed", message: { key: "Autenticazione annullata.", arg: null, arg2: null } };
    expect(statusView(cancelled, null, "web1", false, en.translate, en.commandErrorText).text).toBe("Authentication cancelled.");
  });
});
