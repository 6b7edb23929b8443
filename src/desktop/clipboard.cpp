#include "src/desktop/clipboard.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtk/gtk.h>

namespace desktop::clipboard {

namespace {

// One read, answered once: by GTK with the text, or by the timer with "". GTK calls back in every case, if only
// after its own time limit (half a minute for each text target it tries), so the read lives until then.
struct Read {
  std::function<void(lib::Reply)> resolve;
  guint timer = 0;

  void answer(const char* text) {
    if (!resolve) return;
    auto done = std::exchange(resolve, nullptr);
    done(lib::ok(nlohmann::json(text ? std::string(text) : std::string())));
  }
};

void text_received(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<Read>> held(static_cast<std::shared_ptr<Read>*>(data));
  Read& read = **held;
  if (read.timer) g_source_remove(std::exchange(read.timer, 0));
  // The answer is JSON text, which holds UTF-8 only; a broken owner's bytes count as no text.
  read.answer(text && g_utf8_validate(text, -1, nullptr) ? text : nullptr);
}

gboolean limit_passed(gpointer data) {
  Read& read = **static_cast<std::shared_ptr<Read>*>(data);
  read.timer = 0;
  read.answer(nullptr);
  return G_SOURCE_REMOVE;
}

void forget(gpointer data) { delete static_cast<std::shared_ptr<Read>*>(data); }

// The selection named by the call's "selection": the clipboard when absent, or the primary selection (the text
// last selected anywhere, which a middle click pastes). Throws std::invalid_argument for any other value.
GdkAtom selection_of(const nlohmann::json& args) {
  if (!args.is_object()) throw std::invalid_argument("the clipboard's arguments must be an object");
  auto it = args.find("selection");
  if (it == args.end() || it->is_null() || *it == "clipboard") return GDK_SELECTION_CLIPBOARD;
  if (*it == "primary") return GDK_SELECTION_PRIMARY;
  throw std::invalid_argument("\"selection\" must be \"clipboard\" or \"primary\"");
}

}  // namespace

void add_clipboard(PluginTable& table, std::chrono::milliseconds limit) {
  table.add("clipboard", "read_text", [limit](PluginCall call) {
    GdkAtom selection = selection_of(call.args);
    auto read = std::make_shared<Read>();
    read->resolve = std::move(call.resolve);
    read->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()), limit_passed,
                                     new std::shared_ptr<Read>(read), forget);
    gtk_clipboard_request_text(gtk_clipboard_get(selection), text_received,
                               new std::shared_ptr<Read>(read));
  });
}

}  // namespace desktop::clipboard
