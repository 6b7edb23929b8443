// Stand-in for the front end when the program is built without it: the event bridge and the ready marker.
const listeners = new Map();
window.__ortivane = {
  dispatch(name, payload) {
    for (const fn of listeners.get(name) ?? []) fn(payload);
  },
  listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  },
};
const label = window.__ORTIVANE_WINDOW__?.label ?? "?";
document.getElementById("root").textContent = `Ortivane (${label}): interfaccia non inclusa in questa build`;
window.webkit?.messageHandlers?.ortivane?.postMessage({ kind: "ready" }).then(() => {
  document.documentElement.dataset.ready = "1";
});
