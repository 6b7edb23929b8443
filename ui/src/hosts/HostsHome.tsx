// The home screen: the sidebar with its sections and the frame's own entries, and the section shown.
import { useEffect, useState } from "preact/hooks";
import type { HomeSection } from "../app/areas";
import { HostRulesContext, type HostRules } from "../forward/section";
import { DriveIcon, FingerprintIcon, GearIcon, InfoIcon, KeyIcon, RefreshIcon, ServerIcon } from "../kit";
import { lazyView } from "../kit/lazy";
import { commandErrorText, translate } from "../lib/translate";
import { HostBrowser } from "./HostBrowser";
import { compareNames, folderUnreachable, type Archive, type HostActions } from "./model";
import type { Change, HostStore } from "./store";

// The home opens on the hosts; the other sections and About load when first shown.
const KeysView = lazyView(() => import("../keys/KeysView").then((m) => m.KeysView));
const KnownHostsView = lazyView(() => import("../knownhosts/KnownHostsView").then((m) => m.KnownHostsView));
const ArchiveView = lazyView(() => import("./ArchiveView").then((m) => m.ArchiveView));
const AboutDialog = lazyView(() => import("../updates/AboutDialog").then((m) => m.AboutDialog));

export interface HostsHomeProps {
  archive: Archive;
  update: (change: Change) => void;
  actions: HostActions;
  store: HostStore;
  quickConnect: number;
  // The home's sections besides the hosts, in the sidebar's order.
  sections: readonly HomeSection[];
  openSettings(): void;
  openUpdates(): void;
  // True while no tab stands in front of the home.
  inFront: boolean;
}

export function HostsHome(props: HostsHomeProps) {
  const { archive, update, actions, store, quickConnect } = props;
  const [section, setSection] = useState("hosts");
  const [about, setAbout] = useState(false);

  useEffect(() => {
    if (quickConnect > 0) setSection("hosts");
  }, [quickConnect]);

  const item = (id: string, label: string, icon: preact.ComponentChildren) => (
    <button
      key={id}
      type="button"
      id={`section-${id}`}
      class={section === id ? "sidebar-item active" : "sidebar-item"}
      onClick={() => setSection(id)}
    >
      {icon}
      {translate(label)}
    </button>
  );
  const plugged = props.sections.find((s) => s.id === section);

  const rules: HostRules = {
    hosts: archive.connections,
    update: (change) => update((a) => ({ ...a, connections: change(a.connections) })),
    compare: compareNames,
  };
  let content;
  if (section === "keys") content = <KeysView archive={archive} ready={store.state?.root != null} onScreen={props.inFront} />;
  else if (section === "knownHosts") content = <KnownHostsView />;
  else if (section === "archive") content = <ArchiveView store={store} />;
  else if (plugged) content = <plugged.View />;
  else
    content = (
      <>
        {folderUnreachable(store.state) ? (
          <div class="error-line selectable" id="hosts-unreachable" role="status">
            {"⚠ "}
            {commandErrorText(store.state?.error)}
          </div>
        ) : null}
        <HostBrowser archive={archive} update={update} actions={actions} quickConnect={quickConnect} />
      </>
    );

  return (
    <div class="home" id="home">
      <nav class="sidebar">
        {item("hosts", "Hosts", <ServerIcon size={16} />)}
        {item("keys", "Chiavi", <KeyIcon size={16} />)}
        {props.sections.map(({ id, label, icon: Icon }) => item(id, label, <Icon size={16} />))}
        {item("knownHosts", "Known Hosts", <FingerprintIcon size={16} />)}
        {item("archive", "Archivio", <DriveIcon size={16} />)}
        <div class="spacer" />
        <button type="button" class="sidebar-item" id="open-settings" onClick={props.openSettings}>
          <GearIcon size={16} />
          {translate("Impostazioni")}
        </button>
        <button type="button" class="sidebar-item" id="open-updates" onClick={props.openUpdates}>
          <RefreshIcon size={16} />
          {translate("Verifica aggiornamenti…")}
        </button>
        <button type="button" class="sidebar-item" id="open-about" onClick={() => setAbout(true)}>
          <InfoIcon size={16} />
          {translate("Informazioni su Ortivane")}
        </button>
      </nav>
      <div class="home-content">
        <HostRulesContext.Provider value={rules}>{content}</HostRulesContext.Provider>
      </div>
      {about ? <AboutDialog onClose={() => setAbout(false)} /> : null}
    </div>
  );
}
