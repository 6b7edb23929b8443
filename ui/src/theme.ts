// The one dark look: the palette (turned into style variables at start), the terminal's font list and its
// colour themes.

export const palette = {
  _nota: "Colori sRGB per ruolo; diventano variabili CSS (--chiave) all'avvio della pagina.",
  window: "#11131E",
  sidebar: "#171A28",
  panel: "#1E2233",
  card: "#23283C",
  bar: "#262A51",
  barSelected: "#3C4378",
  accent: "#22D3EE",
  violet: "#A78BFA",
  hairline: "rgba(255,255,255,0.08)",
  terminalBackground: "#0C0E17",
  terminalForeground: "#D9E0ED",
  gradient: "accent -> violet, diagonale dall'alto a sinistra",
} as const;

export type PaletteKey = keyof typeof palette;

// The palette's entries that are colours: not the note, not the gradient's description.
export function paletteVariables(source: Record<string, string> = palette): [string, string][] {
  return Object.entries(source)
    .filter(([key]) => !key.startsWith("_") && key !== "gradient")
    .map(([key, value]) => [`--${key}`, value]);
}

// Sets the palette on the root element; called before the first render.
export function applyPalette(root: HTMLElement = document.documentElement): void {
  for (const [name, value] of paletteVariables()) root.style.setProperty(name, value);
}

// Windows fonts first, as the product names them; then the monospace faces Debian ships.
export const monoFontStack =
  '"Cascadia Mono", Consolas, "Courier New", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", monospace';

export function terminalFontFamily(fontFamily: string): string {
  return fontFamily !== "" ? `"${fontFamily}", ${monoFontStack}` : monoFontStack;
}

export interface TerminalColours {
  background: string;
  foreground: string;
}

export const terminalThemes: Record<string, TerminalColours> = {
  solarizedDark: { background: "#002B36", foreground: "#839496" },
  dracula: { background: "#282A36", foreground: "#F8F8F2" },
  nord: { background: "#2E3440", foreground: "#D8DEE9" },
  light: { background: "#FAFAF7", foreground: "#26292E" },
};

export const terminalSelection = "rgba(34, 211, 238, 0.35)";

// A host that names no theme, or a key that is not a theme, gets the palette's terminal colours.
export function terminalColours(theme: unknown): TerminalColours {
  if (typeof theme === "string" && Object.prototype.hasOwnProperty.call(terminalThemes, theme)) {
    return terminalThemes[theme];
  }
  return { background: palette.terminalBackground, foreground: palette.terminalForeground };
}
