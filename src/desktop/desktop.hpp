#pragma once
// The window and web-view layer on GTK 3 and WebKitGTK: one shared web context, windows with one web view each,
// the app://main/ scheme answering from the embedded assets, the command bridge and broadcast events.
// Every member function but the AppHandle operations runs on the GTK main thread.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/desktop/assets.hpp"
#include "src/desktop/bridge.hpp"
#include "src/lib/app.hpp"
#include "src/lib/invoke.hpp"

namespace desktop {

// What one window is built with.
struct WindowSpec {
  std::string label;
  std::string title = "Ortivane";
  int width = 1100;
  int height = 720;
  int min_width = 760;
  int min_height = 480;
  GdkRGBA background{0x11 / 255.0, 0x13 / 255.0, 0x1E / 255.0, 1.0};
  std::string page = "index.html";
  // Files dragged from other programs onto the page arrive as drag_drop_event instead of page drag events.
  bool drag_drop = true;
};

// The application context: the configuration, the embedded front end and the default window icon.
struct AppConfig {
  std::string product = "Ortivane";
  std::string version;
  std::string identifier;                               // ".portable" appended in the portable edition
  std::optional<std::filesystem::path> app_folder;      // the single folder for the web view's data, when set
  WindowSpec main_window{.label = "main"};
  std::span<const AssetEntry> assets;
  std::vector<GdkPixbuf*> icons;                        // owned; the default icon of every window
};

struct Options {
  bool automation = false;   // driven by WebKitWebDriver
  bool report_first_paint = false;  // writes the time of the first paint to standard error (benchmarks)
};

class Desktop final : public lib::AppHandle, public std::enable_shared_from_this<Desktop> {
 public:
  Desktop(AppConfig config, Options options);
  ~Desktop() override;

  // The facility operations that pages may call.
  PluginTable& plugins() { return m_plugins; }

  // Makes the shared web context and the URI scheme; false with a description when that is impossible.
  bool build(lib::Context& context, std::string& error);

  // Creates the configured main window (its page not loaded yet), runs `setup`, loads the page, and runs the
  // event loop until the last window is gone; then runs `at_exit` and ends the process. Never returns.
  [[noreturn]] void run(const std::function<void()>& setup, const std::function<void()>& at_exit);

  // Ends the event loop; the process then ends with `code` (after the `at_exit` of run). Main thread.
  void quit(int code);

  // Builds a window and loads its page; false when the label is taken.
  bool open_spec_window(const WindowSpec& spec);

  // The GTK window of a label, for dialogs modal to it; null when there is none (or it is closing). Main thread.
  GtkWindow* toplevel(std::string_view label);

  // Takes over a page's own boxes (alert, confirm, prompt, leave-page) in every window: true when the handler
  // answers the box (it may keep a reference and close it later), false to leave it to WebKit. Before build.
  using ScriptDialogHandler = std::function<bool(WebKitScriptDialog*, const std::string& label)>;
  void set_script_dialog_handler(ScriptDialogHandler handler) { m_script_dialogs = std::move(handler); }

  // lib::AppHandle: any thread.
  void emit(std::string_view event, lib::JsonText payload) override;
  void emit_to(std::string_view label, std::string_view event, lib::JsonText payload) override;
  void emit_latest(std::string_view event, lib::JsonText payload, std::string_view key, std::uint64_t tally) override;
  std::vector<std::string> window_labels() override;
  std::expected<void, std::string> open_window(const std::string& label) override;
  void present_window(const std::string& label) override;

  // Once its page is ready, a window is not closed by its close button: the page receives this event (payload
  // null) and ends the window with the "destroy" operation after its own close handlers.
  static constexpr std::string_view close_requested_event = "ortivane://close-requested";
  // The updater's download progress, to the window that asked for the installation only.
  static constexpr std::string_view update_progress_event = "ortivane://update-progress";
  // Files dragged onto a window, to that window only: {type: "enter", paths, position}, then {type: "over",
  // position} at the same point and at every move, then {type: "drop", paths, position} or {type: "leave"};
  // position {x, y} in physical pixels of the page.
  static constexpr std::string_view drag_drop_event = "ortivane://drag-drop";

  struct Window;

 private:
  Window* create_window(const WindowSpec& spec);
  // A window is shown once its page has started loading.
  void load_and_show(Window& window, const std::string& page);
  // Loads one of the app's pages; an embedded document goes with the load.
  void load_page(Window& window, const std::string& page);
  // Events from any thread go through the inbox; the main thread hands what waits there to the windows.
  void post_event(std::optional<std::string> label, std::string script, SharedPayload shared = {},
                  std::string event = {}, std::string key = {});
  void deliver_inbox();
  void deliver(Window& window, std::vector<PageEvent> events);
  // Runs the window's held events now (before an answer, or when their interval has passed).
  void run_paced(Window& window);
  void on_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_page_load(Window& window, WebKitLoadEvent event);
  void on_destroyed(Window& window);
  bool on_drag_motion(Window& window, GdkDragContext* context, int x, int y, guint time);
  void on_drag_leave(Window& window, GdkDragContext* context);
  bool on_drag_drop(Window& window, GdkDragContext* context, int x, int y, guint time);
  bool on_drag_data(Window& window, GdkDragContext* context, GtkSelectionData* data);
  void drag_decided(Window& window);
  void drag_leave_settled(Window& window);
  void emit_drag(Window& window, std::string_view type, bool with_paths);
  // The files of the window's drag go to the page as a drop; the source is told it succeeded.
  void drop_files(Window& window);
  void register_core_facilities();
  void serve(WebKitURISchemeRequest* request);
  Window* find(std::string_view label);
  void publish_labels();

  static void scheme_cb(WebKitURISchemeRequest* request, gpointer self);
  static gboolean message_cb(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer window);
  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer window);
  static void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer window);
  static gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog*, gpointer window);
  static gboolean context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer window);
  static void destroy_cb(GtkWidget*, gpointer window);
  static gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer window);
  static void drag_leave_cb(GtkWidget*, GdkDragContext*, guint time, gpointer window);
  static gboolean drag_drop_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer window);
  static void drag_data_received_cb(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                                    guint time, gpointer window);
  static void automation_started_cb(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* create_web_view_cb(WebKitAutomationSession*, gpointer self);

  AppConfig m_config;
  Options m_options;
  lib::Context* m_context = nullptr;
  PluginTable m_plugins;
  ScriptDialogHandler m_script_dialogs;
  WebKitWebContext* m_web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
  bool m_first_paint_reported = false;
  int m_exit_code = 0;

  std::mutex m_labels_mutex;
  std::vector<std::string> m_labels;
  EventInbox m_inbox;
  std::atomic<std::uint64_t> m_payload_numbers{0};  // the last number given to a payload a page keeps
};

// True when GL here can only be Mesa's emulation on the processor: no render node under `dri` (no GPU driver can
// run without one), or software GL asked for with LIBGL_ALWAYS_SOFTWARE.
bool software_gl_only(const std::filesystem::path& dri = "/dev/dri");

// WebKit paints pages and puts their layers together through GL when it has it. Emulated GL (llvmpipe) does both
// slower than the processor does without it, and costs the web process tens of MiB, so without a GPU the web
// processes are told to paint on the processor (WEBKIT_SKIA_ENABLE_CPU_RENDERING) and to draw pages without the
// GL compositor (WEBKIT_DISABLE_COMPOSITING_MODE); a value the user set stands. A program driven by WebKitWebDriver
// keeps the compositor: WebKit takes the driver's screenshots through it and never answers one without it. Before
// any thread starts: it changes the environment the program and its web processes read.
void prefer_processor_painting_without_gpu(bool automation);

// The local paths named by a text/uri-list: file URIs of this computer only, in order; other URIs, comments and
// paths that are not UTF-8 text are left out.
std::vector<std::string> file_paths_from_uri_list(std::string_view uri_list);

// Runs `fn` on the GTK main thread: at once when called there, else as soon as the main loop gets to it
// (calls from one thread keep their order).
void run_on_main(std::function<void()> fn);

}  // namespace desktop
