// Names of the desktop layer's facility operations, as the page sends them:
//   postMessage({kind: "plugin", plugin: FACILITY, op: OPERATION, args})
// The program's bridge matches these exact texts; keep both sides in step.
//
//   plugin "window"  op "destroy"               args {}                          ends the calling window at once
//                    op "close"                 args {}                          asks to close it (a close request)
//   plugin "event"   op "emit"                  args {event, payload}            to every window
//                    op "emit_to"               args {target, event, payload}    to the window labelled target
//   plugin "app"     op "version"               args {}                          the program's version text
//   plugin "updater" op "check"                 args {}                          the update object
//                                                                                    {version, body, currentVersion,
//                                                                                    date, rawJson, rid}, or null
//                    op "download_and_install"  args {rid?}                      null once installed; progress
//                                                                                    events go to the calling window
//                                                                                    as UPDATE_PROGRESS_EVENT
//                    op "download"              args {rid?}                      null once the package is verified
//                                                                                    and kept; progress as above
//                    op "install"               args {rid?}                      null once the kept package is
//                                                                                    installed
//   plugin "process" op "restart"               args {}                          starts the program anew, ends this one
//                    op "exit"                  args {code?}                     ends the program (code 0 by default)
//   plugin "dialog"  op "open"                  args {title?, filters?, defaultPath?,   a path, a list of paths
//                                                     multiple?, directory?}         (multiple), or null (cancelled)
//                    op "save"                  args {title?, filters?, defaultPath?}   a path, or null (cancelled)
//                    op "message"               args {message, title?, kind?, okLabel?}           null once closed
//                    op "ask" | "confirm"       args {message, title?, kind?, okLabel?,   true for Yes / OK
//                                                     cancelLabel?}
//                    filters [{name, extensions: ["ortivane"]}]; kind "info" | "warning" | "error"
//   plugin "clipboard" op "read_text"           args {selection?}                the text of the system clipboard
//                                                                                    ("clipboard", the default) or of
//                                                                                    the primary selection
//                                                                                    ("primary"); "" when it holds
//                                                                                    none or its owner does not
//                                                                                    answer in time
//
// Listening needs no operation: the program hands every event meant for a window to its page through
// window.__ortivane.dispatch(NAME, PAYLOAD), and the page keeps its own listeners.
//
// Close requests: once the page has posted {kind: "ready"}, the program does not close a window by itself when
// the user asks to; it dispatches CLOSE_REQUESTED_EVENT (payload null) to that window only, and the page ends
// the window with "destroy" after its own close handlers have run. Before the page is ready the program closes
// the window directly.
export const Facility = {
  window: "window",
  event: "event",
  app: "app",
  updater: "updater",
  process: "process",
  dialog: "dialog",
  clipboard: "clipboard",
} as const;

export const WindowOp = { destroy: "destroy", close: "close" } as const;
export const EventOp = { emit: "emit", emitTo: "emit_to" } as const;
export const AppOp = { version: "version" } as const;
export const UpdaterOp = {
  check: "check",
  download: "download",
  install: "install",
  downloadAndInstall: "download_and_install",
} as const;
export const ProcessOp = { restart: "restart", exit: "exit" } as const;
export const ClipboardOp = { readText: "read_text" } as const;
export const DialogOp = { open: "open", save: "save", message: "message", ask: "ask", confirm: "confirm" } as const;

export const CLOSE_REQUESTED_EVENT = "ortivane://close-requested";

// Download progress of "download_and_install" and "download", in order: {event: "Started", data: {contentLength?}}, then
// {event: "Progress", data: {chunkLength}} per received piece, then {event: "Finished"}; all of them arrive
// before the operation's answer.
export const UPDATE_PROGRESS_EVENT = "ortivane://update-progress";
