// The palette as style variables, the terminal's colours and fonts, and the style sheet's classes.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { applyPalette, monoFontStack, palette, terminalColours, terminalFontFamily, terminalThemes } from "../src/theme";

describe("palette", () => {
  it("sets every colour as a variable named after its key, never the note or the gradient", () => {
    const root = document.createElement("html");
    applyPalette(root);
    const names = Array.from({ length: root.style.length }, (_, i) => root.style.item(i)).sort();
    expect(names).toEqual(
      [
        "--window", "--sidebar", "--panel", "--card", "--bar", "--barSelected", "--accent", "--violet",
        "--hairline", "--terminalBackground", "--terminalForeground",
      ].sort(),
    );
    expect(root.style.getPropertyValue("--barSelected")).toBe("#3C4378");
    expect(root.style.getPropertyValue("--hairline")).toBe("rgba(255,255,255,0.08)");
    expect(root.style.getPropertyValue("--gradient")).toBe("");
    expect(root.style.getPropertyValue("--_nota")).toBe("");
  });
});

describe("terminal look", () => {
  it.each([
    ["dracula", terminalThemes.dracula],
    ["light", { background: "#FAFAF7", foreground: "#26292E" }],
    [undefined, { background: palette.terminalBackground, foreground: palette.terminalForeground }],
    ["unknown", { background: "#0C0E17", foreground: "#D9E0ED" }],
    ["toString", { background: "#0C0E17", foreground: "#D9E0ED" }],
  ])("theme %s", (theme, colours) => {
    expect(terminalColours(theme)).toEqual(colours);
  });

  it("puts the chosen font, quoted, before the Windows faces and Debian's", () => {
    expect(monoFontStack.startsWith('"Cascadia Mono", Consolas, "Courier New", ')).toBe(true);
    expect(monoFontStack.endsWith("monospace")).toBe(true);
    expect(terminalFontFamily("")).toBe(monoFontStack);
    expect(terminalFontFamily("Fira Code")).toBe(`"Fira Code", ${monoFontStack}`);
  });
});

describe("style sheet", () => {
  const css = readFileSync(resolve(__dirname, "../src/styles/app.css"), "utf8");
  const classes = `
    muted accent error spacer selectable small small-note mono app stage layer visible fatal tabbar tab selected
    tab-icon tab-title tab-close icon-btn home sidebar sidebar-item active home-content hosts known-hosts dragging
    searchbar breadcrumb crumb-wrap crumb current targeted toolbar scroll section-title grid card host-card
    folder-card card-icon gradient folder card-text card-title card-detail card-folder card-buttons drag-ghost empty
    empty-icon drop-area btn primary violet danger field port notes form-header form form-group form-box form-row
    form-label form-value form-note ok warn toggle-row switch form-stack form-section checks check inline-form
    stepper env-row env-name seg-tabs prompt-field update-progress modal-backdrop modal modal-actions menu menu-item
    menu-sep terminal-tab statusbar dot status-text terminal-box sftp-tab panes pane dropping pane-header
    pane-title-row pane-actions pane-title pane-path pane-path-input entry-list entry entry-icon dir entry-name
    entry-meta date error-line loading-pill transfer-bar transfer-text section-view section-body archive-view
    archive-box archive-path archive-notes status panel empty-panel rows row-card group group-title warn-line
    badge-warn script-preview known-list known-text known-fp about-head about-logo about-section about-title-row
    about-search about-list about-texts about-row about-name about-license shortcuts shortcut-keys shortcut-btn
    recording shortcut-none shortcut-reset`
    .split(/\s+/)
    .filter(Boolean);

  it.each(classes)("styles .%s", (name) => {
    expect(css).toMatch(new RegExp(`\\.${name.replace(/-/g, "\\-")}(?![\\w-])`));
  });

  it("draws the border between the panes only, with the transfer bar in the same grid", () => {
    const sheet = document.createElement("style");
    sheet.textContent = css;
    document.head.appendChild(sheet);
    document.body.innerHTML =
      '<div class="panes"><div class="pane" id="local"></div><div class="pane" id="remote"></div><div class="transfer-bar"></div></div>';
    // jsdom computes no borders written with variables, so the rules' own selectors are matched instead.
    const rules = [...sheet.sheet!.cssRules].filter(
      (rule): rule is CSSStyleRule => rule instanceof CSSStyleRule && /(^|\s)\.pane\b(?!-)/.test(rule.selectorText),
    );
    const borderless = (id: string) =>
      rules.some((rule) => /border-right: none/.test(rule.cssText) && document.getElementById(id)!.matches(rule.selectorText));
    expect([borderless("local"), borderless("remote")]).toEqual([false, true]);
    sheet.remove();
    document.body.innerHTML = "";
  });

  it("stacks the menu over modals and the drag ghost over both", () => {
    const layer = (selector: string) => Number(new RegExp(`\\${selector} \\{[^}]*z-index: (\\d+)`).exec(css)![1]);
    expect(layer(".menu")).toBeGreaterThan(layer(".modal-backdrop"));
    expect(layer(".drag-ghost")).toBeGreaterThan(layer(".menu"));
  });
});
