/*
 * Turns JSON arguments from a page into typed requests, then either shows a GTK 3 dialog or takes
 * the next value from a scripted queue. The read functions validate first, so a malformed call
 * throws before a dialog appears or a scripted answer is used up. A shown dialog outlives the call
 * that opened it: a heap-allocated job carries the resolve callback to the GTK signal handler,
 * which answers and frees it. The script records each request through describe and checks its
 * answer with answer_fits. Both routes share start_folder, so the recorded folder is the one the
 * chooser is given.
 */
#include "src/desktop/dialog.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "src/lib/json.hpp"

namespace desktop::dialog {

struct FileFilter {
  std::string name;
  // Stored without the leading dot; "*" stands for every file.
  std::vector<std::string> extensions;
};

struct FileRequest {
  bool save = false;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  // Both flags are read for "open" only and stay false for a save.
  bool multiple = false;
  bool directory = false;
};

enum class MessageOp { message, ask, confirm };

struct MessageRequest {
  MessageOp op = MessageOp::message;
  std::string message;
  std::optional<std::string> title;
  // Holds "info", "warning" or "error"; show_message_dialog maps it to an icon.
  std::string kind = "info";
  std::optional<std::string> ok_label, cancel_label;
};

namespace {

// A missing key and an explicit null both give nullopt, while an empty string is kept as a value.
// A value of another type throws instead of being converted.
std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
  return it->get<std::string>();
}

// Absent or null counts as false. Only a JSON boolean is accepted, so 1 or "true" throws.
bool optional_flag(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

// One malformed entry rejects the whole list, so a dialog never opens with part of its filters. An
// absent list gives no filters.
std::vector<FileFilter> read_filters(const nlohmann::json& args) {
  std::vector<FileFilter> filters;
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return filters;
  const char* shape = "\"filters\" must be a list of {name, extensions: [text]}";
  if (!it->is_array()) throw std::invalid_argument(shape);
  for (const auto& entry : *it) {
    if (!entry.is_object()) throw std::invalid_argument(shape);
    FileFilter filter;
    auto name = entry.find("name");
    auto extensions = entry.find("extensions");
    if (name == entry.end() || !name->is_string() || extensions == entry.end() || !extensions->is_array())
      throw std::invalid_argument(shape);
    filter.name = name->get<std::string>();
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) throw std::invalid_argument(shape);
      std::string text = extension.get<std::string>();
      // One leading dot is dropped: ".json" becomes "json", and "." becomes empty and is refused
      // below. Inner dots stay, so "tar.gz" passes, while "*.txt" is refused for its star.
      if (text.starts_with('.')) text.erase(0, 1);
      // A pattern of its own would let a page widen the filter in unexpected ways; only plain extensions.
      if (text.empty() || (text != "*" && text.find_first_of("*?[]/") != std::string::npos))
        throw std::invalid_argument("a filter extension must be a plain extension or \"*\"");
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// An absent text is written as null, so its key is still present in the record.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The folder a file dialog opens in: that of its default path (the path itself when it is a folder); else, for a
// folder choice, the home folder, since GTK's own start there ("Recent") lists no folder and its "Open" stays
// off. None leaves GTK's own start (an open dialog's recent files, which it can open).
std::optional<std::string> start_folder(const FileRequest& request) {
  namespace fs = std::filesystem;
  // The error_code overloads make an unreadable path count as "not a folder" instead of throwing.
  std::error_code ec;
  if (request.default_path && !request.default_path->empty()) {
    const fs::path path = *request.default_path;
    if (fs::is_directory(path, ec)) return fs::absolute(path, ec).string();
    // For "/tmp/new.txt" this is "/tmp", used even if the file does not exist yet. A bare
    // "new.txt" has an empty parent and falls through to the rules below.
    const fs::path folder = path.parent_path();
    if (!folder.empty() && fs::is_directory(folder, ec)) return fs::absolute(folder, ec).string();
  }
  if (!request.directory) return std::nullopt;
  const char* home = g_get_home_dir();
  if (home && fs::is_directory(home, ec)) return std::string(home);
  return std::nullopt;
}

// Reads the arguments of "open" (save false) or "save"; throws std::invalid_argument for an unreadable one.
FileRequest read_file_request(const nlohmann::json& args, bool save) {
  // Looking up a key in a JSON array or text finds nothing, so without this check such arguments
  // would pass as a request with every option absent.
  if (!args.is_object()) throw std::invalid_argument("the dialog's arguments must be an object");
  FileRequest request;
  request.save = save;
  request.title = optional_text(args, "title");
  request.filters = read_filters(args);
  request.default_path = optional_text(args, "defaultPath");
  if (!save) {
    request.multiple = optional_flag(args, "multiple");
    request.directory = optional_flag(args, "directory");
  }
  return request;
}

// Only the message is required, though it may be empty. The cancel label is read only for ask and
// confirm, the boxes that have a second button.
MessageRequest read_message_request(const nlohmann::json& args, MessageOp op) {
  if (!args.is_object()) throw std::invalid_argument("the dialog's arguments must be an object");
  MessageRequest request;
  request.op = op;
  auto message = optional_text(args, "message");
  if (!message) throw std::invalid_argument("a message box needs a text \"message\"");
  request.message = std::move(*message);
  request.title = optional_text(args, "title");
  if (auto kind = optional_text(args, "kind")) {
    if (*kind != "info" && *kind != "warning" && *kind != "error")
      throw std::invalid_argument("\"kind\" must be \"info\", \"warning\" or \"error\"");
    request.kind = *kind;
  }
  request.ok_label = optional_text(args, "okLabel");
  if (op != MessageOp::message) request.cancel_label = optional_text(args, "cancelLabel");
  return request;
}

// Gives both the name an operation is registered under in add_dialog and the "op" value in the
// scripted record, so the two agree.
const char* op_name(MessageOp op) {
  switch (op) {
    case MessageOp::ask: return "ask";
    case MessageOp::confirm: return "confirm";
    default: return "message";
  }
}

// The request as the scripted mode records it, keys in a fixed order.
nlohmann::ordered_json describe(const FileRequest& request, std::string_view window) {
  nlohmann::ordered_json filters = nlohmann::ordered_json::array();
  for (const auto& filter : request.filters)
    filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  nlohmann::ordered_json out{{"op", request.save ? "save" : "open"},
                             {"window", window},
                             {"title", text_or_null(request.title)},
                             {"defaultPath", text_or_null(request.default_path)},
                             {"opensIn", text_or_null(start_folder(request))},
                             {"filters", std::move(filters)}};
  // A save has neither option, so its record omits both keys instead of writing false.
  if (!request.save) {
    out["multiple"] = request.multiple;
    out["directory"] = request.directory;
  }
  return out;
}

nlohmann::ordered_json describe(const MessageRequest& request, std::string_view window) {
  nlohmann::ordered_json out{{"op", op_name(request.op)},
                             {"window", window},
                             {"title", text_or_null(request.title)},
                             {"message", request.message},
                             {"kind", request.kind},
                             {"okLabel", text_or_null(request.ok_label)}};
  if (request.op != MessageOp::message) out["cancelLabel"] = text_or_null(request.cancel_label);
  return out;
}

// Whether a scripted answer is one the real dialog could give; a wrong script fails loudly instead of handing
// the page a value it never gets from a user.
bool answer_fits(const FileRequest& request, const nlohmann::json& answer) {
  if (answer.is_null()) return true;
  if (request.save || !request.multiple) return answer.is_string();
  if (!answer.is_array() || answer.empty()) return false;
  for (const auto& path : answer)
    if (!path.is_string()) return false;
  return true;
}

// Mirrors MessageJob::finish: a plain message answers null, the two questions a boolean. Null is
// therefore no cancel here; a scripted cancel is false.
bool answer_fits(const MessageRequest& request, const nlohmann::json& answer) {
  return request.op == MessageOp::message ? answer.is_null() : answer.is_boolean();
}

// "ortivane" -> "*.[oO][rR][tT]...": GTK 3 matches patterns with regard to case.
std::string extension_pattern(const std::string& extension) {
  // A bare star also matches names without a dot, which "*.*" would miss.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // Unsigned, because std::isalpha is undefined for the negative values that bytes above 127 have
  // in a signed char. Digits and other non-letters are copied: "mp3" gives "*.[mM][pP]3".
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Sets the folder first, then the file. For a save to "/tmp/a.txt" the chooser opens in "/tmp"
// with "a.txt" typed in; the file need not exist.
void apply_default_path(GtkFileChooser* chooser, const FileRequest& request) {
  if (auto folder = start_folder(request)) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  if (!request.default_path || request.default_path->empty()) return;
  namespace fs = std::filesystem;
  const fs::path path = *request.default_path;
  std::error_code ec;
  // A folder is fully handled by start_folder, so there is no name to fill in or file to select.
  if (fs::is_directory(path, ec)) return;
  if (request.save) {
    // A path ending in a slash has an empty filename, and the name field is then left alone.
    if (!path.filename().empty()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (fs::exists(path, ec) && path.is_absolute()) {
    gtk_file_chooser_set_filename(chooser, path.c_str());  // selected, in its folder
  }
}

// Allocated in show_file_dialog and freed by file_response_cb. It holds the reference that
// gtk_file_chooser_native_new returned, since no parent widget owns a native dialog.
struct FileJob {
  GtkFileChooserNative* native;
  bool multiple;
  std::function<void(lib::Reply)> resolve;
};

void file_response_cb(GtkNativeDialog* native, gint response, gpointer data) {
  // Takes ownership of the job, so it is freed on return, after its last use below.
  std::unique_ptr<FileJob> job(static_cast<FileJob*>(data));
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    nlohmann::json paths = nlohmann::json::array();
    // The caller owns both the list and each name in it, hence g_free for every item and
    // g_slist_free for the links.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* it = files; it; it = it->next) {
      // Only local paths: the back end works with files of this computer.
      if (it->data) paths.push_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    // An accepted dialog with no local path answers null, just like a cancel. Otherwise the shape
    // follows the request, not the number of files picked: a list if multiple, else a single text.
    if (!paths.empty()) answer = job->multiple ? paths : paths.front();
  }
  job->resolve(lib::ok(answer));
  // The job is about to be freed, so no later response may reach this handler with the old
  // pointer.
  g_signal_handlers_disconnect_by_data(native, data);
  g_object_unref(job->native);
}

// Shared by the response and destroy handlers of one box. Both call finish, and the answered flag
// lets only the first call through.
struct MessageJob {
  bool answered = false;
  // True for ask and confirm, which answer true or false; a plain message answers null.
  bool boolean = false;
  std::function<void(lib::Reply)> resolve;

  void finish(bool accepted) {
    if (answered) return;
    answered = true;
    resolve(boolean ? lib::ok(nlohmann::json(accepted)) : lib::ok_null());
  }
};

void message_response_cb(GtkDialog* dialog, gint response, gpointer data) {
  // Closing the box by its window button or Escape gives another response code and so counts as
  // not accepted.
  static_cast<MessageJob*>(data)->finish(response == GTK_RESPONSE_ACCEPT);
  // Destroying the box runs message_destroy_cb, which frees the job, so the job must not be
  // touched after this call. Its finish(false) is ignored because the answer has already gone out.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A box destroyed without an answer (its window went away) still answers the page: as a cancel.
void message_destroy_cb(GtkWidget*, gpointer data) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(data));
  job->finish(false);
}

// Looks the label up in GTK's own translations, so the buttons follow the user's language. The
// underscore marks the keyboard mnemonic.
const char* gtk_label(const char* text) { return g_dgettext("gtk30", text); }

// Shows the file chooser modal to `parent` (may be null); `resolve` gets the answer later. Main thread.
void show_file_dialog(const FileRequest& request, GtkWindow* parent, std::function<void(lib::Reply)> resolve) {
  // Save is tested first; directory matters only for an open request.
  GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!request.save) gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Filters select files by name and are not applied when a folder is being chosen.
  if (!request.directory) {
    for (const auto& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions)
        gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
      gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
  }
  apply_default_path(chooser, request);
  // The request is not kept after this function returns, so the job copies the one flag the
  // handler needs and takes over the callback.
  auto* job = new FileJob{native, request.multiple && !request.save, std::move(resolve)};
  g_signal_connect(native, "response", G_CALLBACK(file_response_cb), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_message_dialog(const MessageRequest& request, GtkWindow* parent, std::function<void(lib::Reply)> resolve) {
  // Warning and error set the icon for every operation. With "info", given or by default, a
  // message shows the info icon and a question the question icon.
  GtkMessageType type = request.kind == "warning" ? GTK_MESSAGE_WARNING
                        : request.kind == "error" ? GTK_MESSAGE_ERROR
                        : request.op == MessageOp::message ? GTK_MESSAGE_INFO
                                                           : GTK_MESSAGE_QUESTION;
  // The text goes through "%s" so that a percent sign in a page's message is not read as a format.
  // Destroying the box with its parent leads to message_destroy_cb, which answers the page.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
  GtkDialog* box = GTK_DIALOG(dialog);
  const char* ok = request.op == MessageOp::ask ? gtk_label("_Yes") : gtk_label("_OK");
  if (request.op == MessageOp::message) {
    gtk_dialog_add_button(box, request.ok_label ? request.ok_label->c_str() : ok, GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(box, GTK_RESPONSE_ACCEPT);
  } else {
    // Rejecting is added before accepting, so the buttons are laid out in that order.
    const char* cancel = request.op == MessageOp::ask ? gtk_label("_No") : gtk_label("_Cancel");
    gtk_dialog_add_button(box, request.cancel_label ? request.cancel_label->c_str() : cancel, GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(box, request.ok_label ? request.ok_label->c_str() : ok, GTK_RESPONSE_ACCEPT);
    // Enter on a fresh question does not say yes: the cautious answer is the default.
    gtk_dialog_set_default_response(box, GTK_RESPONSE_REJECT);
  }
  auto* job = new MessageJob{false, request.op != MessageOp::message, std::move(resolve)};
  g_signal_connect(dialog, "response", G_CALLBACK(message_response_cb), job);
  g_signal_connect(dialog, "destroy", G_CALLBACK(message_destroy_cb), job);
  gtk_widget_show_all(dialog);
}

}  // namespace

std::expected<std::shared_ptr<Script>, std::string> Script::load(const std::filesystem::path& answers,
                                                                 const std::optional<std::filesystem::path>& requests) {
  std::ifstream in(answers, std::ios::binary);
  if (!in) return std::unexpected("cannot read the dialog answers " + answers.string());
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, broken JSON yields a discarded value, which is not an array, so the next
  // line reports both cases.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_array()) return std::unexpected("the dialog answers must be a JSON list: " + answers.string());
  auto script = std::make_shared<Script>();
  for (auto& answer : parsed) script->m_answers.push_back(std::move(answer));
  if (requests) {
    script->m_requests = *requests;
    // Empties the file left by an earlier run and makes an unwritable path fail at load instead of
    // at the first dialog.
    std::ofstream truncate(*requests, std::ios::binary | std::ios::trunc);
    if (!truncate) return std::unexpected("cannot write the dialog requests " + requests->string());
  }
  return script;
}

// One body serves both request types; overloads of describe and answer_fits supply the
// differences.
template <class Request>
lib::Reply Script::next_answer(const Request& request, std::string_view window) {
  // Written before the queue is looked at, so a request that ends in a rejection is recorded too.
  // The temporary stream closes at the end of the statement, which puts the line in the file
  // before the answer goes out.
  if (m_requests) std::ofstream(*m_requests, std::ios::binary | std::ios::app) << describe(request, window).dump() << '\n';
  if (m_answers.empty()) return lib::reject_text("no scripted dialog answer left");
  nlohmann::json next = std::move(m_answers.front());
  // Removed before the fit check: a wrong answer is used up, and the following dialogs still get
  // the answers meant for them.
  m_answers.pop_front();
  if (!answer_fits(request, next)) return lib::reject_text("the scripted dialog answer " + next.dump() + " does not fit");
  return lib::ok(next);
}

lib::Reply Script::answer(const FileRequest& request, std::string_view window) {
  return next_answer(request, window);
}

lib::Reply Script::answer(const MessageRequest& request, std::string_view window) {
  return next_answer(request, window);
}

// Returns false for the dialog types it leaves to WebKit, without touching them. For the others it
// takes a reference and promises exactly one later call of close.
bool answer_script_dialog(WebKitScriptDialog* dialog, GtkWindow* parent, const std::string& window,
                          const std::shared_ptr<Script>& script) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  MessageRequest request;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  request.op = confirm ? MessageOp::confirm : MessageOp::message;
  const char* text = webkit_script_dialog_get_message(dialog);
  request.message = text ? text : "";
  // Keeps the dialog alive after the signal handler returns; close gives the reference back.
  webkit_script_dialog_ref(dialog);
  // Answered later, outside the signal that asked: a wrong scripted answer counts as a cancel.
  auto close = [dialog, confirm](lib::Reply reply) {
    // The result has to be set before the dialog is closed. A rejected reply tests false, and an
    // alert has no result to set.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, reply && reply->text == "true");
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  };
  if (script) {
    // script->answer runs here, while the lambda is built, so answers are used in the order the
    // dialogs are asked. Only the closing waits for the main loop.
    auto* pending = new std::function<void()>([close, reply = script->answer(request, window)] { close(reply); });
    // The callback removes its source after one run, and the destroy notifier then deletes the
    // function object.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer fn) {
          (*static_cast<std::function<void()>*>(fn))();
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer fn) { delete static_cast<std::function<void()>*>(fn); });
  } else {
    show_message_dialog(request, parent, close);
  }
  return true;
}

// The handlers keep copies of the parent lookup and share one script, so file dialogs, message
// boxes and the page's own alerts draw from a single queue when given the same script.
void add_dialog(PluginTable& table, std::function<GtkWindow*(std::string_view)> parent,
                std::shared_ptr<Script> script) {
  for (bool save : {false, true}) {
    table.add("dialog", save ? "save" : "open", [parent, script, save](PluginCall call) {
      FileRequest request = read_file_request(call.args, save);
      if (script) return call.resolve(script->answer(request, call.window));
      // The parent window is looked up at call time, so it is the one the label names now, not at
      // registration.
      show_file_dialog(request, parent(call.window), std::move(call.resolve));
    });
  }
  for (MessageOp op : {MessageOp::message, MessageOp::ask, MessageOp::confirm}) {
    table.add("dialog", op_name(op), [parent, script, op](PluginCall call) {
      MessageRequest request = read_message_request(call.args, op);
      if (script) return call.resolve(script->answer(request, call.window));
      show_message_dialog(request, parent(call.window), std::move(call.resolve));
    });
  }
}

}  // namespace desktop::dialog
