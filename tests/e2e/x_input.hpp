#pragma once
// Input as a person gives it, on an end-to-end session's own display: real key events (XTest through xdotool) on
// the keyboard layout of the user's country, the real pointer, and a clipboard owned by another program (xclip)
// that offers only the targets a plain X program offers; and what the display shows beyond the page (pop-ups).
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"

namespace e2e {

// Why real key events or another clipboard owner cannot be had here, or empty when they can.
inline std::string x_input_skip_reason() {
  if (auto missing = missing_parts(); !missing.empty()) return missing;
  for (const char* tool : {"xdotool", "xclip", "setxkbmap", "xmodmap"})
    if (!support::have_program(tool)) return std::string(tool) + " is not installed (see scripts/setup)";
  return {};
}

// The session's environment, with its display, for the X tools run on it.
inline std::map<std::string, std::string> display_env(const AppSession& app) {
  std::map<std::string, std::string> env;
  for (const auto& entry : app.environment())
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  return env;
}

// Runs xdotool with these arguments on the display of `env`; its output, or none when it failed.
inline std::optional<std::string> xdotool(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (support::run(argv, &out, {}, env) != 0) return std::nullopt;
  return out;
}

// The display's keyboard. Keys go to the X window that has the input focus, as a person's keys do.
class Keyboard {
 public:
  explicit Keyboard(const AppSession& app) : m_env(display_env(app)) {}

  // Sets the layout ("it", "us"...) once the program is connected to the display (an X server without clients
  // keeps its default keymap), and checks that it took: on "it" the key right of P types è.
  std::string set_layout(const std::string& layout) const {
    std::string out;
    if (support::run({"setxkbmap", "-layout", layout}, &out, {}, m_env) != 0) return "setxkbmap failed: " + out;
    if (layout != "it") return {};
    out.clear();
    support::run({"xmodmap", "-pke"}, &out, {}, m_env);
    if (out.find("keycode  34 = egrave") == std::string::npos) return "the Italian layout did not take";
    return {};
  }

  // Gives the input focus to the visible window whose title is exactly `title`.
  bool focus(const std::string& title = "Ortivane") const {
    auto ids = xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    if (!ids || ids->empty()) return false;
    return xdotool({"windowfocus", "--sync", ids->substr(0, ids->find('\n'))}).has_value();
  }

  // Types `text` key by key through the layout (a character the layout lacks is typed the way xdotool maps it),
  // and Return for each "\n" (xdotool would type a line feed, which is not the Enter key).
  bool type(const std::string& text) const {
    for (std::size_t from = 0;;) {
      auto end = text.find('\n', from);
      auto piece = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
      if (!piece.empty() && !xdotool({"type", "--delay", "15", "--", piece})) return false;
      if (end == std::string::npos) return true;
      if (!keys({"Return"})) return false;
      from = end + 1;
    }
  }

  // Presses combinations such as "ctrl+v", "ctrl+shift+v", "Escape", in turn.
  bool keys(const std::vector<std::string>& combos) const {
    std::vector<std::string> args{"key", "--delay", "30", "--clearmodifiers"};
    args.insert(args.end(), combos.begin(), combos.end());
    return xdotool(args).has_value();
  }

  std::optional<std::string> xdotool(const std::vector<std::string>& args) const { return e2e::xdotool(m_env, args); }

  const std::map<std::string, std::string>& env() const { return m_env; }

 private:
  std::map<std::string, std::string> m_env;
};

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

  // The middle of the first element `selector` finds in the page of the window "Ortivane", on the display (the
  // page fills the window); none when the window or the element is not there.
  std::optional<std::pair<int, int>> on_screen(AppSession& app, const std::string& selector) const {
    auto origin = window_origin("Ortivane");
    auto middle = app.execute("const e = document.querySelector(arguments[0]); if (!e) return null;"
                              "const r = e.getBoundingClientRect();"
                              "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                              nlohmann::json::array({selector}));
    if (!origin || !middle.is_array()) return std::nullopt;
    return std::pair{origin->first + middle[0].get<int>(), origin->second + middle[1].get<int>()};
  }

  // Moves onto that element and clicks `button` there (1 left, 2 middle, 3 right), or only moves (0).
  bool click_on(AppSession& app, const std::string& selector, int button = 1) const {
    auto at = on_screen(app, selector);
    if (!at || !move(at->first, at->second)) return false;
    return button == 0 || xdotool({"click", std::to_string(button)}).has_value();
  }

 private:
  std::map<std::string, std::string> m_env;
};

// The tool that reads the display itself (tests/tools/x_screen.cpp).
inline std::filesystem::path x_screen_path() {
  return std::filesystem::path(ORTIVANE_BINARY_DIR) / "tests" / "ortivane-x-screen";
}

// The pop-up windows on the display (the web view's own menus, tooltips), one {x, y, width, height} each. A
// failure of the tool reads as one pop-up at -1,-1, which no check takes for a menu or a tooltip.
inline std::vector<std::array<int, 4>> popups(const std::map<std::string, std::string>& env) {
  std::string out;
  if (support::run({x_screen_path().string(), "--popups"}, &out, {}, env) != 0) return {{-1, -1, -1, -1}};
  std::vector<std::array<int, 4>> found;
  std::istringstream in(out);
  for (std::array<int, 4> p{}; in >> p[0] >> p[1] >> p[2] >> p[3];) found.push_back(p);
  return found;
}

// Writes the whole display, pop-ups included (a WebDriver screenshot holds the page only), as the artifact
// `name`; false when the tool failed.
inline bool keep_screen(const std::map<std::string, std::string>& env, const std::string& name) {
  std::filesystem::create_directories(artifact_dir());
  return support::run({x_screen_path().string(), "--png", (artifact_dir() / name).string()}, nullptr, {}, env) == 0;
}

// Another program that owns a selection (the CLIPBOARD, or PRIMARY: the text last selected, which a middle click
// pastes) with `text` and offers it only as `target` (xterm, xclip and other plain X programs offer UTF8_STRING and
// no MIME type). It serves until destroyed or until another client takes the selection.
struct ClipboardOffer {
  std::string selection = "clipboard";  // as xclip names it: "clipboard" or "primary"
  std::string target = "UTF8_STRING";
};

class ClipboardOwner {
 public:
  static std::unique_ptr<ClipboardOwner> start(const AppSession& app, const std::string& text,
                                               const ClipboardOffer& offer = {}) {
    auto owner = std::unique_ptr<ClipboardOwner>(new ClipboardOwner(display_env(app)));
    owner->m_file = app.root() / ("clipboard-" + std::to_string(++counter()) + ".txt");
    std::ofstream(owner->m_file, std::ios::binary) << text;
    owner->m_child = support::Child::start(
        {"xclip", "-selection", offer.selection, "-t", offer.target, "-quiet", "-i", owner->m_file.string()},
        {.env = owner->m_env});
    if (!owner->m_child) return nullptr;
    // Owned once another client can read the offer.
    bool owned = support::eventually(
        [&] {
          std::string targets;
          support::run({"xclip", "-o", "-selection", offer.selection, "-t", "TARGETS"}, &targets, {}, owner->m_env);
          return targets.find(offer.target) != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!owned) return nullptr;
    return owner;
  }
  // The owner's process (stopped with SIGSTOP, it owns the clipboard and never answers).
  int pid() const { return m_child->pid(); }
  ~ClipboardOwner() {
    m_child.reset();
    std::error_code ec;
    std::filesystem::remove(m_file, ec);
  }

 private:
  explicit ClipboardOwner(std::map<std::string, std::string> env) : m_env(std::move(env)) {}
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::map<std::string, std::string> m_env;
  std::filesystem::path m_file;
  std::unique_ptr<support::Child> m_child;
};

}  // namespace e2e
