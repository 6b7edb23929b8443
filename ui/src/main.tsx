// Page start, in every window: the palette before anything renders, then (inside the app) the edition from
// portable_info, then the root in the element "root".
import "@xterm/xterm/css/xterm.css";
import "./styles/app.css";
import { render } from "preact";
import { callCommand, insideApp } from "./lib/bridge";
import { setPortableInfo } from "./lib/portable";
import type { PortableInfo } from "./lib/types";
import "./lib/window";
import { Root } from "./Root";
import { applyPalette } from "./theme";

applyPalette();

async function boot(): Promise<void> {
  if (insideApp) {
    try {
      const info = await callCommand<PortableInfo | null>("portable_info");
      if (info && typeof info === "object") setPortableInfo(info);
    } catch {
      // The installed edition's defaults stay.
    }
  }
  const root = document.getElementById("root");
  if (root) render(<Root />, root);
}

void boot();
