// An open modal dialog holds the keyboard. Everything else in the page (the views, the terminal, the dialogs
// under it) is made inert, so neither keys, clicks nor a view's own focus calls reach it; Tab and Shift+Tab cycle
// through the dialog's own controls; and when the dialog closes, the focus goes back to where it was before.
// Only the topmost dialog, the one opened last, holds the keyboard; a dialog over another one takes it from it
// and gives it back when it closes.
import { useLayoutEffect, useState } from "preact/hooks";

interface Layer {
  order: number;
  box: HTMLElement;
  // What had the focus when the dialog opened: it gets it back when the dialog closes.
  restore: Element | null;
}

let opened = 0;
// The open dialogs by the order in which they opened, the topmost last.
const layers: Layer[] = [];
// What this module made inert, so that it lifts only its own marks.
const madeInert = new Set<Element>();

const focusableSelector =
  "a[href], area[href], button, input:not([type=hidden]), select, textarea, summary, iframe, [tabindex], " +
  "[contenteditable]:not([contenteditable=false])";
// Where a dialog opens when it names no element itself: its first field, else its default button.
const fieldSelector = "input:not([type=hidden]), select, textarea";
const defaultButtonSelector = "button[type=submit], button.primary";

function shown(element: Element, box: Element): boolean {
  const style = getComputedStyle(element);
  if (style.visibility === "hidden" || style.visibility === "collapse") return false;
  for (let node: Element | null = element; node && node !== box.parentElement; node = node.parentElement) {
    if ((node as HTMLElement).hidden || getComputedStyle(node).display === "none") return false;
  }
  return true;
}

function canTakeFocus(element: Element, box: Element): element is HTMLElement {
  return element instanceof HTMLElement && !element.matches(":disabled") && !element.closest("[inert]") && shown(element, box);
}

// The controls Tab visits in the dialog, in the browser's order: positive tab indexes first, then the rest in
// the order of the page. A group of radio buttons is one stop: its chosen button, else its first.
export function tabOrder(box: HTMLElement): HTMLElement[] {
  const stops: HTMLElement[] = [];
  const radioGroups = new Map<string, number>();
  for (const element of box.querySelectorAll(focusableSelector)) {
    if (!canTakeFocus(element, box) || element.tabIndex < 0) continue;
    if (element instanceof HTMLInputElement && element.type === "radio" && element.name !== "") {
      const at = radioGroups.get(element.name);
      if (at === undefined) radioGroups.set(element.name, stops.push(element) - 1);
      else if (element.checked) stops[at] = element;
      continue;
    }
    stops.push(element);
  }
  const ranked = stops.map((element, index) => ({ element, index }));
  ranked.sort((a, b) => {
    const ra = a.element.tabIndex > 0 ? a.element.tabIndex : Infinity;
    const rb = b.element.tabIndex > 0 ? b.element.tabIndex : Infinity;
    return ra === rb ? a.index - b.index : ra - rb;
  });
  return ranked.map(({ element }) => element);
}

// Where the focus goes when the dialog opens: the control it names with data-autofocus, else its first field, else
// its default button (the submit or primary one), else its first control, else the dialog itself. Not the autofocus
// attribute: the web view acts on that one by itself, late, and can take the focus back to it while Tab moves on.
export function initialFocus(box: HTMLElement): HTMLElement {
  for (const selector of ["[data-autofocus]", fieldSelector, defaultButtonSelector]) {
    const found = [...box.querySelectorAll(selector)].find((element) => canTakeFocus(element, box));
    if (found && (found as HTMLElement).tabIndex >= 0) return found as HTMLElement;
  }
  return tabOrder(box)[0] ?? box;
}

// The next stop from `current` (none: from outside the dialog), around the ends.
export function nextStop(stops: readonly HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | undefined {
  if (stops.length === 0) return undefined;
  let at = current ? stops.indexOf(current as HTMLElement) : -1;
  // Another button of a radio group stands at its group's stop.
  if (at < 0 && current instanceof HTMLInputElement && current.type === "radio")
    at = stops.findIndex((stop) => stop instanceof HTMLInputElement && stop.type === "radio" && stop.name === current.name);
  if (at < 0) return backwards ? stops[stops.length - 1] : stops[0];
  return stops[(at + (backwards ? -1 : 1) + stops.length) % stops.length];
}

function top(): Layer | undefined {
  // A dialog whose page went away without closing (a test that empties the page) is no longer there to hold.
  for (let i = layers.length - 1; i >= 0; i--) if (layers[i]!.box.isConnected) return layers[i];
  return undefined;
}

// The element of the page body that holds the dialog (its backdrop).
function bodyChild(element: Element): Element {
  let node = element;
  while (node.parentElement && node.parentElement !== document.body) node = node.parentElement;
  return node;
}

function markInert(): void {
  const layer = top();
  const keep = layer ? bodyChild(layer.box) : null;
  const wanted = new Set<Element>();
  if (layer) for (const child of document.body.children) if (child !== keep) wanted.add(child);
  for (const element of madeInert) {
    if (wanted.has(element)) continue;
    element.removeAttribute("inert");
    madeInert.delete(element);
  }
  for (const element of wanted) {
    if (element.hasAttribute("inert")) continue;
    element.setAttribute("inert", "");
    madeInert.add(element);
  }
}

function focusInside(layer: Layer): void {
  if (layer.box.contains(document.activeElement)) return;
  initialFocus(layer.box).focus();
}

// A control reached by Tab shows the focus ring, as the browser's own Tab would show it (the web view has the option;
// TypeScript's DOM types do not list it yet).
const byKeyboard = { focusVisible: true } as FocusOptions;

function onKey(event: KeyboardEvent): void {
  // A key someone already took (a shortcut being recorded) is theirs.
  if (event.key !== "Tab" || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
  const layer = top();
  if (!layer) return;
  event.preventDefault();
  const current = layer.box.contains(document.activeElement) ? document.activeElement : null;
  const next = nextStop(tabOrder(layer.box), current, event.shiftKey) ?? layer.box;
  next.focus(byKeyboard);
  // The browser's own Tab selects the whole text of a field it reaches, so typing replaces it.
  if (next instanceof HTMLInputElement) next.select();
}

function open(layer: Layer): void {
  const at = layers.findIndex((other) => other.order > layer.order);
  if (at < 0) layers.push(layer);
  else layers.splice(at, 0, layer);
  if (layers.length === 1) window.addEventListener("keydown", onKey);
  markInert();
  const now = top();
  if (now) focusInside(now);
}

function close(layer: Layer): void {
  const at = layers.indexOf(layer);
  if (at < 0) return;
  const wasTop = top() === layer;
  layers.splice(at, 1);
  if (layers.length === 0) window.removeEventListener("keydown", onKey);
  // A dialog that closes under another one (its owner closing first): the one above, opened from inside it,
  // gives the focus back to where this one would have.
  const above = layers[at];
  if (above && above.restore && layer.box.contains(above.restore)) above.restore = layer.restore;
  markInert();
  if (!wasTop) return;
  // Where the dialog's caller put the focus itself as it closed the dialog, it stays.
  const active = document.activeElement;
  if (active && active !== document.body && !layer.box.contains(active)) return;
  const now = top();
  const back = layer.restore;
  if (back instanceof HTMLElement && back.isConnected && !back.closest("[inert]") && (!now || now.box.contains(back))) {
    back.focus();
    return;
  }
  if (now) focusInside(now);
}

// Holds the keyboard in the dialog whose box `box` refers to, while the calling dialog is shown.
export function useModalFocus(box: { readonly current: HTMLElement | null }): void {
  // Taken at the first render, before anything moves the focus: a dialog opened inside another one, even in the
  // same render, renders after it and stands over it.
  const [order] = useState(() => ++opened);
  const [restore] = useState(() => document.activeElement);
  // Before the dialog is painted, so that no key pressed as it shows reaches what lies behind it.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const layer: Layer = { order, box: element, restore };
    open(layer);
    return () => close(layer);
  }, []);
}
