// The icons of the home's sidebar and of a host card, against the icon set's table of what each icon is for.
import type { JSX } from "preact";
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { HostBrowser } from "../../src/hosts/HostBrowser";
import { emptyArchive, newConnection } from "../../src/hosts/model";
import {
  ArrowsIcon,
  BracesIcon,
  DriveIcon,
  FingerprintIcon,
  GearIcon,
  InfoIcon,
  KeyIcon,
  MaskIcon,
  RefreshIcon,
  ServerIcon,
  SlidersIcon,
  TerminalIcon,
  type IconProps,
} from "../../src/kit";
import { translate } from "../../src/lib/translate";
import { mount } from "../render";
import { forwardingSection } from "../../src/forward/section";
import { snippetsSection } from "../../src/snippets/section";
import { home, idleActions, noop } from "./home";

type Draw = (props: IconProps) => JSX.Element;

afterEach(() => {
  document.body.innerHTML = "";
});

// The markup an icon draws at the sidebar's size.
function drawn(icon: Draw): string {
  const box = document.createElement("div");
  render(icon({ size: 16 }), box);
  return box.innerHTML;
}

// The mask class an icon paints with (one per icon, the same wherever it is used).
function maskOf(icon: Draw): string {
  const box = document.createElement("div");
  render(<MaskIcon icon={icon} size={15} />, box);
  return box.firstElementChild!.className;
}

describe("icons where the home shows them", () => {
  it.each<[string, Draw]>([
    ["#section-hosts", ServerIcon],
    ["#section-keys", KeyIcon],
    ["#section-forwarding", ArrowsIcon],
    ["#section-snippets", BracesIcon],
    ["#section-knownHosts", FingerprintIcon],
    ["#section-archive", DriveIcon],
    ["#open-settings", GearIcon],
    ["#open-updates", RefreshIcon],
    ["#open-about", InfoIcon],
  ])("the sidebar's %s draws its icon", async (selector, icon) => {
    const view = await mount(home({ sections: [forwardingSection, snippetsSection] }));
    const svg = view.container.querySelector(`${selector} svg`);
    expect(svg?.outerHTML).toBe(drawn(icon));
  });

  it.each<[string, Draw]>([
    ["Apri terminale", TerminalIcon],
    ["Modifica", SlidersIcon],
  ])("a host card's %s button paints its icon", async (title, icon) => {
    const archive = { ...emptyArchive(), connections: [newConnection({ id: "H", name: "web", host: "a" })] };
    const view = await mount(<HostBrowser archive={archive} update={noop} actions={idleActions} quickConnect={0} />);
    const mask = view.container.querySelector(`.host-card button[title="${translate(title)}"] .mask-icon`);
    expect(mask?.className).toBe(maskOf(icon));
  });
});
