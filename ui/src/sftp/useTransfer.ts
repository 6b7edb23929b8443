// The running transfer of one SFTP tab as its bar shows it, a few times a second (see progressFeed). Only the
// bar listens, so the panes are not drawn again for its updates.
import { useEffect, useState } from "preact/hooks";
import { insideApp } from "../lib/bridge";
import { listen } from "../lib/event";
import { progressFeed, type TransferProgress, type TransferView } from "./model";

const later = (run: () => void, delayMs: number) => {
  const timer = setTimeout(run, delayMs);
  return () => clearTimeout(timer);
};

export function useTransfer(id: string): TransferView | null {
  const [view, setView] = useState<TransferView | null>(null);
  useEffect(() => {
    if (!insideApp) return;
    let live = true;
    const feed = progressFeed((next) => live && setView(next), later, () => performance.now());
    const stop = listen<{ id?: unknown; progress?: TransferProgress | null }>("sftp-progress", (payload, moved) => {
      if (payload?.id === id) feed.push(payload.progress ?? null, moved);
    });
    return () => {
      live = false;
      feed.stop();
      void stop.then((unlisten) => unlisten());
    };
  }, [id]);
  return view;
}
