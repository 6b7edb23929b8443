#pragma once
// The "dialog" facility: native file choosers (GtkFileChooserNative) and message boxes (GtkMessageDialog),
// each modal to the calling window and answered when the user is done, without blocking the main loop.
//
//   op "open"     args {title?, filters?, defaultPath?, multiple?, directory?}
//                 -> a path, a list of paths (multiple), or null when cancelled
//   op "save"     args {title?, filters?, defaultPath?}   -> a path, or null when cancelled
//   op "message"  args {message, title?, kind?, okLabel?}  -> null once closed
//   op "ask"      args {message, title?, kind?, okLabel?, cancelLabel?}   Yes / No   -> true for Yes
//   op "confirm"  args {message, title?, kind?, okLabel?, cancelLabel?}   OK / Cancel -> true for OK
//
// filters: [{name, extensions: ["ortivane", "json"]}] (extensions without the dot, "*" for every file, matched
// without regard to case). kind: "info", "warning" or "error". defaultPath: a folder to start in, a file to
// start on, or (save) a file name, alone or inside a folder.
//
// A file dialog opens in the folder of its defaultPath (the path itself when it is a folder), else a folder choice
// opens in the home folder; others start where GTK starts them.
//
// Scripted mode (automation only): the dialogs are not shown; each call is written as one JSON line to a
// requests file (a file dialog's with "opensIn", the folder it would open in, or null) and answered with the next
// value of a queue of answers read at start-up, so that end-to-end tests can drive the views that use dialogs.
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "src/desktop/bridge.hpp"

namespace desktop::dialog {

struct FileRequest;
struct MessageRequest;

// The queue of scripted answers and the record of what was asked. Main thread only.
class Script {
 public:
  // `answers`: a file holding a JSON array, one answer per dialog in the order they are asked. `requests`: the
  // file every request is appended to as a JSON line (emptied here); none to record nothing.
  static std::expected<std::shared_ptr<Script>, std::string> load(const std::filesystem::path& answers,
                                                                  const std::optional<std::filesystem::path>& requests);

  // Records the request and answers the next scripted value; a rejection when none is left or it does not fit.
  lib::Reply answer(const FileRequest& request, std::string_view window);
  lib::Reply answer(const MessageRequest& request, std::string_view window);

 private:
  template <class Request>
  lib::Reply next_answer(const Request& request, std::string_view window);

  std::deque<nlohmann::json> m_answers;
  std::optional<std::filesystem::path> m_requests;
};

// A page's alert and confirm, shown as native message boxes (or answered from the script, the box counting as a
// "message" or "confirm" request); its prompt and leave-page question stay WebKit's. True when taken. Main thread.
bool answer_script_dialog(WebKitScriptDialog* dialog, GtkWindow* parent, const std::string& window,
                          const std::shared_ptr<Script>& script);

// Adds the five operations of the "dialog" facility. `parent` finds the calling window's GTK window; with a
// script, nothing is shown and every call is answered from it.
void add_dialog(PluginTable& table, std::function<GtkWindow*(std::string_view)> parent, std::shared_ptr<Script> script);

}  // namespace desktop::dialog
