// Page start, in every window and in this order: the palette before anything renders, the guards against the
// web view's own keys, then (inside the app) the edition from portable_info (asked by the page's first script in
// index.html, so the answer is on its way while this script loads), then the vault gate with the window's root
// inside, in the element "root". When the gate has nothing to ask, the home's small data (settings and the rest)
// is asked before that first render, so it comes back before the page's first frame; the host store's state is
// asked once the page has told the program it is ready (see whenPageReady).
import "@xterm/xterm/css/xterm.css";
import "./styles/app.css";
import { render } from "preact";
import { callCommand, earlyReply, insideApp } from "./lib/bridge";
import { host } from "./lib/host";
import { setPortableInfo } from "./lib/portable";
import type { PortableInfo } from "./lib/types";
import "./lib/window";
import { installInputGuards } from "./app/guards";
import { askStartStatesEarly } from "./hooks/state";
import { Root } from "./Root";
import { applyPalette } from "./theme";
import { rootShownAtOnce } from "./vault/VaultGate";

applyPalette();
installInputGuards();

async function boot(): Promise<void> {
  if (insideApp) {
    try {
      // Asked by the page's first script while this one loaded, else now.
      const early = host.__ortivaneBoot?.portableInfo;
      const info = await (early ? earlyReply<PortableInfo | null>(early) : callCommand<PortableInfo | null>("portable_info"));
      if (info && typeof info === "object") setPortableInfo(info);
    } catch {
      // The installed edition's behaviour stays.
    }
    if (rootShownAtOnce()) {
      await askStartStatesEarly();
    }
  }
  const root = document.getElementById("root");
  if (root) render(<Root />, root);
}

void boot();
