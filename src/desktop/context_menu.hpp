#pragma once
// The web view's own menu, where the page lets it show (in a field, on text meant to be selected), keeps only
// what copies or edits that text: never Back, Forward, Stop or Reload, which would reload the page or leave it,
// nor the tools for pages (Inspect) or for links, images and media.
#include <webkit2/webkit2.h>

namespace desktop {

// Drops every other item, and the separators left at either end or doubled; true when no item is left (the
// menu is then not shown). Main thread.
bool keep_editing_items(WebKitContextMenu* menu);

}  // namespace desktop
