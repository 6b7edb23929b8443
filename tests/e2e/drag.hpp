#pragma once
// Files dragged from another program with the real pointer (XTest through xdotool) on an end-to-end session's
// display: the pointer, and a small GTK drag source of ours that offers text/uri-list or plain text and reports
// how its drags begin and end.
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/x_input.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"

namespace e2e {

inline std::filesystem::path drag_source_path() {
  return std::filesystem::path(ORTIVANE_BINARY_DIR) / "tests" / "ortivane-drag-source";
}

// Why real drags cannot be made here, or empty when they can.
inline std::string drag_skip_reason() {
  if (auto missing = missing_parts(); !missing.empty()) return missing;
  if (!support::have_program("xdotool")) return "xdotool is not installed (package xdotool)";
  if (!std::filesystem::exists(drag_source_path())) return "the drag source was not built: " + drag_source_path().string();
  return {};
}

inline std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// The pointer and the program's window on one session's display.
class Pointer {
 public:
  explicit Pointer(const AppSession& app) : m_env(display_env(app)) {}
  const std::map<std::string, std::string>& env() const { return m_env; }

  // Runs xdotool with these arguments; its output, or none when it failed.
  std::optional<std::string> xdotool(const std::vector<std::string>& args) const { return e2e::xdotool(m_env, args); }
  bool move(int x, int y) const { return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}).has_value(); }
  bool press() const { return xdotool({"mousedown", "1"}).has_value(); }
  bool release() const { return xdotool({"mouseup", "1"}).has_value(); }

  // The top-left corner of the visible window with this exact title, waiting until it is mapped.
  std::optional<std::pair<int, int>> window_origin(const std::string& title) const {
    auto ids = xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    if (!ids || ids->empty()) return std::nullopt;
    auto geometry = xdotool({"getwindowgeometry", "--shell", ids->substr(0, ids->find('\n'))});
    if (!geometry) return std::nullopt;
    std::map<std::string, int> values;
    std::istringstream in(*geometry);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    if (!values.contains("X") || !values.contains("Y")) return std::nullopt;
    return std::pair{values["X"], values["Y"]};
  }

  // Moves onto the middle of the first element that `selector` finds in the program's window, and clicks there
  // with `button` (1 left, 2 middle, 3 right).
  bool click_on(AppSession& app, const std::string& selector, int button = 1) const {
    auto origin = window_origin("Ortivane");
    auto middle = app.execute("const e = document.querySelector(arguments[0]); if (!e) return null;"
                              "const r = e.getBoundingClientRect();"
                              "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                              nlohmann::json::array({selector}));
    if (!origin || !middle.is_array()) return false;
    return move(origin->first + middle[0].get<int>(), origin->second + middle[1].get<int>()) &&
           xdotool({"click", std::to_string(button)}).has_value();
  }

 private:
  std::map<std::string, std::string> m_env;
};

// The drag source, a square window at (x, y) on the session's display offering `offer` (--uri URI... or --text
// TEXT); its report lines are read as they come.
class DragSource {
 public:
  static std::unique_ptr<DragSource> start(const Pointer& pointer, int x, int y, int size,
                                           const std::vector<std::string>& offer) {
    std::vector<std::string> argv{drag_source_path().string(), "--at", std::to_string(x) + "," + std::to_string(y),
                                  "--size", std::to_string(size)};
    argv.insert(argv.end(), offer.begin(), offer.end());
    auto child = support::Child::start(argv, {.env = pointer.env(), .capture_output = true});
    if (!child) return nullptr;
    auto source = std::unique_ptr<DragSource>(new DragSource(std::move(child), x + size / 2, y + size / 2));
    if (!source->wait_line("ready")) return nullptr;
    return source;
  }

  // The middle of the source's window, where drags start.
  int x() const { return m_x; }
  int y() const { return m_y; }

  // The first report line starting with `prefix` (other output, such as GTK warnings, is skipped).
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto line = m_child->output_line(left);
      if (!line) return std::nullopt;
      m_seen += *line + "\n";
      if (line->starts_with(prefix)) return line;
    }
  }
  const std::string& seen() const { return m_seen; }

  // Presses on the source and moves far enough for the drag to begin; empty, or why it did not begin.
  std::string begin_drag(const Pointer& pointer) {
    if (!pointer.move(m_x, m_y) || !pointer.press() || !pointer.move(m_x - 30, m_y)) return "xdotool failed";
    if (!wait_line("begin")) return "no drag began: " + m_seen;
    return {};
  }

 private:
  DragSource(std::unique_ptr<support::Child> child, int x, int y) : m_child(std::move(child)), m_x(x), m_y(y) {}
  std::unique_ptr<support::Child> m_child;
  int m_x, m_y;
  std::string m_seen;
};

}  // namespace e2e
