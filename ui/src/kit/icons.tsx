// Line icons in a 24-unit box, drawn with the current text colour. Buttons that carry one give the button a
// title instead, so the icon itself is hidden from assistive technology.
import type { ComponentChildren, JSX, VNode } from "preact";

export interface IconProps {
  size?: number;
}

export function Icon({ size = 16, children }: IconProps & { children?: ComponentChildren }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={2}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const ServerIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <rect x="3" y="3" width="18" height="8" rx="2" />
    <rect x="3" y="13" width="18" height="8" rx="2" />
    <circle cx="7" cy="7" r="0.5" />
    <circle cx="7" cy="17" r="0.5" />
    <line x1="11" y1="7" x2="15" y2="7" />
    <line x1="11" y1="17" x2="15" y2="17" />
  </Icon>
);

export const FolderIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />
  </Icon>
);

export const FolderPlusIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />
    <line x1="12" y1="11" x2="12" y2="17" />
    <line x1="9" y1="14" x2="15" y2="14" />
  </Icon>
);

export const TerminalIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <rect x="2" y="4" width="20" height="16" rx="2" />
    <polyline points="6 9 9 12 6 15" />
    <line x1="12" y1="15" x2="17" y2="15" />
  </Icon>
);

export const SlidersIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <line x1="3" y1="8" x2="21" y2="8" />
    <line x1="3" y1="16" x2="21" y2="16" />
    <circle cx="8" cy="8" r="2.5" />
    <circle cx="16" cy="16" r="2.5" />
  </Icon>
);

export const PlusIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <line x1="12" y1="5" x2="12" y2="19" />
    <line x1="5" y1="12" x2="19" y2="12" />
  </Icon>
);

export const DownloadIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <line x1="12" y1="3" x2="12" y2="15" />
    <polyline points="7 10 12 15 17 10" />
    <line x1="4" y1="20" x2="20" y2="20" />
  </Icon>
);

export const SearchIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <circle cx="11" cy="11" r="7" />
    <line x1="16.5" y1="16.5" x2="21" y2="21" />
  </Icon>
);

export const ChevronRightIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <polyline points="9 6 15 12 9 18" />
  </Icon>
);

export const CloseIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <line x1="6" y1="6" x2="18" y2="18" />
    <line x1="18" y1="6" x2="6" y2="18" />
  </Icon>
);

export const GridIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <rect x="3" y="3" width="7.5" height="7.5" rx="1.5" />
    <rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5" />
    <rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5" />
    <rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5" />
  </Icon>
);

export const FingerprintIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M5 9.5a7.5 7.5 0 0 1 14 0" />
    <path d="M4.5 14a7.5 7.5 0 0 0 1 3" />
    <path d="M7.5 19.5A10 10 0 0 1 7 12a5 5 0 0 1 10 0v1" />
    <path d="M17 16.5a12 12 0 0 1-1.5 4" />
    <path d="M10 21a14 14 0 0 1-.5-9 2.5 2.5 0 0 1 5 0 16 16 0 0 1-1 7.5" />
    <path d="M12 12v3" />
  </Icon>
);

export const DriveIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M6 5h12l4 8H2z" />
    <rect x="2" y="13" width="20" height="6" rx="1.5" />
    <circle cx="6" cy="16" r="0.5" />
  </Icon>
);

export const InfoIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <circle cx="12" cy="12" r="9" />
    <line x1="12" y1="11" x2="12" y2="16" />
    <circle cx="12" cy="7.5" r="0.5" />
  </Icon>
);

export const KeyIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <circle cx="7.5" cy="15.5" r="4.5" />
    <line x1="10.7" y1="12.3" x2="20" y2="3" />
    <line x1="16" y1="7" x2="19" y2="10" />
    <line x1="18.5" y1="4.5" x2="21" y2="7" />
  </Icon>
);

export const LockIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <rect x="4" y="11" width="16" height="10" rx="2" />
    <path d="M8 11V7a4 4 0 0 1 8 0v4" />
  </Icon>
);

export const CopyIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <rect x="9" y="9" width="12" height="12" rx="2" />
    <path d="M5 15H4.5A1.5 1.5 0 0 1 3 13.5v-9A1.5 1.5 0 0 1 4.5 3h9A1.5 1.5 0 0 1 15 4.5V5" />
  </Icon>
);

export const PencilIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z" />
    <line x1="14.5" y1="5.5" x2="18.5" y2="9.5" />
  </Icon>
);

export const TrashIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <line x1="3" y1="6" x2="21" y2="6" />
    <path d="M9 6V4h6v2" />
    <path d="M5 6l1 14a1 1 0 0 0 1 1h10a1 1 0 0 0 1-1l1-14" />
    <line x1="10" y1="11" x2="10" y2="17" />
    <line x1="14" y1="11" x2="14" y2="17" />
  </Icon>
);

export const ArrowsIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <line x1="20" y1="8" x2="4" y2="8" />
    <polyline points="8 4 4 8 8 12" />
    <line x1="4" y1="16" x2="20" y2="16" />
    <polyline points="16 12 20 16 16 20" />
  </Icon>
);

export const BracesIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M8 3H7a2 2 0 0 0-2 2v4a2 2 0 0 1-2 2 2 2 0 0 1 2 2v4a2 2 0 0 0 2 2h1" />
    <path d="M16 3h1a2 2 0 0 1 2 2v4a2 2 0 0 0 2 2 2 2 0 0 0-2 2v4a2 2 0 0 1-2 2h-1" />
  </Icon>
);

export const GearIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M19.3 10 L21.8 10.3 L21.8 13.7 L19.3 14 A7.6 7.6 0 0 1 18.6 15.8 L20.2 17.7 L17.7 20.2 L15.8 18.6 A7.6 7.6 0 0 1 14 19.3 L13.7 21.8 L10.3 21.8 L10 19.3 A7.6 7.6 0 0 1 8.2 18.6 L6.3 20.2 L3.8 17.7 L5.4 15.8 A7.6 7.6 0 0 1 4.7 14 L2.2 13.7 L2.2 10.3 L4.7 10 A7.6 7.6 0 0 1 5.4 8.2 L3.8 6.3 L6.3 3.8 L8.2 5.4 A7.6 7.6 0 0 1 10 4.7 L10.3 2.2 L13.7 2.2 L14 4.7 A7.6 7.6 0 0 1 15.8 5.4 L17.7 3.8 L20.2 6.3 L18.6 8.2 A7.6 7.6 0 0 1 19.3 10 Z" />
    <circle cx="12" cy="12" r="3" />
  </Icon>
);

export const TagIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M3 12.2V4a1 1 0 0 1 1-1h8.2a1 1 0 0 1 .7.3l8.4 8.4a1 1 0 0 1 0 1.4l-8.2 8.2a1 1 0 0 1-1.4 0l-8.4-8.4a1 1 0 0 1-.3-.7z" />
    <circle cx="8" cy="8" r="1.5" />
  </Icon>
);

export const RefreshIcon = ({ size }: IconProps) => (
  <Icon size={size}>
    <path d="M20 12a8 8 0 1 1-2.3-5.7" />
    <polyline points="20 3 20 8 15 8" />
  </Icon>
);

// Every icon of the set by name.
export const icons = {
  ServerIcon,
  FolderIcon,
  FolderPlusIcon,
  TerminalIcon,
  SlidersIcon,
  PlusIcon,
  DownloadIcon,
  SearchIcon,
  ChevronRightIcon,
  CloseIcon,
  GridIcon,
  FingerprintIcon,
  DriveIcon,
  InfoIcon,
  KeyIcon,
  LockIcon,
  CopyIcon,
  PencilIcon,
  TrashIcon,
  ArrowsIcon,
  BracesIcon,
  GearIcon,
  TagIcon,
  RefreshIcon,
};

// An icon of the set painted as a mask in the text colour: one element instead of an SVG tree, for views that
// repeat icons many times (the cards of long lists). Each icon's image is made once, from its own drawing.
const maskClasses = new Map<(props: IconProps) => JSX.Element, string>();
let maskSheet: HTMLStyleElement | null = null;

// The markup of an icon's drawing: elements and their attributes, with components called for what they draw.
// (Rendering through the page's own renderer here would run a render inside the one that asked.)
export function svgMarkup(node: ComponentChildren): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return escapeMarkup(String(node));
  if (Array.isArray(node)) return node.map(svgMarkup).join("");
  const { type, props } = node as VNode<Record<string, unknown>>;
  if (typeof type === "function") return svgMarkup((type as (p: unknown) => ComponentChildren)(props));
  let attributes = "";
  for (const [name, value] of Object.entries(props)) {
    if (name === "children" || value === null || value === undefined || value === false) continue;
    attributes += ` ${name}="${escapeMarkup(String(value))}"`;
  }
  return `<${type}${attributes}>${svgMarkup(props.children as ComponentChildren)}</${type}>`;
}

function escapeMarkup(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");
}

function maskClass(draw: (props: IconProps) => JSX.Element): string {
  let name = maskClasses.get(draw);
  if (name === undefined) {
    const svg = svgMarkup(draw({ size: 24 })).replace("<svg ", '<svg xmlns="http://www.w3.org/2000/svg" ');
    name = `mask-icon-${maskClasses.size}`;
    maskClasses.set(draw, name);
    if (!maskSheet) {
      maskSheet = document.createElement("style");
      document.head.appendChild(maskSheet);
    }
    const image = `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
    maskSheet.appendChild(document.createTextNode(`.${name} { -webkit-mask-image: ${image}; mask-image: ${image}; }\n`));
  }
  return name;
}

// Makes the images of these icons now, all in one change of the style sheet: a view that is about to show them
// pays for the style change with its own first layout instead of later, at the first card that needs one.
export function prepareMaskIcons(draws: readonly ((props: IconProps) => JSX.Element)[]): void {
  for (const draw of draws) maskClass(draw);
}

export function MaskIcon({ icon, size = 16 }: IconProps & { icon: (props: IconProps) => JSX.Element }) {
  return <span class={`mask-icon ${maskClass(icon)}`} style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true" />;
}
