// The settings as the dialog edits them. Controls stay disabled until the first answer, so nothing is saved on
// top of the defaults; each save is built on the last record sent while saves are on their way, so two quick
// changes never undo each other; a refused save is reported.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { defaultTermSettings } from "../lib/settings";
import { commandErrorText } from "../lib/translate";
import type { TermSettings } from "../lib/types";

export interface SettingsEditor {
  settings: TermSettings;
  loaded: boolean;
  // The text of the last refused save, until the next save.
  error: string | null;
  set(partial: Partial<TermSettings>): void;
  // The record the next save is built on: what a change computed from the present values must start from.
  latest(): TermSettings;
}

export function useSettingsEditor(): SettingsEditor {
  const [settings, setSettings] = useState<TermSettings>(defaultTermSettings);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const received = useRef<TermSettings>(defaultTermSettings);
  const lastSent = useRef<TermSettings | null>(null);
  const inFlight = useRef(0);

  useEffect(() => {
    let alive = true;
    let seen = false;
    let stop: UnlistenFn | undefined;
    const take = (value: TermSettings) => {
      received.current = value;
      setSettings(value);
      setLoaded(true);
    };
    const load = () =>
      callCommand<TermSettings>("settings_get").then(
        (value) => {
          if (alive && !seen && value) take(value);
        },
        (failure) => {
          if (alive) setError(commandErrorText(failure));
        },
      );
    if (insideApp) {
      void listen<TermSettings>("settings-changed", (payload) => {
        if (!alive || !payload) return;
        seen = true;
        take(payload);
      }).then((unlisten) => {
        if (!alive) unlisten();
        else {
          stop = unlisten;
          void load();
        }
      });
    } else {
      void load();
    }
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  const latest = useCallback(
    () => (inFlight.current > 0 && lastSent.current ? lastSent.current : received.current),
    [],
  );

  const set = useCallback((partial: Partial<TermSettings>) => {
    const value: TermSettings = { ...latest(), ...partial };
    lastSent.current = value;
    inFlight.current += 1;
    setError(null);
    callCommand("settings_set", { value })
      .catch((failure) => setError(commandErrorText(failure)))
      .finally(() => {
        inFlight.current -= 1;
        if (inFlight.current === 0) lastSent.current = null;
      });
  }, []);

  return { settings, loaded, error, set, latest };
}
