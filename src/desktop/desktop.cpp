#include "src/desktop/desktop.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "src/desktop/context_menu.hpp"
#include "src/lib/shell_commands.hpp"
#include "build_config.hpp"

namespace desktop {

namespace {

// The page picks its language from navigator.languages. WebKit derives those from the C library's locale, which
// is "C" when the user's locale is not compiled on this machine; the user's own choice (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) is handed over as it stands, as BCP 47 tags ("it_IT.UTF-8" becomes "it-IT").
void set_preferred_languages(WebKitWebContext* context) {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    std::string tag = *name;
    if (tag.find_first_of(".@") != std::string::npos || tag == "C" || tag == "POSIX" || tag.empty()) continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  if (tags.empty()) return;
  std::vector<const gchar*> list;
  for (const auto& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

bool software_gl_only(const std::filesystem::path& dri) {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::strcmp(forced, "0") != 0) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

void prefer_processor_painting_without_gpu(bool automation) {
  if (!software_gl_only()) return;
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
  if (!automation) setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", /*overwrite=*/0);
}

namespace {

const std::thread::id main_thread_id = std::this_thread::get_id();

gboolean run_closure(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// How long an update that a later one may replace waits for company before the main thread takes it: about a
// frame, so the page still sees progress at once to the eye.
constexpr guint update_delay_ms = 16;

// Pages may load only the application's own assets: nothing remote, no inline frames from elsewhere.
constexpr const char* content_policy = "default-src app: data: blob: 'unsafe-inline'";

std::string window_script(const std::string& label) {
  return "window.__ORTIVANE_WINDOW__ = {label: " + lib::string_text(label).text + "};";
}

// A reply that a command may give from any thread; it is returned to the page on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : m_reply(webkit_script_message_reply_ref(reply)), m_js(JSC_CONTEXT(g_object_ref(js))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread, once.
  void answer(const std::string& text) {
    if (!m_reply) return;
    JSCValue* value = jsc_value_new_string(m_js, text.c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(m_reply);
    g_object_unref(m_js);
    m_reply = nullptr;
    m_js = nullptr;
  }

 private:
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_js;
};

// `text` runs on the main thread and gives the answer's text (it first sends the window's paced events, so a
// page never hears a command's answer before the events sent ahead of it).
std::function<void(lib::Reply)> resolver(WebKitScriptMessageReply* reply, JSCContext* js,
                                         std::function<std::string(const lib::Reply&)> text) {
  auto pending = std::make_shared<PendingReply>(reply, js);
  return [pending, text = std::move(text)](lib::Reply result) {
    run_on_main([pending, text, result = std::move(result)] { pending->answer(text(result)); });
  };
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread_id) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)), free_closure);
}

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag over one window as the desktop layer follows it. Whether it carries files is known only once its
// text/uri-list has arrived; until then neither the page nor the source hears from the window.
struct FileDrag {
  enum class Kind { deciding, files, page };
  GdkDragContext* context = nullptr;  // referenced while followed
  Kind kind = Kind::deciding;
  std::vector<std::string> paths;
  int x = 0;
  int y = 0;
  guint time = 0;
  bool entered = false;       // the page has had "enter"
  bool drop_waiting = false;  // dropped before its data arrived
  guint leave_source = 0;     // GTK sends a leave before every drop: the leave counts only if no drop follows

  void reset() {
    if (leave_source) g_source_remove(leave_source);
    if (context) g_object_unref(context);
    *this = FileDrag{};
  }
};

// Copy, or link, but never move: the source must keep its files.
GdkDragAction file_drop_action(GdkDragContext* context) {
  GdkDragAction offered = gdk_drag_context_get_actions(context);
  for (GdkDragAction action : {GDK_ACTION_COPY, GDK_ACTION_LINK, GDK_ACTION_PRIVATE})
    if (offered & action) return action;
  return static_cast<GdkDragAction>(0);
}

}  // namespace

struct Desktop::Window {
  Desktop* desktop;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  EventQueue events;
  EventPacer pacer;
  guint pace_source = 0;  // the timer that runs the pacer's held events
  bool closing = false;
  HeldPayloads held;  // the numbered payloads its page was sent last
  FileDrag drag;
  std::vector<GdkDragContext*> uri_list_asked;  // our own data requests not yet answered (referenced)

  void end_drags() {
    drag.reset();
    for (auto* context : uri_list_asked) g_object_unref(context);
    uri_list_asked.clear();
  }

  // The page is gone or reloading: hold events again and drop what was paced for the old page.
  void hold_events() {
    events.reset();
    pacer.reset();
    held.clear();
    if (pace_source) g_source_remove(std::exchange(pace_source, 0));
  }

  ~Window() {
    if (pace_source) g_source_remove(pace_source);
    end_drags();
    if (content) g_object_unref(content);
  }
};

Desktop::Desktop(AppConfig config, Options options) : m_config(std::move(config)), m_options(options) {
  register_core_facilities();
}

Desktop::~Desktop() {
  for (auto* icon : m_config.icons) g_object_unref(icon);
}

bool Desktop::build(lib::Context& context, std::string& error) {
  m_context = &context;

  std::string data_dir;
  std::string cache_dir;
  if (m_config.app_folder) {
    data_dir = cache_dir = m_config.app_folder->string();
  } else {
    if (m_config.identifier.empty()) {
      error = "no application identifier";
      return false;
    }
    data_dir = (std::filesystem::path(g_get_user_data_dir()) / m_config.identifier).string();
    cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / m_config.identifier).string();
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  m_web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!m_web_context) {
    error = "cannot create the web context";
    return false;
  }
  webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  set_preferred_languages(m_web_context);
  webkit_web_context_register_uri_scheme(m_web_context, "app", scheme_cb, this, nullptr);

  if (m_options.automation) {
    webkit_web_context_set_automation_allowed(m_web_context, TRUE);
    g_signal_connect(m_web_context, "automation-started", G_CALLBACK(automation_started_cb), this);
  }

  GList* icons = nullptr;
  for (auto it = m_config.icons.rbegin(); it != m_config.icons.rend(); ++it) icons = g_list_prepend(icons, *it);
  gtk_window_set_default_icon_list(icons);
  g_list_free(icons);

  // The window frame is always drawn dark.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return true;
}

void Desktop::run(const std::function<void()>& setup, const std::function<void()>& at_exit) {
  Window* main = create_window(m_config.main_window);
  setup();  // before any page exists, so no command can arrive before the registries
  load_and_show(*main, m_config.main_window.page);
  gtk_main();
  at_exit();
  std::fflush(nullptr);
  std::_Exit(m_exit_code);
}

void Desktop::quit(int code) {
  m_exit_code = code;
  gtk_main_quit();
}

bool Desktop::open_spec_window(const WindowSpec& spec) {
  if (find(spec.label)) return false;
  Window* window = create_window(spec);
  load_and_show(*window, spec.page);
  return true;
}

std::expected<void, std::string> Desktop::open_window(const std::string& label) {
  // Further windows repeat the main window's title, sizes and background.
  WindowSpec spec = m_config.main_window;
  spec.label = label;
  auto done = std::make_shared<std::promise<bool>>();
  auto built = done->get_future();
  auto self = shared_from_this();
  run_on_main([self, spec, done] { done->set_value(self->open_spec_window(spec)); });
  if (!built.get()) return std::unexpected("a window labelled " + label + " already exists");
  return {};
}

GtkWindow* Desktop::toplevel(std::string_view label) {
  Window* w = find(label);
  return w && !w->closing ? GTK_WINDOW(w->window) : nullptr;
}

void Desktop::present_window(const std::string& label) {
  if (Window* w = find(label); w && !w->closing) gtk_window_present(GTK_WINDOW(w->window));
}

Desktop::Window* Desktop::create_window(const WindowSpec& spec) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->desktop = this;
  w->label = spec.label;

  w->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(window_script(spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  g_signal_connect(w->content, "script-message-with-reply-received::ortivane", G_CALLBACK(message_cb), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "ortivane", nullptr);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "user-content-manager",
                                         w->content, "is-controlled-by-automation", m_options.automation ? TRUE : FALSE,
                                         "default-content-security-policy", content_policy, nullptr));
  webkit_web_view_set_background_color(w->view, &spec.background);
  // The terminal copies and pastes through the system clipboard from its own key and mouse handlers; the page
  // runs only our own scripts (see the content policy above).
  g_object_set(webkit_web_view_get_settings(w->view), "javascript-can-access-clipboard", TRUE, nullptr);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy_cb), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(load_changed_cb), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(script_dialog_cb), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(context_menu_cb), nullptr);
  if (spec.drag_drop) {
    // These run before WebKit's own handlers of the drag signals and stop the signal for file drags.
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(drag_motion_cb), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(drag_leave_cb), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(drag_drop_cb), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(drag_data_received_cb), w);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The window's own background, shown before the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  char* rule = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%g); }",
                               static_cast<int>(spec.background.red * 255 + 0.5),
                               static_cast<int>(spec.background.green * 255 + 0.5),
                               static_cast<int>(spec.background.blue * 255 + 0.5), spec.background.alpha);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  g_free(rule);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(delete_event_cb), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(destroy_cb), w);

  m_windows.emplace(spec.label, std::move(owned));
  publish_labels();
  return w;
}

void Desktop::load_and_show(Window& window, const std::string& page) {
  // The load starts before the window is shown: the page's process then starts at once rather than after the
  // window is mapped, and the page reaches the screen sooner (some hundreds of ms on a loaded machine).
  load_page(window, page);
  gtk_widget_show_all(window.window);
  gtk_window_present(GTK_WINDOW(window.window));
}

void Desktop::load_page(Window& window, const std::string& page) {
  std::string uri = "app://main/" + page;
  // The document the scheme would answer for this address goes with the load: the page's process need not ask
  // this process for it first. A reload asks the scheme, as every later load does.
  auto document = lookup_asset(m_config.assets, "/" + page);
  if (document && document->mime == "text/html" && document->bytes.find('\0') == std::string::npos)
    webkit_web_view_load_html(window.view, document->bytes.c_str(), uri.c_str());
  else
    webkit_web_view_load_uri(window.view, uri.c_str());
}

Desktop::Window* Desktop::find(std::string_view label) {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

void Desktop::publish_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, window] : m_windows)
    if (!window->closing) labels.push_back(label);
  std::lock_guard lock(m_labels_mutex);
  m_labels = std::move(labels);
}

// ---- events

namespace {

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace

void Desktop::deliver(Window& window, std::vector<PageEvent> events) {
  if (window.closing) return;
  if (!window.events.ready()) {
    window.events.push(joined(events));
    return;
  }
  auto now = EventPacer::Clock::now();
  if (auto run = window.pacer.offer(std::move(events), now)) {
    run_script(window.view, *run);
    return;
  }
  if (window.pace_source) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*window.pacer.due() - now);
  auto self = shared_from_this();
  window.pace_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)), run_closure,
      new std::function<void()>([self, label = window.label] {
        if (Window* w = self->find(label)) {
          w->pace_source = 0;  // this source ends with the callback
          self->run_paced(*w);
        }
      }),
      free_closure);
}

void Desktop::run_paced(Window& window) {
  if (window.pace_source) g_source_remove(std::exchange(window.pace_source, 0));
  std::string run = window.pacer.take(EventPacer::Clock::now());
  if (!run.empty() && !window.closing) run_script(window.view, run);
}

void Desktop::emit(std::string_view event, lib::JsonText payload) {
  // A large payload is numbered and its script written on the main thread, per window: a page that holds the
  // payload before it gets the few pieces that differ.
  if (payload.text.size() >= shared_payload_size &&
      text_positions(payload.text, {payload.text.size()}, false).has_value()) {
    SharedPayload shared{++m_payload_numbers, std::make_shared<const std::string>(std::move(payload.text))};
    post_event(std::nullopt, {}, std::move(shared), std::string(event));
    return;
  }
  post_event(std::nullopt, event_script(event, payload));
}

void Desktop::emit_latest(std::string_view event, lib::JsonText payload, std::string_view key, std::uint64_t tally) {
  std::string whole_key(event);
  whole_key += '\n';
  whole_key += key;
  post_event(std::nullopt, event_script(event, payload, 0, tally), {}, {}, std::move(whole_key));
}

void Desktop::emit_to(std::string_view label, std::string_view event, lib::JsonText payload) {
  post_event(std::string(label), event_script(event, payload));
}

void Desktop::post_event(std::optional<std::string> label, std::string script, SharedPayload shared,
                         std::string event, std::string key) {
  auto ask = m_inbox.add(std::move(label), std::move(script), std::move(shared), std::move(event), std::move(key));
  if (ask == EventInbox::Ask::none) return;  // asked already
  auto take = [self = shared_from_this()] { self->deliver_inbox(); };
  if (ask == EventInbox::Ask::now)
    run_on_main(std::move(take));
  else
    g_timeout_add_full(G_PRIORITY_DEFAULT, update_delay_ms, run_closure, new std::function<void()>(std::move(take)),
                       free_closure);
}

void Desktop::deliver_inbox() {
  auto items = m_inbox.take();
  if (items.empty()) return;
  for (auto& [label, window] : m_windows) {
    // Only a ready page runs what is sent now, before any answer that comes after: it then holds the payloads.
    bool holds = window->events.ready() && !window->closing;
    if (auto run = events_for(items, label, holds ? &window->held : nullptr); !run.empty())
      deliver(*window, std::move(run));
  }
}

std::vector<std::string> Desktop::window_labels() {
  std::lock_guard lock(m_labels_mutex);
  return m_labels;
}

// ---- page calls

void Desktop::on_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(window.view);
  bool app_page = uri && is_app_page(uri);
  // The page sends its envelope as JSON text, read here once; an envelope posted as an object (a script of
  // its own) is turned into text first. Large arguments (a whole archive) stay text for their command's own
  // reader: the library's tree of one costs more than everything else of a save.
  nlohmann::json json;
  lib::ArgTexts texts;
  if (app_page) {
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
    std::string_view view = text ? std::string_view(text) : std::string_view();
    std::optional<SplitMessage> split;
    if (view.size() >= text_argument_size) split = split_message(view, text_argument_size);
    if (split) {
      json = std::move(split->message);
      texts = std::move(split->texts);
    } else {
      json = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
    }
    g_free(text);
  }
  auto flag = json.is_object() ? json.find("eventAnswers") : json.end();
  bool by_event = json.is_object() && flag != json.end() && *flag == true;
  // Arguments sent as pieces of a payload the page holds are rebuilt here, before anything reads the message;
  // when they cannot be, the page is asked for the whole text and the command does not run.
  if (app_page && !apply_deltas(json, texts, window.held, text_argument_size)) {
    PendingReply(reply, jsc_value_get_context(message)).answer(std::string(resend_text));
    return;
  }
  // Events sent before the answer reach the page before it.
  auto resolve = resolver(reply, jsc_value_get_context(message),
                          [self = shared_from_this(), label = window.label, by_event](const lib::Reply& result) {
                            self->deliver_inbox();
                            Window* w = self->find(label);
                            if (w) self->run_paced(*w);
                            bool holds = w && by_event && w->events.ready() && !w->closing;
                            return answer_text(result, holds ? &w->held : nullptr, self->m_payload_numbers);
                          });
  if (!app_page) {
    resolve(lib::reject_text("calls are answered only for the application's own pages"));
    return;
  }
  route_message(*m_context, m_plugins, window.label, std::move(json), std::move(resolve), [&window] {
    for (const auto& run : window.events.set_ready())
      webkit_web_view_evaluate_javascript(window.view, run.data(), static_cast<gssize>(run.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }, std::move(texts));
}

void Desktop::register_core_facilities() {
  auto& t = m_plugins;
  t.add_sync("window", "label", [](const PluginCall& call) { return lib::ok(nlohmann::json(call.window)); });
  // Close asks as the window's close button does; destroy ends the window at once. Both answer first.
  t.add_sync("window", "close", [this](const PluginCall& call) {
    std::string label = call.window;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>([this, label] {
      if (Window* w = find(label); w && !w->closing) gtk_window_close(GTK_WINDOW(w->window));
    }), free_closure);
    return lib::ok_null();
  });
  t.add_sync("window", "destroy", [this](const PluginCall& call) {
    std::string label = call.window;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>([this, label] {
      if (Window* w = find(label); w && !w->closing) gtk_widget_destroy(w->window);
    }), free_closure);
    return lib::ok_null();
  });
  t.add_sync("app", "version", [this](const PluginCall&) { return lib::ok(nlohmann::json(m_config.version)); });

  auto event_name = [](const PluginCall& call) -> std::string {
    auto it = call.args.find("event");
    if (it == call.args.end() || !it->is_string() || it->get<std::string>().empty())
      throw std::invalid_argument("an event needs a non-empty text \"event\"");
    return it->get<std::string>();
  };
  auto payload = [](const PluginCall& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? lib::null_text() : lib::to_text(*it);
  };
  t.add_sync("event", "emit", [this, event_name, payload](const PluginCall& call) {
    emit(event_name(call), payload(call));
    return lib::ok_null();
  });
  t.add_sync("event", "emit_to", [this, event_name, payload](const PluginCall& call) {
    auto it = call.args.find("target");
    if (it == call.args.end() || !it->is_string()) return lib::reject_text("emit_to needs a text \"target\"");
    // Said to the sender: a window that hands its tabs to one that is gone must keep them.
    Window* target = find(it->get<std::string>());
    if (!target || target->closing) return lib::reject_text("no window labelled " + it->get<std::string>());
    emit_to(it->get<std::string>(), event_name(call), payload(call));
    return lib::ok_null();
  });
}

// ---- hooks

void Desktop::on_page_load(Window& window, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) window.hold_events();
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) lib::on_page_load(*m_context);

  if (event == WEBKIT_LOAD_FINISHED && m_options.report_first_paint && !m_first_paint_reported) {
    m_first_paint_reported = true;
    // Two animation frames after the load: the page's first content has been painted.
    static constexpr char frames[] =
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
    webkit_web_view_call_async_javascript_function(
        window.view, frames, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer) {
          timespec now{};
          clock_gettime(CLOCK_REALTIME, &now);
          std::fprintf(stderr, "ortivane-first-paint %lld%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
          std::fflush(stderr);
        },
        nullptr);
  }
}

void Desktop::on_destroyed(Window& window) {
  window.closing = true;
  publish_labels();
  std::string label = window.label;
  lib::on_window_destroyed(*m_context, label);

  g_signal_handlers_disconnect_by_data(window.content, &window);
  g_signal_handlers_disconnect_by_data(window.view, &window);
  window.end_drags();
  // Freed once GTK has finished with the destruction in progress.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>([this, label] {
    m_windows.erase(label);
    if (m_windows.empty()) gtk_main_quit();
  }), free_closure);
}

// ---- files dragged onto a window

bool Desktop::on_drag_motion(Window& window, GdkDragContext* context, int x, int y, guint time) {
  FileDrag& drag = window.drag;
  if (drag.leave_source) {
    // Out and back in before the leave was settled: it was a real leave.
    g_source_remove(drag.leave_source);
    drag.leave_source = 0;
    drag_leave_settled(window);
  }
  if (drag.context != context) {
    if (drag.context) drag_leave_settled(window);  // a new drag without a leave of the old one
    drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    bool offers_uris = g_list_find(gdk_drag_context_list_targets(context), uri_list_atom()) != nullptr;
    drag.kind = offers_uris ? FileDrag::Kind::deciding : FileDrag::Kind::page;
    if (offers_uris) {
      window.uri_list_asked.push_back(GDK_DRAG_CONTEXT(g_object_ref(context)));
      gtk_drag_get_data(GTK_WIDGET(window.view), context, uri_list_atom(), time);
    }
  }
  drag.x = x;
  drag.y = y;
  drag.time = time;
  switch (drag.kind) {
    case FileDrag::Kind::page:
      return false;
    case FileDrag::Kind::deciding:
      return true;  // answered when the data arrives
    case FileDrag::Kind::files:
      gdk_drag_status(context, file_drop_action(context), time);
      emit_drag(window, "over", false);
      return true;
  }
  return false;
}

bool Desktop::on_drag_data(Window& window, GdkDragContext* context, GtkSelectionData* data) {
  auto asked = std::find(window.uri_list_asked.begin(), window.uri_list_asked.end(), context);
  if (asked == window.uri_list_asked.end() || gtk_selection_data_get_target(data) != uri_list_atom()) return false;
  g_object_unref(*asked);
  window.uri_list_asked.erase(asked);

  FileDrag& drag = window.drag;
  if (drag.context != context || drag.kind != FileDrag::Kind::deciding) return true;  // that drag is over
  const guchar* bytes = gtk_selection_data_get_data(data);
  gint length = gtk_selection_data_get_length(data);
  if (bytes && length > 0)
    drag.paths = file_paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length));
  drag.kind = drag.paths.empty() ? FileDrag::Kind::page : FileDrag::Kind::files;
  drag_decided(window);
  return true;
}

void Desktop::drag_decided(Window& window) {
  FileDrag& drag = window.drag;
  if (drag.kind == FileDrag::Kind::files) {
    drag.entered = true;
    emit_drag(window, "enter", true);
    if (drag.drop_waiting) {
      drop_files(window);
      return;
    }
    emit_drag(window, "over", false);
    gdk_drag_status(drag.context, file_drop_action(drag.context), drag.time);
    return;
  }
  if (drag.drop_waiting) {
    // Dropped before WebKit ever saw the drag; it cannot take the drop now.
    gtk_drag_finish(drag.context, FALSE, FALSE, drag.time);
    drag.reset();
    return;
  }
  // Not files: the page takes the drag. WebKit follows drags with handlers of its own that run after ours; the
  // motion it has not seen, sent again, now reaches them.
  gboolean handled = FALSE;
  g_signal_emit_by_name(window.view, "drag-motion", drag.context, drag.x, drag.y, drag.time, &handled);
}

void Desktop::on_drag_leave(Window& window, GdkDragContext* context) {
  FileDrag& drag = window.drag;
  if (drag.context != context) return;
  if (drag.leave_source) g_source_remove(drag.leave_source);
  // A drop, when one follows, comes within the same event: the idle sees whether it did.
  drag.leave_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->drag.leave_source = 0;
        w->desktop->drag_leave_settled(*w);
        return G_SOURCE_REMOVE;
      },
      &window, nullptr);
}

void Desktop::drag_leave_settled(Window& window) {
  if (window.drag.kind == FileDrag::Kind::files && window.drag.entered) emit_drag(window, "leave", false);
  window.drag.reset();
}

bool Desktop::on_drag_drop(Window& window, GdkDragContext* context, int x, int y, guint time) {
  FileDrag& drag = window.drag;
  if (drag.context != context) return false;
  if (drag.leave_source) {
    g_source_remove(drag.leave_source);
    drag.leave_source = 0;
  }
  drag.x = x;
  drag.y = y;
  drag.time = time;
  switch (drag.kind) {
    case FileDrag::Kind::page:
      drag.reset();
      return false;
    case FileDrag::Kind::deciding:
      drag.drop_waiting = true;
      return true;
    case FileDrag::Kind::files:
      drop_files(window);
      return true;
  }
  return false;
}

void Desktop::drop_files(Window& window) {
  emit_drag(window, "drop", true);
  gtk_drag_finish(window.drag.context, TRUE, FALSE, window.drag.time);
  window.drag.reset();
}

void Desktop::emit_drag(Window& window, std::string_view type, bool with_paths) {
  nlohmann::ordered_json payload{{"type", type}};
  if (with_paths) payload["paths"] = window.drag.paths;
  if (type != "leave") {
    // Widget coordinates are logical pixels; the page divides by its device pixel ratio.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.view));
    payload["position"] = {{"x", window.drag.x * scale}, {"y", window.drag.y * scale}};
  }
  deliver(window, {{{}, event_script(drag_drop_event, lib::to_text(payload))}});
}

std::vector<std::string> file_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (path && local && g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

// ---- signal glue

void Desktop::scheme_cb(WebKitURISchemeRequest* request, gpointer self) { static_cast<Desktop*>(self)->serve(request); }

void Desktop::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  bool ours = parsed && g_strcmp0(g_uri_get_host(parsed), "main") == 0;
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);

  std::optional<Asset> asset;
  if (ours) asset = lookup_asset(m_config.assets, path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean Desktop::message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer window) {
  auto* w = static_cast<Window*>(window);
  w->desktop->on_message(*w, message, reply);
  return TRUE;
}

gboolean Desktop::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_app_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void Desktop::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  auto* w = static_cast<Window*>(window);
  w->desktop->on_page_load(*w, event);
}

void Desktop::web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer window) {
  auto* w = static_cast<Window*>(window);
  // Said on standard error: the window stays blank, and this is the one trace of why.
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                         : "it was ended";
  std::fprintf(stderr, "Ortivane: the page process of window %s is gone: %s\n", w->label.c_str(), why);
  // The page and its bridge are gone: hold events again and let the close button close the window.
  w->hold_events();
}

gboolean Desktop::script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
  auto* w = static_cast<Window*>(window);
  return w->desktop->m_script_dialogs && w->desktop->m_script_dialogs(dialog, w->label);
}

gboolean Desktop::context_menu_cb(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return keep_editing_items(menu);
}

gboolean Desktop::delete_event_cb(GtkWidget*, GdkEvent*, gpointer window) {
  auto* w = static_cast<Window*>(window);
  // No page that can answer (not ready yet, its process gone or hanging): close now.
  if (!w->events.ready() || !webkit_web_view_get_is_web_process_responsive(w->view)) return FALSE;
  w->desktop->deliver(*w, {{{}, event_script(close_requested_event, lib::null_text())}});
  return TRUE;
}

void Desktop::destroy_cb(GtkWidget*, gpointer window) {
  auto* w = static_cast<Window*>(window);
  w->desktop->on_destroyed(*w);
}

gboolean Desktop::drag_motion_cb(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer window) {
  auto* w = static_cast<Window*>(window);
  return w->desktop->on_drag_motion(*w, context, x, y, time);
}

void Desktop::drag_leave_cb(GtkWidget* widget, GdkDragContext* context, guint, gpointer window) {
  auto* w = static_cast<Window*>(window);
  bool page_drag = w->drag.context != context || w->drag.kind == FileDrag::Kind::page;
  w->desktop->on_drag_leave(*w, context);
  if (!page_drag) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean Desktop::drag_drop_cb(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer window) {
  auto* w = static_cast<Window*>(window);
  return w->desktop->on_drag_drop(*w, context, x, y, time);
}

void Desktop::drag_data_received_cb(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint, gpointer window) {
  auto* w = static_cast<Window*>(window);
  if (w->desktop->on_drag_data(*w, context, data)) g_signal_stop_emission_by_name(widget, "drag-data-received");
}

void Desktop::automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, desktop->m_config.product.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(desktop->m_config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view_cb), self);
}

WebKitWebView* Desktop::create_web_view_cb(WebKitAutomationSession*, gpointer self) {
  auto* desktop = static_cast<Desktop*>(self);
  Window* main = desktop->find(desktop->m_config.main_window.label);
  return main ? main->view : nullptr;
}

}  // namespace desktop
