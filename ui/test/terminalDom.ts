// What jsdom lacks and the terminal widget (the real xterm.js) asks for; nothing here is laid out, so nothing
// resizes. Import it before the widget's modules.
window.matchMedia = ((query: string) => ({
  matches: false,
  media: query,
  addListener() {},
  removeListener() {},
  addEventListener() {},
  removeEventListener() {},
})) as unknown as typeof window.matchMedia;
HTMLCanvasElement.prototype.getContext = (() => null) as never;
(globalThis as Record<string, unknown>).ResizeObserver = class {
  observe() {}
  disconnect() {}
};
