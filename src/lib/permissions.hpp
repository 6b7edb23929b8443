#pragma once
// The permission set: which operations of the desktop layer's own facilities (window, event, app, updater,
// process, dialog, ...) a page may call. The program's own commands are not in it: every window may call them.
#include <span>
#include <string>
#include <string_view>

namespace lib {

struct Grant {
  std::string_view facility;
  std::string_view op;
};

// Every granted operation. One capability covers both kinds of window, "main" and "finestra-*".
std::span<const Grant> granted_operations();

// True when the window of this label may call facility.op: the label is "main" or begins with "finestra-" and
// the operation is granted. The grants hold only for pages of the program's own assets (app://main/); the bridge
// refuses every other page before it asks. Any thread.
bool permission_allows(std::string_view window_label, std::string_view facility, std::string_view op);

// The refusal the page receives for a call that is not allowed.
std::string permission_refusal_text(std::string_view facility, std::string_view op);

}  // namespace lib
