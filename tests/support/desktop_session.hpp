#pragma once
// End-to-end sessions with the real program: a private Xvfb display, WebKitWebDriver on a free loopback port in
// its own process group, and a WebDriver session whose browser is build/src/desktop/ortivane --automation with
// a temporary data folder. The page is reached through WebDriver scripts; commands go through the page's real
// bridge (window.webkit.messageHandlers.ortivane).
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// Why end-to-end tests cannot run here (a missing program or tool), or empty when they can.
std::string missing_parts();

// The program as built in this build folder.
std::filesystem::path program_path();

// Where tests keep artifacts such as screenshots (in the build folder).
std::filesystem::path artifact_dir();

// Runs the program with a data folder below `dir`, without a display, to its end: its exit status and what it
// wrote. Shows what the program decides from its arguments before it opens a window.
std::pair<int, std::string> run_without_display(const std::filesystem::path& dir,
                                                const std::vector<std::string>& options);

class AppSession {
 public:
  struct Options {
    std::vector<std::string> args;  // extra program arguments after --automation and --data-dir
    std::filesystem::path binary;   // the program to drive; empty: program_path()
    // False: no --data-dir, so the program takes part in the single-instance hand-over and keeps its data under
    // the session's own XDG_CONFIG_HOME.
    bool data_dir_arg = true;
    // The user's language as LANGUAGE names it ("it", "en"); empty: the session's C locale, which the page
    // reads as English.
    std::string language;
    // Further environment entries for the program, "NAME=value".
    std::vector<std::string> env;
  };

  // Starts the display, the driver and the program; waits until the driver answers and the session exists.
  static std::expected<std::unique_ptr<AppSession>, std::string> start(const Options& options);
  static std::expected<std::unique_ptr<AppSession>, std::string> start() { return start(Options{}); }
  ~AppSession();  // ends the session, the driver's whole process group and the display
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  const std::filesystem::path& data_dir() const { return m_data_dir; }
  // The session's private folder (home, run, config, ... below it) and the environment the program runs with
  // (its display, XDG folders), for starting more programs beside it.
  const std::filesystem::path& root() const { return m_root; }
  const std::vector<std::string>& environment() const { return m_env; }

  // Runs a script in the page (its `arguments` are `args`) and answers its return value; throws on a script
  // error. The async form answers the value passed to the last argument, the callback.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

  // Polls a script until it returns true; false when `limit` passes first.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until the page has marked itself ready (document.documentElement.dataset.ready === "1").
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Why the last wait failed, whether the driver still runs, and the end of the driver's and program's output.
  std::string diagnosis() const;

  // A command or a facility operation through the page's bridge: the parsed reply {"ok": ...} / {"err": ...}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json plugin(const std::string& plugin, const std::string& op,
                        const nlohmann::json& args = nlohmann::json::object());

  // Starts recording every event the page receives (window.__e2eEvents as [name, payload] pairs). Events named
  // in `swallow` are recorded but not passed on to the page.
  void record_events(const std::vector<std::string>& swallow = {});
  // The recorded events so far.
  nlohmann::json recorded_events();

  // The handles of the program's windows as the driver lists them, and the window later calls go to.
  std::vector<std::string> window_handles();
  std::string window_handle();
  void switch_to_window(const std::string& handle);
  // A window other than `known` once the driver lists one (a window just opened), or "" when none came.
  std::string other_window(const std::string& known);

  // The live processes of the driver's group (the driver, the program and its web processes) whose name starts
  // with `name` (the kernel keeps 15 characters of it).
  std::vector<int> processes(std::string_view name) const;

  // Any other WebDriver command of the session (path after /session/ID), e.g. key actions or the window's
  // size: its "value".
  nlohmann::json driver(const std::string& method, const std::string& path, const nlohmann::json& body);

  // The current page address.
  std::string url();
  // A PNG of the window's page.
  std::string screenshot_png();

 private:
  AppSession() = default;
  // Starts the driver on a free port and makes the session that starts the program.
  std::expected<void, std::string> start_driver(const Options& options);
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body);

  std::filesystem::path m_root;
  std::filesystem::path m_data_dir;
  int m_xvfb_pid = -1;
  int m_driver_pid = -1;
  int m_port = 0;
  std::string m_session;
  std::vector<std::string> m_env;
  std::string m_last_wait_error = "never checked";
};

// Starts the program and waits for its page; on failure records a test failure and answers null.
std::unique_ptr<AppSession> start_ready(const AppSession::Options& options = {});

// What the dialog hook recorded in its requests file (--dialog-requests): one request per line, in order.
nlohmann::json dialog_requests(const std::filesystem::path& requests);

}  // namespace e2e
