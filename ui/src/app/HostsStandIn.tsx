// The hosts area until its own views land: the window's archive as the store loads it, shown read-only in a
// home with the frame's own entries. A double click on a host opens a terminal tab on it.
import { useState } from "preact/hooks";
import { useLiveState } from "../hooks/state";
import { callCommand } from "../lib/bridge";
import { translate } from "../lib/translate";
import type { Connection } from "../lib/types";
import { InfoIcon, RefreshIcon, ServerIcon, SlidersIcon } from "../kit";
import { AboutDialog } from "../updates/AboutDialog";
import { homeSections, type HostsArea, type HostsAreaInput } from "./views";

interface StoreInfo {
  root: string | null;
  isInternal: boolean;
  archive: { connections: Connection[] };
  error: unknown;
}

export function useHostsAreaStandIn(input: HostsAreaInput): HostsArea {
  const info = useLiveState<StoreInfo | null>(
    "store-changed",
    () => callCommand<StoreInfo>("store_start", { untitled: translate("Senza nome") }),
    null,
  );
  const connections = info?.archive?.connections ?? [];
  return {
    ready: info !== null,
    connections,
    flush: () => Promise.resolve(),
    isTemporary: () => false,
    addToHosts: () => {},
    home: <StandInHome connections={connections} input={input} />,
    overlays: null,
  };
}

function StandInHome({ connections, input }: { connections: readonly Connection[]; input: HostsAreaInput }) {
  const [section, setSection] = useState("hosts");
  const [about, setAbout] = useState(false);
  const shown = homeSections.find((s) => s.id === section);
  return (
    <div class="home" id="home">
      <nav class="sidebar">
        <button type="button" class={section === "hosts" ? "sidebar-item active" : "sidebar-item"} onClick={() => setSection("hosts")}>
          <ServerIcon size={16} />
          {translate("Hosts")}
        </button>
        {homeSections.map(({ id, label, icon: Icon }) => (
          <button key={id} type="button" class={section === id ? "sidebar-item active" : "sidebar-item"} onClick={() => setSection(id)}>
            <Icon size={16} />
            {translate(label)}
          </button>
        ))}
        <div class="spacer" />
        <button type="button" class="sidebar-item" id="open-settings" onClick={input.openSettings}>
          <SlidersIcon size={16} />
          {translate("Impostazioni")}
        </button>
        <button type="button" class="sidebar-item" id="open-updates" onClick={input.openUpdates}>
          <RefreshIcon size={16} />
          {translate("Verifica aggiornamenti…")}
        </button>
        <button type="button" class="sidebar-item" id="open-about" onClick={() => setAbout(true)}>
          <InfoIcon size={16} />
          {translate("Informazioni su Ortivane")}
        </button>
      </nav>
      <div class="home-content">
        {shown ? (
          <shown.View />
        ) : (
          <div class="hosts">
            <div class="grid">
              {connections.map((c) => (
                <div key={c.id} class="card host-card" data-host-id={c.id} onDblClick={() => input.tabs.open(c.id, "terminal")}>
                  <span class="card-icon">
                    <ServerIcon size={18} />
                  </span>
                  <div class="card-text">
                    <div class="card-title">{c.name || translate("Senza nome")}</div>
                    <div class="card-detail muted">{c.host}</div>
                  </div>
                </div>
              ))}
            </div>
          </div>
        )}
      </div>
      {about ? <AboutDialog onClose={() => setAbout(false)} /> : null}
    </div>
  );
}
