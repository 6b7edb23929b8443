/*
 * Decides whether a window may use an operation of the desktop layer, from a table fixed at
 * compile time. A call passes two tests in turn: the window's label must be of a granted kind,
 * then the exact pair of facility and operation must stand in the table. A pair that is not listed
 * is refused, and the refusal text is built separately from the same two names. Nothing here
 * changes at run time, so no lock is needed.
 */
#include "src/lib/permissions.hpp"

#include <array>

namespace lib {
namespace {

// Queries of a window are granted; operations that change one (create, set the title, focus, minimise, move,
// resize, drag) are not, except close, destroy and the maximised toggle.
constexpr auto kGrants = std::to_array<Grant>({
    // paths
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"},
    {"path", "join"}, {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    // events
    {"event", "listen"}, {"event", "unlisten"}, {"event", "emit"}, {"event", "emit_to"},
    // windows
    {"window", "label"}, {"window", "title"}, {"window", "theme"}, {"window", "scale_factor"},
    {"window", "inner_size"}, {"window", "outer_size"}, {"window", "inner_position"}, {"window", "outer_position"},
    {"window", "current_monitor"}, {"window", "primary_monitor"}, {"window", "available_monitors"},
    {"window", "is_fullscreen"}, {"window", "is_minimized"}, {"window", "is_maximized"}, {"window", "is_focused"},
    {"window", "is_decorated"}, {"window", "is_resizable"}, {"window", "is_maximizable"},
    {"window", "is_minimizable"}, {"window", "is_closable"}, {"window", "is_visible"},
    {"window", "toggle_maximize"}, {"window", "close"}, {"window", "destroy"},
    // web views
    {"webview", "list"}, {"webview", "position"}, {"webview", "size"}, {"webview", "internal_toggle_devtools"},
    // application
    {"app", "name"}, {"app", "version"}, {"app", "identifier"}, {"app", "bundle_type"},
    {"app", "supports_multiple_windows"}, {"app", "framework_version"}, {"app", "register_listener"},
    {"app", "remove_listener"},
    // file dialogs
    {"dialog", "message"}, {"dialog", "ask"}, {"dialog", "confirm"}, {"dialog", "open"}, {"dialog", "save"},
    // process
    {"process", "restart"}, {"process", "exit"},
    // updater
    {"updater", "check"}, {"updater", "download"}, {"updater", "install"}, {"updater", "download_and_install"},
    // the system clipboard's text, for the terminal's paste
    {"clipboard", "read_text"},
});

// "main" must match whole, so "main2" fails, while the other kind is matched by prefix alone,
// whatever follows the hyphen.
bool window_kind_granted(std::string_view label) { return label == "main" || label.starts_with("finestra-"); }

}  // namespace

// The span points into the static table, so it stays valid for the whole run.
std::span<const Grant> granted_operations() { return kGrants; }

bool permission_allows(std::string_view window_label, std::string_view facility, std::string_view op) {
  if (!window_kind_granted(window_label)) return false;
  // Both names must match in one entry: "app" with "name" passes, "window" with "name" does not.
  for (const auto& grant : kGrants)
    if (grant.facility == facility && grant.op == op) return true;
  return false;
}

// For "window" and "create" this gives "window.create not allowed. Permissions associated with
// this command: window:allow-create".
std::string permission_refusal_text(std::string_view facility, std::string_view op) {
  return std::string(facility) + "." + std::string(op) + " not allowed. Permissions associated with this command: " +
         std::string(facility) + ":allow-" + std::string(op);
}

}  // namespace lib
