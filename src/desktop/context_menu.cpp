/*
 * Filters the web view's context menu by matching each item's stock action against a fixed list,
 * marking the rest in one pass and removing them afterwards.
 */
#include "src/desktop/context_menu.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace desktop {

namespace {

constexpr auto editing_actions = std::to_array<WebKitContextMenuAction>({
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU,
    WEBKIT_CONTEXT_MENU_ACTION_BOLD,
    WEBKIT_CONTEXT_MENU_ACTION_ITALIC,
    WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE,
    WEBKIT_CONTEXT_MENU_ACTION_OUTLINE,
});

// An action missing from the list counts as not editing, so a further kind of item is dropped
// until it is added there.
bool editing(WebKitContextMenuItem* item) {
  auto action = webkit_context_menu_item_get_stock_action(item);
  return std::find(editing_actions.begin(), editing_actions.end(), action) != editing_actions.end();
}

}  // namespace

bool keep_editing_items(WebKitContextMenu* menu) {
  // Removal waits for the end of the walk, since it would change the list `node` steps through.
  std::vector<WebKitContextMenuItem*> drop;
  bool kept = false;
  bool after_separator = true;  // at the start, a separator has nothing to set apart
  WebKitContextMenuItem* separator = nullptr;  // the last one kept, dropped if nothing follows it
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // Dropped items leave the flag alone: Copy, separator, Reload, separator, Paste keeps only
      // the first separator.
      if (after_separator) {
        drop.push_back(item);
      } else {
        separator = item;
        after_separator = true;
      }
    } else if (editing(item)) {
      kept = true;
      separator = nullptr;
      after_separator = false;
    } else {
      drop.push_back(item);
    }
  }
  // Still set only when no editing item followed: Copy, separator, Inspect ends as Copy alone.
  if (separator) drop.push_back(separator);
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // An empty menu also gives true, which the signal handler passes to WebKit.
  return !kept;
}

}  // namespace desktop
