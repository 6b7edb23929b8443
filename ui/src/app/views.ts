// Where the views of the other areas plug into the frame. Each line names the piece that fills one place; an
// area replaces its own line when its view lands, and the frame needs no other change. The areas never import
// this file: they build on the shapes of areas.ts, and the frame reads the registry.
import { forwardingSection } from "../forward/section";
import { useHostsArea as useHostsAreaOfHosts } from "../hosts/actions";
import { lazyView, type LazyView } from "../kit/lazy";
import { snippetsSection } from "../snippets/section";
import type { HomeSection, HostsArea, HostsAreaInput, TabLayerProps } from "./areas";

// In the sidebar's order, after "Hosts".
export const homeSections: readonly HomeSection[] = [forwardingSection, snippetsSection];
// The hosts area, with the home's other sections.
export const useHostsArea = (input: HostsAreaInput): HostsArea => useHostsAreaOfHosts(input, homeSections);
// The tab views (the terminal widget above all) load with the first tab of their kind, or at the first press
// in the home, which usually comes just before one opens.
export const TerminalTab: LazyView<TabLayerProps> = lazyView(() =>
  import("../terminal/TerminalTab").then((m) => m.TerminalTab),
);
export const SftpTab: LazyView<TabLayerProps> = lazyView(() => import("../sftp/SftpTab").then((m) => m.SftpTab));
