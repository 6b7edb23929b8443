#pragma once
// The "clipboard" facility: the text of the system clipboard or of the primary selection, whoever owns it. The
// page's own clipboard reads only what a web view or a GTK program offers, and never the primary selection; plain
// X programs (xterm, xclip) offer UTF8_STRING alone, which GTK reads as text with the other text targets.
//
//   op "read_text"  args {selection?}  -> the text; "" when the selection holds no text, or when its owner has not
//                                         answered within `limit` (an owner that never answers must not leave a
//                                         paste waiting). selection: "clipboard" (the default) or "primary" (the
//                                         text last selected, which a middle click pastes); any other is refused.
#include <chrono>

#include "src/desktop/bridge.hpp"

namespace desktop::clipboard {

// X programs answer a request for a selection's text at once, a large text in pieces within a second or so.
inline constexpr std::chrono::milliseconds default_limit{3000};

// Adds the facility's operation. The request is made on the main thread and answered from its loop: nothing
// waits there for the owner.
void add_clipboard(PluginTable& table, std::chrono::milliseconds limit = default_limit);

}  // namespace desktop::clipboard
