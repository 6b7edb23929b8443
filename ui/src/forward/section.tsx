// The port forwarding entry of the home screen's sidebar. The view edits rules inside the host records, so it
// needs the window's host store: the hosts area hands it over through HostRulesContext around the section.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { HomeSection } from "../app/areas";
import { ArrowsIcon } from "../kit";
import { lazyView } from "../kit/lazy";
import type { Connection } from "../lib/types";
import type { HostsChange } from "./ForwardingView";

export interface HostRules {
  // The archive's hosts, in the store's order.
  hosts: readonly Connection[];
  // Replaces the archive's hosts; the store saves the changed host files.
  update(change: HostsChange): void;
  // The order of host names on screen.
  compare(a: string, b: string): number;
}

export const HostRulesContext = createContext<HostRules | null>(null);

const ForwardingView = lazyView(() => import("./ForwardingView").then((m) => m.ForwardingView));

function ForwardingSectionView() {
  const rules = useContext(HostRulesContext);
  return rules ? <ForwardingView hosts={rules.hosts} update={rules.update} compare={rules.compare} /> : null;
}

export const forwardingSection: HomeSection = {
  id: "forwarding",
  label: "Port Forwarding",
  icon: ArrowsIcon,
  View: ForwardingSectionView,
};
