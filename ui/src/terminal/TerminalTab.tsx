// One terminal tab: the status bar and the terminal widget, attached to the tab's session in the program by the
// tab id. The session outlives the view: a reload or a move to another window re-attaches from the snapshot.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, useState } from "preact/hooks";
import { useSnippets, useTermSettings, useUserResolver } from "../hooks/state";
import { PromptDialog } from "../kit";
import { statusView } from "../kit/status";
import { useLatest } from "../kit/Modal";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { commandErrorText, translate } from "../lib/translate";
import type { Connection, PromptRequest } from "../lib/types";
import { matchShortcut } from "../settings/shortcuts";
import { confirmUser } from "../vault/secrets";
import { decodeBase64 } from "./base64";
import { beep } from "./bell";
import { decideButton } from "./buttons";
import { copyText, readText, type PasteSelection } from "./clipboard";
import { connectsOnAttach, OutputFeed } from "./feed";
import { FOCUS_TERMINAL_EVENT } from "./focus";
import { decideKey, outgoingData } from "./keys";
import { PacedWriter } from "./pacing";
import { REPLAY_MARK, ReplayGuard } from "./replay";
import { lookOptions, reconnectLine, terminalTheme, widgetOptions } from "./status";
import { exposeTerminal } from "./testHook";
import type {
  TerminalConnState,
  TerminalDataPayload,
  TerminalPromptPayload,
  TerminalSnapshot,
  TerminalStatePayload,
} from "./types";
import { connectionUser, UserNamePrompt } from "../editor/UserNamePrompt";

export interface TerminalTabProps {
  id: string;
  connection: Connection;
  active: boolean;
}

const idleState: TerminalConnState = { kind: "idle" };

export function TerminalTab({ id, connection, active }: TerminalTabProps) {
  const settings = useTermSettings();
  const snippets = useSnippets();
  const users = useUserResolver();
  const [state, setState] = useState<TerminalConnState>(idleState);
  const [localError, setLocalError] = useState<string | null>(null);
  const [prompt, setPrompt] = useState<PromptRequest | null>(null);
  const [needUser, setNeedUser] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const widget = useRef<{ term: Terminal; fit: FitAddon } | null>(null);
  const disposed = useRef(false);
  // Handlers made once per mount read the latest render's values.
  const latest = useLatest({ connection, settings, snippets, users });

  // While the tab asks something (a server's question, the user name), the terminal never takes the focus on its
  // own: keys typed into the dialog, a password among them, would go on to the shell.
  const asking = useRef(false);
  asking.current = prompt !== null || needUser;
  const focusTerminal = () => widget.current?.term.focus();
  const focus = () => {
    if (!asking.current) focusTerminal();
  };
  // Once the dialog that asked has closed: while it is open, nothing behind it can take the focus.
  const focusAfterAsking = () => requestAnimationFrame(() => {
    if (!disposed.current) focus();
  });

  const connect = async () => {
    setLocalError(null);
    const host = latest.current.connection;
    const user = await connectionUser(host).catch(() => "");
    if (disposed.current) return;
    if (user === "") {
      setNeedUser(true);
      return;
    }
    if (host.requireBiometrics === true) {
      const refusal = await confirmUser(translate("Connettersi a %@", host.name));
      if (disposed.current) return;
      if (refusal !== null) {
        setLocalError(refusal);
        return;
      }
    }
    const current = latest.current.connection;
    const wanted = current.startupSnippetID;
    const startup = latest.current.snippets.find((s) => typeof wanted === "string" && s.id === wanted);
    const term = widget.current?.term;
    await callCommand("terminal_connect", {
      id,
      connection: current,
      cols: term?.cols ?? 80,
      rows: term?.rows ?? 24,
      startup: startup ? startup.script : null,
    }).catch(() => {});
  };
  const connectRef = useLatest(connect);

  useEffect(() => {
    disposed.current = false;
    const element = box.current;
    if (!element) return;
    const { settings: look, connection: host } = latest.current;
    const term = new Terminal(widgetOptions(look, host.terminalTheme));
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // not laid out yet
      }
    };
    refit();
    widget.current = { term, fit };
    const unexpose = exposeTerminal(id, term);

    const write = (data: string) => {
      void callCommand("terminal_write", { id, data }).catch(() => {});
    };
    const copySelection = () => {
      if (!term.hasSelection()) return;
      void copyText(term.getSelection());
      term.clearSelection();
    };
    const paste = (selection: PasteSelection = "clipboard") => {
      void readText(selection).then((text) => {
        if (text !== "" && !disposed.current) term.paste(text);
      });
    };
    const onButton = (event: MouseEvent) => {
      const decision = decideButton(event, {
        hasSelection: term.hasSelection(),
        copyOnSelect: latest.current.settings.copyOnSelect,
        mouseReports: term.modes.mouseTrackingMode !== "none",
      });
      if (decision.kind === "copy") copySelection();
      else if (decision.kind === "paste") paste(decision.selection);
    };

    term.attachCustomKeyEventHandler((event) => {
      const { settings: now } = latest.current;
      const decision = decideKey(event, {
        shortcut: matchShortcut(event, now) !== null,
        altMeta: now.altMeta,
        hasSelection: term.hasSelection(),
      });
      switch (decision.kind) {
        case "application":
          return false;
        case "widget":
          return true;
        case "send":
          event.preventDefault();
          write(decision.data);
          return false;
        case "copy":
          event.preventDefault();
          copySelection();
          return false;
        case "paste":
          // The web view's own paste would type the clipboard a second time.
          event.preventDefault();
          paste();
          return false;
      }
    });

    const onContextMenu = (event: MouseEvent) => {
      event.preventDefault();
      onButton(event);
    };
    let selecting = false;
    const onMouseDown = (event: MouseEvent) => {
      if (event.button === 0) selecting = true;
      onButton(event);
    };
    const onMouseUp = (event: MouseEvent) => {
      if (event.button !== 0 || !selecting) return;
      selecting = false;
      if (latest.current.settings.copyOnSelect && term.hasSelection()) void copyText(term.getSelection());
    };
    // The web view pastes the primary selection by itself when the middle button is released: into the widget's
    // text area, with the clipboard's text in the paste event that the widget types. A middle press in the
    // terminal takes that release's own action away, whether the terminal pastes or a program gets the button;
    // a middle press anywhere else keeps it.
    let middleInside = false;
    const onMiddleDown = (event: MouseEvent) => {
      if (event.button === 1) middleInside = event.target instanceof Node && element.contains(event.target);
    };
    const onMiddleUp = (event: MouseEvent) => {
      if (event.button !== 1 || !middleInside) return;
      middleInside = false;
      event.preventDefault();
    };
    element.addEventListener("contextmenu", onContextMenu);
    element.addEventListener("mousedown", onMouseDown);
    window.addEventListener("mouseup", onMouseUp);
    window.addEventListener("mousedown", onMiddleDown, true);
    window.addEventListener("mouseup", onMiddleUp, true);

    const replay = new ReplayGuard();
    const handlers = [
      term.parser.registerOscHandler(REPLAY_MARK, () => replay.marked()),
      term.onData((data) => {
        if (replay.passes()) write(outgoingData(data, latest.current.connection.backspace));
      }),
      term.onBell(() => {
        if (latest.current.settings.bell) beep();
      }),
      term.onResize(({ cols, rows }) => {
        void callCommand("terminal_resize", { id, cols, rows }).catch(() => {});
      }),
    ];
    const observer = new ResizeObserver(refit);
    observer.observe(element);

    const subscriptions: UnlistenFn[] = [];
    // Everything written into the widget goes through one queue, so the reconnect line stays in order.
    const output = new PacedWriter({ write: (data, parsed) => term.write(data, parsed) });
    const feed = new OutputFeed({
      reset: () => term.reset(),
      replay: (base64) => output.write(replay.wrap(decodeBase64(base64)), () => replay.parsed()),
      write: (base64) => output.write(decodeBase64(base64)),
    });

    const attach = async () => {
      const made = await Promise.all([
        listen<TerminalDataPayload>("terminal-data", (payload) => {
          if (payload.id === id) feed.data(payload);
        }),
        listen<TerminalStatePayload>("terminal-state", (payload) => {
          if (payload.id !== id) return;
          if (payload.state.kind === "reconnecting") output.write(reconnectLine(payload.state.attempt, translate));
          setState(payload.state);
        }),
        listen<TerminalPromptPayload>("terminal-prompt", (payload) => {
          if (payload.id === id) setPrompt(payload.prompt ?? null);
        }),
      ]);
      subscriptions.push(...made);
      if (disposed.current) {
        made.forEach((stop) => stop());
        return;
      }
      const snapshot = await callCommand<TerminalSnapshot>("terminal_snapshot", { id });
      if (disposed.current) return;
      feed.snapshot(snapshot);
      setState(snapshot.state);
      setPrompt(snapshot.prompt ?? null);
      if (connectsOnAttach(snapshot, latest.current.users.canConnect(latest.current.connection))) {
        await connectRef.current();
      }
    };
    if (insideApp) void attach().catch(() => {});

    return () => {
      disposed.current = true;
      subscriptions.forEach((stop) => stop());
      observer.disconnect();
      handlers.forEach((handler) => handler.dispose());
      element.removeEventListener("contextmenu", onContextMenu);
      element.removeEventListener("mousedown", onMouseDown);
      window.removeEventListener("mouseup", onMouseUp);
      window.removeEventListener("mousedown", onMiddleDown, true);
      window.removeEventListener("mouseup", onMiddleUp, true);
      unexpose();
      widget.current = null;
      term.dispose();
    };
  }, [id]);

  // The look follows the settings on the live widget.
  useEffect(() => {
    const current = widget.current;
    if (!current) return;
    Object.assign(current.term.options, lookOptions(settings));
    try {
      current.fit.fit();
    } catch {
      // not laid out yet
    }
  }, [settings.fontFamily, settings.fontSize, settings.cursor, settings.cursorBlink, settings.brightBold]);

  useEffect(() => {
    const current = widget.current;
    if (current) current.term.options.theme = terminalTheme(connection.terminalTheme);
  }, [connection.terminalTheme]);

  // A hidden layer cannot take the focus: wait until it is shown.
  useEffect(() => {
    if (!active) return;
    const frame = requestAnimationFrame(focus);
    return () => cancelAnimationFrame(frame);
  }, [active]);

  // The shown terminal takes the keyboard back when a view outside it asks.
  useEffect(() => {
    if (!active) return;
    let frame = 0;
    const onAsk = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(focus);
    };
    window.addEventListener(FOCUS_TERMINAL_EVENT, onAsk);
    return () => {
      window.removeEventListener(FOCUS_TERMINAL_EVENT, onAsk);
      cancelAnimationFrame(frame);
    };
  }, [active]);

  const status = statusView(state, localError, connection.host, settings.showStatusBar, translate, commandErrorText);

  return (
    <div class="terminal-tab" data-tab-id={id} data-state={state.kind}>
      {status.shown ? (
        <div class="statusbar">
          <span class="dot" style={{ background: status.dot }} />
          <span class="status-text selectable">{status.text}</span>
          <span class="spacer" />
          {status.button === "disconnect" ? (
            <button
              type="button"
              class="btn small terminal-disconnect"
              onClick={() => void callCommand("terminal_disconnect", { id }).catch(() => {})}
            >
              {translate("Disconnetti")}
            </button>
          ) : (
            <button
              type="button"
              class="btn violet small terminal-reconnect"
              disabled={!users.canConnect(connection)}
              onClick={() => void connect()}
            >
              {translate("Riconnetti")}
            </button>
          )}
        </div>
      ) : null}
      <div
        ref={box}
        class="terminal-box"
        style={{ background: terminalTheme(connection.terminalTheme).background }}
      />
      {needUser && active ? (
        <UserNamePrompt
          connection={connection}
          onDone={(given) => {
            setNeedUser(false);
            if (given) void connect();
            else focusAfterAsking();
          }}
        />
      ) : null}
      {prompt && active ? (
        <PromptDialog
          key={prompt.promptId}
          prompt={prompt}
          onDone={(answers) => {
            void callCommand("prompt_answer", { promptId: prompt.promptId, answers }).catch(() => {});
            setPrompt(null);
            focusAfterAsking();
          }}
        />
      ) : null}
    </div>
  );
}
