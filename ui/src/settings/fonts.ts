// Which of the usual terminal fonts the page can really draw. Measuring widths alone is not enough here:
// fontconfig hands a missing family a metric-compatible or configured stand-in (Courier New drawn as DejaVu Sans
// Mono), and WebKit accepts it. A candidate counts only when it draws differently from the generic families it
// would fall back to, and differently from every common stand-in family.

export const fontCandidates: readonly string[] = [
  "Cascadia Code",
  "Cascadia Mono",
  "Consolas",
  "Courier New",
  "DejaVu Sans Mono",
  "Fira Code",
  "Fira Mono",
  "Hack",
  "IBM Plex Mono",
  "Inconsolata",
  "JetBrains Mono",
  "Lucida Console",
  "Menlo",
  "Roboto Mono",
  "Source Code Pro",
  "Ubuntu Mono",
];

// The families fontconfig commonly substitutes for missing ones on Linux.
export const standInFamilies: readonly string[] = [
  "DejaVu Sans Mono",
  "DejaVu Sans",
  "DejaVu Serif",
  "Liberation Mono",
  "Liberation Sans",
  "Liberation Serif",
  "Cousine",
  "Arimo",
  "Tinos",
  "Noto Mono",
  "Noto Sans Mono",
  "Noto Sans",
  "Noto Serif",
  "FreeMono",
  "Nimbus Mono PS",
  "Nimbus Sans",
  "Nimbus Roman",
];

const SAMPLE = "mmmmmmmmmmlli10OO";

// A drawing of the sample in a font stack, as a comparable text; null when nothing can be drawn.
export type Draw = (fontStack: string) => string | null;

export function detectFonts(draw: Draw, candidates: readonly string[] = fontCandidates): string[] {
  const cache = new Map<string, string | null>();
  const drawn = (stack: string) => {
    if (!cache.has(stack)) cache.set(stack, draw(stack));
    return cache.get(stack) ?? null;
  };
  const mono = drawn("monospace");
  const serif = drawn("serif");
  if (mono === null || serif === null) return [];
  return candidates.filter((family) => {
    const quoted = `"${family}"`;
    const withMono = drawn(`${quoted}, monospace`);
    const withSerif = drawn(`${quoted}, serif`);
    // Not drawn by itself: both stacks fell through to their generic family.
    if (withMono === mono && withSerif === serif) return false;
    // Drawn, but possibly by a stand-in: the same picture as another family that is present.
    return !standInFamilies.some((other) => {
      if (other === family) return false;
      const picture = drawn(`"${other}", serif`);
      return picture !== serif && picture === withSerif;
    });
  });
}

// The canvas drawing used in the page: the sample in a 32-pixel font, as pixels.
export function canvasDraw(): Draw | null {
  const canvas = document.createElement("canvas");
  canvas.width = 640;
  canvas.height = 48;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return null;
  return (stack) => {
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.font = `32px ${stack}`;
    context.textBaseline = "top";
    context.fillStyle = "#000";
    context.fillText(SAMPLE, 2, 4);
    const width = context.measureText(SAMPLE).width;
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    // A cheap digest of the picture: equal drawings give equal texts.
    let hash = 2166136261;
    for (let i = 3; i < pixels.length; i += 4) {
      hash ^= pixels[i];
      hash = Math.imul(hash, 16777619);
    }
    return `${width}:${hash >>> 0}`;
  };
}

export function installedFonts(): string[] {
  const draw = canvasDraw();
  return draw ? detectFonts(draw) : [];
}

// The font list of the settings: the installed candidates, then a stored family that is not among them.
export function fontChoices(installed: readonly string[], stored: string): string[] {
  return stored !== "" && !installed.includes(stored) ? [...installed, stored] : [...installed];
}
