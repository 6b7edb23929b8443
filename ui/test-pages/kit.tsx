// Test page, embedded only in test builds: every piece of the kit with sample texts over the palette, one
// overlay scene at a time, for the end-to-end screenshots. Tests switch scenes with window.__kit.show(name) and
// read what the pieces reported from window.__kit.reports.
import "@xterm/xterm/css/xterm.css";
import "../src/styles/app.css";
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import * as icons from "../src/kit/icons";
import { ConfirmDialog, ContextMenu, InputDialog, Modal, NoticeDialog, PromptDialog } from "../src/kit";
import type { MenuItem } from "../src/kit";
import type { PromptRequest } from "../src/lib/types";
import { markPageReady } from "../src/lib/window";
import { applyPalette, paletteVariables } from "../src/theme";

applyPalette();

export const scenes = ["none", "modal", "input", "confirm", "notice", "menu", "prompt"] as const;
type Scene = (typeof scenes)[number];

interface KitHandle {
  // The menu scene opens at (x, y), by default at (260, 120).
  show(scene: string, x?: number, y?: number): boolean;
  scene(): Scene;
  reports: unknown[][];
}

declare global {
  interface Window {
    __kit?: KitHandle;
  }
}

const reports: unknown[][] = [];
let setSceneFromOutside: (scene: Scene) => void = () => {};
let setMenuPointFromOutside: (point: { x: number; y: number }) => void = () => {};
let currentScene: Scene = "none";

window.__kit = {
  show(scene, x = 260, y = 120) {
    if (!(scenes as readonly string[]).includes(scene)) return false;
    setMenuPointFromOutside({ x, y });
    setSceneFromOutside(scene as Scene);
    return true;
  },
  scene: () => currentScene,
  reports,
};

const iconList = Object.entries(icons).filter(([name]) => name.endsWith("Icon") && name !== "Icon" && name !== "MaskIcon") as [
  string,
  (props: { size?: number }) => preact.JSX.Element,
][];

export const samplePrompt: PromptRequest = {
  promptId: "kit-prompt",
  prompt: {
    title: "Autenticazione",
    instruction: "One-time code and password for deploy@build.example",
    fields: [
      { text: "Verification code:", echo: true },
      { text: "Password:", echo: false },
    ],
  },
};

const menuItems: MenuItem[] = [
  { label: "Open terminal", action: () => reports.push(["menu", "terminal"]) },
  { label: "Open SFTP", action: () => reports.push(["menu", "sftp"]) },
  {
    label: "Move to",
    submenu: [
      { label: "Production", action: () => reports.push(["menu", "prod"]) },
      { label: "Staging", action: () => reports.push(["menu", "staging"]) },
    ],
  },
  { label: "Duplicate", disabled: true },
  "separator",
  { label: "Delete", danger: true, action: () => reports.push(["menu", "delete"]) },
];

function Gallery() {
  const [scene, setScene] = useState<Scene>("none");
  const [menuPoint, setMenuPoint] = useState({ x: 260, y: 120 });
  currentScene = scene;
  setSceneFromOutside = setScene;
  setMenuPointFromOutside = setMenuPoint;
  const close = (name: string, ...values: unknown[]) => {
    reports.push([name, ...values]);
    setScene("none");
  };

  useEffect(() => {
    document.documentElement.dataset.ready = "1";
    markPageReady();
  }, []);

  return (
    <div id="kit" style={{ height: "100%", overflow: "auto", padding: "20px", display: "flex", flexDirection: "column", gap: "16px" }}>
      <h1 style={{ fontSize: "22px" }}>Kit</h1>

      <section class="panel" id="kit-palette">
        <h3>Palette</h3>
        <div style={{ display: "flex", flexWrap: "wrap", gap: "8px" }}>
          {[...paletteVariables().map(([name]) => name), "--text", "--muted", "--danger"].map((name) => (
            <div key={name} class="small" style={{ width: "128px", display: "flex", flexDirection: "column", gap: "4px" }}>
              <div data-swatch={name} style={{ height: "34px", borderRadius: "8px", border: "1px solid var(--hairline)", background: `var(${name})` }} />
              <span class="muted" style={{ whiteSpace: "nowrap" }}>{name}</span>
            </div>
          ))}
          <div class="small" style={{ display: "flex", flexDirection: "column", gap: "4px" }}>
            <div class="card-icon gradient">
              <icons.ServerIcon size={20} />
            </div>
            <span class="muted">gradient</span>
          </div>
        </div>
      </section>

      <section class="panel" id="kit-icons">
        <h3>Icons</h3>
        <div style={{ display: "grid", gridTemplateColumns: "repeat(8, 1fr)", gap: "10px" }}>
          {iconList.map(([name, Draw]) => (
            <div key={name} class="small muted" data-icon={name} style={{ display: "flex", alignItems: "center", gap: "8px" }}>
              <span style={{ color: "var(--text)", display: "inline-flex" }}>
                <Draw size={20} />
              </span>
              {name.replace(/Icon$/, "")}
            </div>
          ))}
        </div>
        <div class="accent" style={{ alignItems: "flex-end", gap: "10px" }}>
          {[10, 11, 12, 13, 14, 15, 16, 18, 20, 30, 34].map((size) => (
            <icons.TerminalIcon key={size} size={size} />
          ))}
        </div>
      </section>

      <section class="panel" id="kit-controls">
        <h3>Buttons and fields</h3>
        <div class="toolbar" style={{ display: "flex", gap: "8px", flexWrap: "wrap", alignItems: "center" }}>
          <button class="btn" type="button">
            <icons.PlusIcon size={14} /> New host
          </button>
          <button class="btn primary" type="button">Connect</button>
          <button class="btn violet" type="button">
            <icons.FolderPlusIcon size={14} /> New folder
          </button>
          <button class="btn danger" type="button">Delete</button>
          <button class="btn small" type="button">Small</button>
          <button class="btn" type="button" disabled>
            Disabled
          </button>
          <button class="icon-btn" type="button" title="Settings">
            <icons.GearIcon size={15} />
          </button>
        </div>
        <div style={{ display: "flex", gap: "8px" }}>
          <input class="field" placeholder="Name" />
          <input class="field" value="deploy@build.example" />
          <input class="field port" value="22" />
        </div>
      </section>

      {scene === "modal" ? (
        <Modal onCancel={() => close("modal-cancel")} width={460}>
          <h2>Modal</h2>
          <p class="muted">A 460-pixel box over the dimmed page; Escape or a press outside closes it.</p>
          <div class="modal-actions">
            <button class="btn" type="button" onClick={() => close("modal-cancel")}>
              Close
            </button>
          </div>
        </Modal>
      ) : null}
      {scene === "input" ? (
        <InputDialog
          title="Rename folder"
          message="The folder's new name."
          initial="Production"
          confirm="Rename"
          onConfirm={(text) => close("input-confirm", text)}
          onCancel={() => close("input-cancel")}
        />
      ) : null}
      {scene === "confirm" ? (
        <ConfirmDialog
          title="Delete the host?"
          message="The host “build-01” will be removed from the archive."
          confirm="Delete"
          onConfirm={() => close("confirm-confirm")}
          onCancel={() => close("confirm-cancel")}
        />
      ) : null}
      {scene === "notice" ? (
        <NoticeDialog title="Import finished" message="3 hosts were imported." onClose={() => close("notice-close")} />
      ) : null}
      {scene === "menu" ? (
        <ContextMenu menu={{ ...menuPoint, items: menuItems }} onClose={() => close("menu-close")} />
      ) : null}
      {scene === "prompt" ? <PromptDialog prompt={samplePrompt} onDone={(answers) => close("prompt-done", answers)} /> : null}
    </div>
  );
}

const root = document.getElementById("root");
if (root) render(<Gallery />, root);
