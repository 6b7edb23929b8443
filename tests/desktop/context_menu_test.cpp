// What the web view's own menu keeps where the page lets it show: the items that copy or edit the text, never
// navigation (a Reload there reloaded the page and closed the quick-connect tabs) nor the page tools.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/desktop/context_menu.hpp"

namespace {

// One value stands for a separator in both directions, so the tables can be compared with the menu
// as plain vectors.
constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;  // a separator in the tables below

// Builds a real menu in the order given. The caller owns the returned reference and must release
// it; the appended items belong to the menu.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions)
    webkit_context_menu_append(menu, action == sep ? webkit_context_menu_item_new_separator()
                                                   : webkit_context_menu_item_new_from_stock_action(action));
  return menu;
}

// Inverse of menu_of: reads the menu back in order, so a comparison also catches moved, doubled or
// leftover separators.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  // The list belongs to the menu and is not freed here; an empty menu gives a null list and so an
  // empty vector.
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    actions.push_back(separator ? sep : webkit_context_menu_item_get_stock_action(item));
  }
  return actions;
}

TEST(ContextMenu, KeepsOnlyWhatCopiesOrEditsText) {
  struct Case {
    std::string where;
    // An empty kept list also means that keep_editing_items must return true.
    std::vector<WebKitContextMenuAction> offered, kept;
  };
  // In the last case, dropping reload, stop and back leaves sep, sep, COPY, sep, sep, PASTE, sep;
  // the ends must go and the double become one, giving COPY, sep, PASTE. Copying a link's address
  // or an image does not count as copying text.
  const std::vector<Case> cases{
      {"text without a selection",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
      {"a link and an image",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, sep,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD},
       {}},
      {"separators at the ends and doubled",
       {sep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, WEBKIT_CONTEXT_MENU_ACTION_COPY, sep,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, sep, WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
  };
  for (const auto& c : cases) {
    // A new menu for each case, because the call below changes it in place.
    WebKitContextMenu* menu = menu_of(c.offered);
    bool hidden = desktop::keep_editing_items(menu);
    // EXPECT rather than ASSERT: after a mismatch the menu is still released and the remaining
    // cases still run.
    EXPECT_EQ(actions_of(menu), c.kept) << c.where;
    EXPECT_EQ(hidden, c.kept.empty()) << c.where;
    g_object_unref(menu);
  }
}

}  // namespace
