// Terminal tabs and snippets in the real program against a real sshd, driven as a person drives them: real key
// events on the user's keyboard layout (Italian, or US for the English runs), the real pointer, and a clipboard and
// primary selection owned by another program that offers only UTF8_STRING. Typing and output, resizing, a reload
// that re-attaches (without answering the replayed screen's old queries, and keeping the quick-connect tabs of
// every window), a lost connection that comes back, the password asked through the dialog, a snippet typed into
// two terminals, copy and paste (the clipboard by keys and the right button, the primary selection by the middle
// one), and the web view's own menu. The server is reached through a relay that counts and cuts
// connections. Screenshots (Italian and English) go to the e2e artifacts as terminal-*.png and snippets-*.png.
#include <signal.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/e2e/drag.hpp"
#include "tests/e2e/server_sessions.hpp"
#include "tests/e2e/x_input.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using e2e::server_sessions;
using e2e::sockets_to;

constexpr const char* host_id = "7E0A1C52-3B4D-4F60-8A9B-0C1D2E3F4A5B";

void keep(const std::string& name, const std::string& png) {
  std::filesystem::create_directories(e2e::artifact_dir());
  std::ofstream(e2e::artifact_dir() / name, std::ios::binary) << png;
}

class TerminalView : public testing::Test {
 protected:
  void SetUp() override {
    auto missing = e2e::x_input_skip_reason();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // A UTF-8 session when the host asks for one (the host sends LANG).
    server = support::Sshd::start({.extra_config = {"AcceptEnv LANG LC_*"}});
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
    relay = support::Relay::start(server->port());
    ASSERT_TRUE(relay);
  }

  void TearDown() override {
    app.reset();
    // Whatever the test left open, the program has ended by now: no session may stay on the server.
    if (server) {
      support::eventually([&] { return server_sessions(server->port()) == 0; }, 5s);
      EXPECT_EQ(server_sessions(server->port()), 0);
    }
  }

  // Starts the program with the saved host "web" (its record gets `extra` too), the keyboard on the layout of
  // the language's country and the display's focus on the window.
  void start(const std::string& language = "it", const json& extra = json::object()) {
    app = e2e::start_ready({.language = language});
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->execute("return navigator.webdriver === true;").get<bool>());
    json host = {{"id", host_id},
                 {"name", "web"},
                 {"host", "127.0.0.1"},
                 {"port", relay->port()},
                 {"username", support::Sshd::user()},
                 {"auth", "password"}};
    host.update(extra);
    json archive = {{"version", 1},       {"archiveID", "E2E"},          {"connections", json::array({host})},
                    {"folders", json::array()}, {"folderDates", json::object()}, {"deleted", json::array()}};
    auto saved = app->invoke("store_save", {{"archive", archive}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(app->wait_for(std::string("return !!document.querySelector('[data-host-id=\"") + host_id + "\"]');"))
        << app->diagnosis();
    keyboard = std::make_unique<e2e::Keyboard>(*app);
    pointer = std::make_unique<e2e::Pointer>(*app);
    auto layout = keyboard->set_layout(language == "it" ? "it" : "us");
    ASSERT_EQ(layout, "");
    ASSERT_TRUE(keyboard->focus());
  }

  // Opens a terminal on the host as the home screen does (a double click on its card); the new tab's id.
  std::string open_terminal() {
    auto before = tab_ids();
    app->execute(std::string("document.querySelector('[data-host-id=\"") + host_id +
                 "\"]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
    EXPECT_TRUE(app->wait_for("return document.querySelectorAll('.terminal-tab').length > " +
                              std::to_string(before.size()) + ";"));
    return new_tab(before);
  }

  std::string new_tab(const std::vector<std::string>& before) {
    for (const auto& id : tab_ids())
      if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    return {};
  }

  std::vector<std::string> tab_ids() {
    return app->execute("return [...document.querySelectorAll('.terminal-tab')].map(e => e.dataset.tabId);")
        .get<std::vector<std::string>>();
  }

  // Waits until the element has the page's focus; what has it otherwise.
  std::string focus_on(const std::string& selector) {
    if (app->wait_for("return document.activeElement === document.querySelector(" + json(selector).dump() + ");", 10s))
      return {};
    return app->execute("const a = document.activeElement; return a ? a.tagName + '.' + a.className : 'none';")
        .get<std::string>();
  }

  static std::string textarea(const std::string& tab) {
    return ".terminal-tab[data-tab-id=\"" + tab + "\"] textarea.xterm-helper-textarea";
  }
  static std::string terminal_box(const std::string& tab) {
    return ".terminal-tab[data-tab-id=\"" + tab + "\"] .terminal-box";
  }

  // Types into the password dialog, key by key, and sends it with Enter.
  void answer_password(const std::string& password) {
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input[type=password]');")) << app->diagnosis();
    ASSERT_EQ(focus_on(".modal input[type=password]"), "");
    ASSERT_TRUE(keyboard->type(password + "\n"));
    ASSERT_TRUE(app->wait_for("return !document.querySelector('.modal');"))
        << app->execute("const i = document.querySelector('.modal input[type=password]');"
                        "return JSON.stringify({value: i ? i.value : null,"
                        " modals: document.querySelectorAll('.modal').length});")
               .dump();
  }

  std::string state(const std::string& tab) {
    return app->execute("return document.querySelector(`.terminal-tab[data-tab-id=\"${arguments[0]}\"]`)?.dataset.state ?? '';",
                        json::array({tab}))
        .get<std::string>();
  }

  bool wait_state(const std::string& tab, const std::string& kind, std::chrono::milliseconds limit = 30s) {
    return app->wait_for("return document.querySelector(`.terminal-tab[data-tab-id=\"" + tab +
                             "\"]`)?.dataset.state === '" + kind + "';",
                         limit);
  }

  // The terminal's whole buffer (scrollback and screen), one text line per row, trailing blanks cut.
  std::string buffer(const std::string& tab) {
    return app
        ->execute(R"(const t = window.__ortivaneTerminals?.get(arguments[0]); if (!t) return '';
          const b = t.buffer.active, lines = [];
          for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
          return lines.join('\n');)",
                  json::array({tab}))
        .get<std::string>();
  }

  bool wait_text(const std::string& tab, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return app->wait_for(
        "const t = window.__ortivaneTerminals?.get('" + tab + "'); if (!t) return false; const b = t.buffer.active;"
        "for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(" + json(text).dump() +
            ")) return true; return false;",
        limit);
  }

  int count(const std::string& tab, const std::string& text) {
    auto all = buffer(tab);
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // The keys typed next go to the tab's terminal: it has the focus.
  void in_terminal(const std::string& tab) {
    ASSERT_EQ(focus_on(textarea(tab)), "") << "the terminal does not have the focus";
  }

  // Types on the keyboard into the tab's terminal ("\n" is the Enter key).
  void type(const std::string& tab, const std::string& text) {
    in_terminal(tab);
    ASSERT_TRUE(keyboard->type(text));
  }

  // The middle of the first element the selector finds, on the display.
  std::pair<int, int> on_screen(const std::string& selector) {
    auto at = pointer->on_screen(*app, selector);
    EXPECT_TRUE(at) << selector;
    return at.value_or(std::pair{-1, -1});
  }

  // Moves the real pointer onto the element and clicks a button (1 left, 3 right); or only moves (0).
  void click(const std::string& selector, int button) { ASSERT_TRUE(pointer->click_on(*app, selector, button)) << selector; }

  // Selects the last output line that is exactly `word` with a double click of the real pointer on it.
  void select_word(const std::string& tab, const std::string& word) {
    auto cell = app->execute(R"(const t = window.__ortivaneTerminals.get(arguments[0]); const b = t.buffer.active;
      const r = t.element.querySelector('.xterm-screen').getBoundingClientRect();
      for (let i = b.length - 1; i >= 0; i--) if (b.getLine(i).translateToString(true) === arguments[1])
        return [Math.round(r.left + r.width / t.cols * (arguments[1].length / 2)),
                Math.round(r.top + r.height / t.rows * (i - b.viewportY + 0.5))];
      return null;)",
                             json::array({tab, word}));
    ASSERT_TRUE(cell.is_array()) << buffer(tab);
    auto origin = pointer->window_origin("Ortivane");
    ASSERT_TRUE(origin);
    ASSERT_TRUE(pointer->move(origin->first + cell[0].get<int>(), origin->second + cell[1].get<int>()));
    ASSERT_TRUE(pointer->xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(app->wait_for("return window.__ortivaneTerminals.get('" + tab + "').getSelection() === " +
                              json(word).dump() + ";"));
  }

  // Opens a terminal and logs in through the password dialog.
  std::string connected_terminal() {
    auto tab = open_terminal();
    EXPECT_FALSE(tab.empty());
    answer_password(support::Sshd::password());
    EXPECT_TRUE(wait_state(tab, "connected")) << state(tab) << "\n" << buffer(tab);
    EXPECT_TRUE(wait_text(tab, "$")) << buffer(tab);
    return tab;
  }

  // Opens the context menu of a tab in the tab bar and clicks one of its items (or only points at it, to open
  // its submenu).
  void menu_item(const std::string& tab, const std::string& label, bool click) {
    app->execute("document.querySelector(`.tab[data-tab-id=\"${arguments[0]}\"]`).dispatchEvent(new MouseEvent("
                 "'contextmenu', {bubbles: true, cancelable: true, clientX: 200, clientY: 20})); return true;",
                 json::array({tab}));
    ASSERT_TRUE(app->wait_for("const i = [...document.querySelectorAll('.menu-item')].find(e => e.textContent === " +
                              json(label).dump() + "); if (!i) return false; " +
                              (click ? "i.click();" : "i.dispatchEvent(new MouseEvent('mouseenter'));") + " return true;"))
        << label << "; " << app->diagnosis();
  }

  void close_tab(const std::string& tab) {
    auto closed = app->invoke("terminal_close", {{"id", tab}});
    ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  }

  void expect_no_sessions() {
    support::eventually([&] { return server_sessions(server->port()) == 0; }, 5s);
    EXPECT_EQ(server_sessions(server->port()), 0);
  }

  std::unique_ptr<support::Sshd> server;
  std::unique_ptr<support::Relay> relay;
  std::unique_ptr<e2e::AppSession> app;
  std::unique_ptr<e2e::Keyboard> keyboard;
  std::unique_ptr<e2e::Pointer> pointer;
};

class TerminalLanguage : public TerminalView, public testing::WithParamInterface<std::string> {};

TEST_P(TerminalLanguage, PasswordDialogThenTypedCommandShowsItsOutput) {
  start(GetParam());
  auto tab = open_terminal();
  ASSERT_FALSE(tab.empty());
  // The server asks for the password: the question comes as the prompt dialog.
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input[type=password]');")) << app->diagnosis();
  keep("terminal-password-" + GetParam() + ".png", app->screenshot_png());
  answer_password(support::Sshd::password());
  ASSERT_TRUE(wait_state(tab, "connected")) << buffer(tab);
  // The status bar is off while connected.
  EXPECT_FALSE(app->execute("return !!document.querySelector('.statusbar');").get<bool>());

  type(tab, "echo sum$((40+2))\n");
  ASSERT_TRUE(wait_text(tab, "sum42")) << buffer(tab);
  keep("terminal-" + GetParam() + ".png", app->screenshot_png());

  // The shell ends: the bar shows the state and offers to connect again, and the server has no session left.
  type(tab, "exit\n");
  ASSERT_TRUE(wait_state(tab, "idle")) << state(tab);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.terminal-reconnect:not(:disabled)');"));
  keep("terminal-idle-" + GetParam() + ".png", app->screenshot_png());
  expect_no_sessions();
  // Connecting again asks nothing (the password is remembered for the run) and writes a fresh screen.
  app->execute("document.querySelector('.terminal-reconnect').click(); return true;");
  ASSERT_TRUE(wait_state(tab, "connected")) << state(tab);
  EXPECT_EQ(relay->accepted(), 2);
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.statusbar');"));
  close_tab(tab);
  expect_no_sessions();
}

INSTANTIATE_TEST_SUITE_P(Languages, TerminalLanguage, testing::Values("it", "en"));

TEST_F(TerminalView, ClosedTabLeavesNoSocketAndNoSession) {
  start();
  auto tab = connected_terminal();
  auto program = app->processes("ortivane");
  EXPECT_EQ(server_sessions(server->port()), 1);
  EXPECT_EQ(sockets_to(program, relay->port()), 1);
  // The tab bar's close button.
  app->execute("document.querySelector(`.tab[data-tab-id=\"${arguments[0]}\"] .tab-close`).click(); return true;",
               json::array({tab}));
  expect_no_sessions();
  support::eventually([&] { return sockets_to(program, relay->port()) == 0; }, 5s);
  EXPECT_EQ(sockets_to(program, relay->port()), 0);
  EXPECT_EQ(app->execute("return document.querySelectorAll('.terminal-tab').length;"), 0);
}

TEST_F(TerminalView, ShellSizeFollowsTheWindow) {
  start();
  auto tab = connected_terminal();
  auto size_of = [&] {
    return app->execute("const t = window.__ortivaneTerminals.get(arguments[0]); return [t.rows, t.cols];",
                        json::array({tab}));
  };
  for (auto [width, height] : {std::pair{1000, 700}, std::pair{760, 520}}) {
    auto before = size_of();
    app->driver("POST", "/window/rect", {{"width", width}, {"height", height}});
    ASSERT_TRUE(app->wait_for("const t = window.__ortivaneTerminals.get('" + tab + "'); return t.rows !== " +
                              std::to_string(before[0].get<int>()) + " || t.cols !== " +
                              std::to_string(before[1].get<int>()) + ";"))
        << "the widget kept " << before.dump();
    auto size = size_of();
    std::string want = "rows" + std::to_string(size[0].get<int>()) + "x" + std::to_string(size[1].get<int>());
    type(tab, "stty size | sed 's/\\(.*\\) \\(.*\\)/rows\\1x\\2/'\n");
    EXPECT_TRUE(wait_text(tab, want)) << buffer(tab);
  }
  close_tab(tab);
}

TEST_F(TerminalView, ReloadShowsTheSameScreenWithoutASecondConnection) {
  start();
  auto tab = connected_terminal();
  type(tab, "echo before$((1+1))\n");
  ASSERT_TRUE(wait_text(tab, "before2"));
  app->record_events();
  app->execute("location.reload(); return true;");
  ASSERT_TRUE(app->wait_ready());
  ASSERT_TRUE(app->wait_for("return !!window.__ortivaneTerminals?.get('" + tab + "');")) << app->diagnosis();
  // Same screen, once; still connected; and the program made no second connection.
  ASSERT_TRUE(wait_text(tab, "before2"));
  EXPECT_EQ(state(tab), "connected");
  EXPECT_EQ(count(tab, "before2"), 1) << buffer(tab);
  EXPECT_EQ(relay->accepted(), 1);
  type(tab, "echo after$((2+1))\n");
  ASSERT_TRUE(wait_text(tab, "after3")) << buffer(tab);
  EXPECT_EQ(count(tab, "before2"), 1) << buffer(tab);
  EXPECT_EQ(relay->accepted(), 1);
  close_tab(tab);
}

TEST_F(TerminalView, LostConnectionShowsTheReconnectLineAndComesBack) {
  start();
  auto tab = connected_terminal();
  relay->cut();
  ASSERT_TRUE(wait_text(tab, "tentativo 1 di 3")) << buffer(tab);
  EXPECT_TRUE(app->wait_for("return document.querySelector('.status-text')?.textContent.includes('tentativo 1 di 3');"));
  keep("terminal-reconnecting-it.png", app->screenshot_png());
  // The password typed at the start is remembered for the run: no second question.
  ASSERT_TRUE(wait_state(tab, "connected", 30s)) << state(tab) << "\n" << buffer(tab);
  EXPECT_EQ(relay->accepted(), 2);
  type(tab, "echo back$((3+4))\n");
  EXPECT_TRUE(wait_text(tab, "back7")) << buffer(tab);
  close_tab(tab);
}

// A host whose session runs in a UTF-8 locale: the switch asks the server for one, and LANG names one this
// server has.
json utf8_host() {
  return {{"utf8", true}, {"environment", json::array({{{"name", "LANG"}, {"value", "C.UTF-8"}}})}};
}

std::string hex_of(const std::string& text) {
  std::string out;
  char digits[3];
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

TEST_F(TerminalView, ItalianKeyboardTypesAccentsAtSignAndEuroIntoAUtf8Session) {
  start("it", utf8_host());
  auto tab = connected_terminal();
  // Letters of their own keys, with Shift, and with AltGr (@, #, €).
  const std::string typed = "àèéìòù@€#ç°§";
  type(tab, "printf %s '" + typed + "' | od -An -tx1 | tr -d ' \\n'; echo\n");
  ASSERT_TRUE(wait_text(tab, hex_of(typed))) << buffer(tab);
  EXPECT_TRUE(wait_text(tab, "printf %s '" + typed + "'")) << buffer(tab);
  keep("terminal-keyboard-it.png", app->screenshot_png());
  close_tab(tab);
}

TEST_F(TerminalView, CopiedTextReachesOtherProgramsAndPastesBack) {
  start();
  auto tab = connected_terminal();
  type(tab, "echo clip$((5*5))board\n");
  ASSERT_TRUE(wait_text(tab, "clip25board"));
  // A double click on the output word selects it.
  select_word(tab, "clip25board");
  // Ctrl+Shift+C copies it and clears the selection; another program reads it from the clipboard.
  in_terminal(tab);
  ASSERT_TRUE(keyboard->keys({"ctrl+shift+c"}));
  ASSERT_TRUE(app->wait_for("return !window.__ortivaneTerminals.get('" + tab + "').hasSelection();"));
  std::string copied;
  EXPECT_TRUE(support::eventually([&] {
    copied.clear();
    support::run({"xclip", "-o", "-selection", "clipboard"}, &copied, {}, keyboard->env());
    return copied == "clip25board";
  })) << copied;
  // Pasted back at the prompt with Ctrl+Shift+V, after a command word of our own.
  type(tab, "echo pasted-");
  ASSERT_TRUE(keyboard->keys({"ctrl+shift+v"}));
  ASSERT_TRUE(wait_text(tab, "echo pasted-clip25board")) << buffer(tab);
  type(tab, "\n");
  support::eventually([&] { return count(tab, "pasted-clip25board") >= 2; }, 5s);
  EXPECT_EQ(count(tab, "pasted-clip25board"), 2) << buffer(tab);
  close_tab(tab);
}

TEST_F(TerminalView, TextCopiedInAPlainXProgramPastesByEachWay) {
  start("it", utf8_host());
  auto tab = connected_terminal();
  const std::vector<std::pair<std::string, std::string>> ways{
      {"ctrl+v", "uno"}, {"ctrl+shift+v", "due"}, {"right click", "tre"}};
  for (const auto& [way, word] : ways) {
    // xclip offers the text as UTF8_STRING only, as xterm and other X programs do.
    const std::string text = "copiato-" + word + "-àè€";
    auto owner = e2e::ClipboardOwner::start(*app, text);
    ASSERT_TRUE(owner) << way;
    type(tab, "echo ");
    if (way == "right click")
      click(terminal_box(tab), 3);
    else
      ASSERT_TRUE(keyboard->keys({way}));
    ASSERT_TRUE(wait_text(tab, "echo " + text)) << way << "\n" << buffer(tab);
    type(tab, "\n");
    support::eventually([&] { return count(tab, text) >= 2; }, 5s);
    EXPECT_EQ(count(tab, text), 2) << way << "\n" << buffer(tab);
  }
  keep("terminal-paste-it.png", app->screenshot_png());
  close_tab(tab);
}

TEST_F(TerminalView, ClipboardReadTakesTheSelectionItIsAskedForAndRefusesAnyOther) {
  start();
  auto clip = e2e::ClipboardOwner::start(*app, "clip-text");
  auto prim = e2e::ClipboardOwner::start(*app, "prim-text", {.selection = "primary"});
  ASSERT_TRUE(clip && prim);
  const std::vector<std::pair<json, json>> reads{
      {json::object(), {{"ok", "clip-text"}}},
      {{{"selection", nullptr}}, {{"ok", "clip-text"}}},
      {{{"selection", "clipboard"}}, {{"ok", "clip-text"}}},
      {{{"selection", "primary"}}, {{"ok", "prim-text"}}},
      {{{"selection", "PRIMARY"}}, {{"err", "\"selection\" must be \"clipboard\" or \"primary\""}}},
      {{{"selection", "secondary"}}, {{"err", "\"selection\" must be \"clipboard\" or \"primary\""}}},
      {{{"selection", 1}}, {{"err", "\"selection\" must be \"clipboard\" or \"primary\""}}},
      {json::array(), {{"err", "the clipboard's arguments must be an object"}}},
  };
  for (const auto& [args, answer] : reads) EXPECT_EQ(app->plugin("clipboard", "read_text", args), answer) << args;
}

TEST_P(TerminalLanguage, MiddleClickPastesThePrimarySelectionOnceAndCtrlShiftVTheClipboard) {
  start(GetParam());
  auto tab = connected_terminal();
  auto program = app->processes("ortivane");
  // Both selections owned by another program, as after selecting a text in one window and copying another.
  auto clip = e2e::ClipboardOwner::start(*app, "echo clip$((5*6))");
  auto prim = e2e::ClipboardOwner::start(*app, "echo prim$((3*4))", {.selection = "primary"});
  ASSERT_TRUE(clip && prim);
  const std::string box = terminal_box(tab);
  // A second paste (the web view's own, or the clipboard's) would stand on the same line or before the line
  // typed after it: each paste is run, then a line of our own, and only then counted.
  const std::vector<std::tuple<std::string, std::string, std::string>> ways{
      {"middle click", "echo prim$((3*4))", "prim12"}, {"ctrl+shift+v", "echo clip$((5*6))", "clip30"}};
  int done = 0;
  for (const auto& [way, text, output] : ways) {
    in_terminal(tab);
    if (way == "middle click")
      click(box, 2);
    else
      ASSERT_TRUE(keyboard->keys({way}));
    ASSERT_TRUE(wait_text(tab, "$ " + text)) << way << "\n" << buffer(tab);
    type(tab, "\n");
    ASSERT_TRUE(wait_text(tab, output)) << way << "\n" << buffer(tab);
    const std::string marker = "after" + std::to_string(++done);
    type(tab, "echo " + marker + "$((0))\n");
    ASSERT_TRUE(wait_text(tab, marker + "0")) << way << "\n" << buffer(tab);
    EXPECT_EQ(count(tab, text), 1) << way << "\n" << buffer(tab);
    EXPECT_EQ(count(tab, output), 1) << way << "\n" << buffer(tab);
  }
  // The middle click never typed the clipboard, nor Ctrl+Shift+V the primary selection.
  EXPECT_EQ(count(tab, "prim"), 2) << buffer(tab);
  EXPECT_EQ(count(tab, "clip"), 2) << buffer(tab);
  keep("terminal-middle-click-" + GetParam() + ".png", app->screenshot_png());
  close_tab(tab);
  expect_no_sessions();
  support::eventually([&] { return sockets_to(program, relay->port()) == 0; }, 5s);
  EXPECT_EQ(sockets_to(program, relay->port()), 0);
}

TEST_F(TerminalView, MiddleClickPastesTheTextSelectedInTheTerminalItself) {
  start();
  auto tab = connected_terminal();
  // Another program's text, which the selection in the terminal replaces.
  auto prim = e2e::ClipboardOwner::start(*app, "echo stale", {.selection = "primary"});
  ASSERT_TRUE(prim);
  type(tab, "echo sel$((6*7))ected\n");
  ASSERT_TRUE(wait_text(tab, "sel42ected"));
  select_word(tab, "sel42ected");
  std::string primary;
  EXPECT_TRUE(support::eventually([&] {
    primary.clear();
    support::run({"xclip", "-o", "-selection", "primary"}, &primary, {}, keyboard->env());
    return primary == "sel42ected";
  })) << primary;
  type(tab, "echo pasted-");
  click(terminal_box(tab), 2);
  ASSERT_TRUE(wait_text(tab, "$ echo pasted-sel42ected")) << buffer(tab);
  type(tab, "\necho after$((0))\n");
  ASSERT_TRUE(wait_text(tab, "after0")) << buffer(tab);
  // Typed once at the prompt, shown once by echo.
  EXPECT_EQ(count(tab, "pasted-sel42ected"), 2) << buffer(tab);
  EXPECT_EQ(count(tab, "stale"), 0) << buffer(tab);
  close_tab(tab);
}

TEST_F(TerminalView, MiddleClickGoesToAProgramThatAskedForTheMouse) {
  start();
  auto tab = connected_terminal();
  auto prim = e2e::ClipboardOwner::start(*app, "echo prim$((3*4))", {.selection = "primary"});
  ASSERT_TRUE(prim);
  // A program asks for button reports (in the SGR form) and reads the middle button's press and release, then
  // shows them, control characters as ^[. A paste would come in among them.
  type(tab, "bash --norc\n");
  ASSERT_TRUE(wait_text(tab, "bash-")) << buffer(tab);
  type(tab, "printf '\\033[?1000h\\033[?1006h'; IFS= read -rs -d m a; printf '\\033[?1006l\\033[?1000l'; "
            "printf 'got%s[%s]\\n' $((2*4)) \"$a\" | cat -v\n");
  ASSERT_TRUE(app->wait_for("return window.__ortivaneTerminals.get('" + tab + "').modes.mouseTrackingMode === 'vt200';"))
      << buffer(tab);
  click(terminal_box(tab), 2);
  ASSERT_TRUE(wait_text(tab, "got8[")) << buffer(tab);
  EXPECT_EQ(count(tab, "got8[^[[<1;"), 1) << buffer(tab);
  EXPECT_EQ(count(tab, "M^[[<1;"), 1) << buffer(tab);
  type(tab, "echo after$((0))\n");
  ASSERT_TRUE(wait_text(tab, "after0")) << buffer(tab);
  EXPECT_EQ(count(tab, "prim"), 0) << buffer(tab);
  close_tab(tab);
}

// An owner that never answers (stopped): the paste gives up after a bound, the terminal takes the keys that
// follow, and once the owner is thawed and answers, nothing is pasted late.
TEST_F(TerminalView, ClipboardOwnerThatNeverAnswersHoldsNothingUp) {
  start();
  auto tab = connected_terminal();
  const std::string box = terminal_box(tab);
  int round = 0;
  for (const std::string selection : {"clipboard", "primary"}) {
    ++round;
    const std::string text = "frozen" + selection;
    auto owner = e2e::ClipboardOwner::start(*app, text, {.selection = selection});
    ASSERT_TRUE(owner) << selection;
    ASSERT_EQ(kill(owner->pid(), SIGSTOP), 0);
    in_terminal(tab);
    if (selection == "clipboard")
      ASSERT_TRUE(keyboard->keys({"ctrl+v"}));
    else
      click(box, 2);
    const std::string alive = "alive" + std::to_string(round);
    type(tab, "echo " + alive + "$((6*7))\n");
    EXPECT_TRUE(wait_text(tab, alive + "42")) << selection << "\n" << buffer(tab);
    // A read of that selection is answered, with no text, within the page's script limit (20 s) and well before
    // GTK gives up on the owner (half a minute).
    EXPECT_EQ(app->plugin("clipboard", "read_text", {{"selection", selection}}), json({{"ok", ""}})) << selection;
    ASSERT_EQ(kill(owner->pid(), SIGCONT), 0);
    // The thawed owner answers the requests it held, in order: once it answers another program, it has answered
    // the program's held reads too. A late paste of them would stand before the line typed now.
    std::string read;
    EXPECT_TRUE(support::eventually([&] {
      read.clear();
      support::run({"xclip", "-o", "-selection", selection, "-t", "UTF8_STRING"}, &read, {}, keyboard->env());
      return read == text;
    })) << selection << ": " << read;
    const std::string thawed = "thawed" + std::to_string(round);
    type(tab, "echo " + thawed + "$((7*8))\n");
    ASSERT_TRUE(wait_text(tab, thawed + "56")) << selection << "\n" << buffer(tab);
    EXPECT_EQ(count(tab, text), 0) << selection << "\n" << buffer(tab);
  }
  close_tab(tab);
}

TEST_F(TerminalView, ReplayedScreenDoesNotAnswerItsQueriesAgain) {
  start();
  auto tab = connected_terminal();
  // A program asks for the device attributes and the cursor position and reads the answers, which the page
  // showing the tab gives; then it waits for a line and shows what it read, control characters as ^[. (The
  // account's shell is sh, whose read has no -d.)
  type(tab, "bash --norc\n");
  ASSERT_TRUE(wait_text(tab, "bash-")) << buffer(tab);
  type(tab, "printf '\\033[c\\033[6n'; IFS= read -rs -d c a; IFS= read -rs -d R b; echo asked$((6*7)); "
            "IFS= read -r line; printf 'got%s[%s]\\n' $((3*3)) \"$line\" | cat -v\n");
  ASSERT_TRUE(wait_text(tab, "asked42")) << buffer(tab);
  // The reloaded page writes the screen again, queries included; answered again, they would reach the program
  // before the line typed next.
  app->execute("location.reload(); return true;");
  ASSERT_TRUE(app->wait_ready());
  ASSERT_TRUE(wait_text(tab, "asked42")) << app->diagnosis();
  type(tab, "fin\n");
  ASSERT_TRUE(wait_text(tab, "got9[")) << buffer(tab);
  EXPECT_EQ(count(tab, "got9[fin]"), 1) << buffer(tab);
  EXPECT_EQ(count(tab, "^["), 0) << buffer(tab);
  EXPECT_EQ(relay->accepted(), 1);
  close_tab(tab);
}

TEST_F(TerminalView, ReloadOfTheMainWindowKeepsTheQuickConnectTabsOfEveryWindow) {
  start();
  // Quick connect from the search field of the home: a host that is not saved.
  click("#host-search", 1);
  ASSERT_EQ(focus_on("#host-search"), "");
  ASSERT_TRUE(keyboard->type(support::Sshd::user() + "@127.0.0.1:" + std::to_string(relay->port()) + "\n"));
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.terminal-tab').length === 1;")) << app->diagnosis();
  auto first = tab_ids().front();
  answer_password(support::Sshd::password());
  ASSERT_TRUE(wait_state(first, "connected")) << buffer(first);
  // Its tab is named after the address: a host of its own, not the saved "web".
  EXPECT_EQ(app->execute("return document.querySelector(`.tab[data-tab-id=\"${arguments[0]}\"] .tab-title`)"
                         ".textContent;",
                         json::array({first})),
            "127.0.0.1");
  // A second terminal on that host, moved into a window of its own.
  menu_item(first, "Nuovo terminale per questo host", true);
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.terminal-tab').length === 2;"));
  auto second = new_tab({first});
  ASSERT_TRUE(wait_state(second, "connected")) << state(second);
  auto main_window = app->window_handle();
  menu_item(second, "Sposta in nuova finestra", true);
  auto other = app->other_window(main_window);
  ASSERT_FALSE(other.empty());
  app->switch_to_window(other);
  ASSERT_TRUE(app->wait_ready());
  ASSERT_TRUE(wait_state(second, "connected")) << app->diagnosis();
  EXPECT_EQ(server_sessions(server->port()), 2);

  app->switch_to_window(main_window);
  app->execute("location.reload(); return true;");
  ASSERT_TRUE(app->wait_ready());
  // Both tabs and their sessions are there: each session still takes commands.
  for (const auto& [window, tab, word] : {std::tuple{main_window, first, "uno"}, std::tuple{other, second, "due"}}) {
    app->switch_to_window(window);
    ASSERT_TRUE(wait_state(tab, "connected")) << word << ": " << app->diagnosis();
    auto wrote = app->invoke("terminal_write", {{"id", tab}, {"data", std::string("echo ") + word + "$((1+1))\n"}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    EXPECT_TRUE(wait_text(tab, std::string(word) + "2")) << buffer(tab);
  }
  EXPECT_EQ(app->execute("return document.querySelectorAll('.terminal-tab').length;"), 1);
  EXPECT_EQ(server_sessions(server->port()), 2);
  EXPECT_EQ(relay->accepted(), 2);
  keep("terminal-quick-connect-reloaded-it.png", app->screenshot_png());
  close_tab(first);
  close_tab(second);
  expect_no_sessions();
}

TEST_P(TerminalLanguage, RightClickOnTextShowsNoWebViewMenuAndOnAFieldOnlyItsEditing) {
  start(GetParam());
  auto tab = connected_terminal();
  type(tab, "exit\n");
  ASSERT_TRUE(wait_state(tab, "idle")) << state(tab);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.status-text');"));
  // Text meant to be selected: the page leaves the menu to the web view, whose navigation and page tools have no
  // place here (its Reload reloaded the page).
  click(".status-text", 3);
  // The hosts tab, then a right click on its search field: the field's menu is the one pop-up that shows (one
  // still open over the status text would take the click on the tab and stay).
  click(".tabbar .tab:first-child", 1);
  ASSERT_TRUE(
      app->wait_for("const f = document.querySelector('#host-search'); return !!f && f.offsetParent !== null;"));
  auto [x, y] = on_screen("#host-search");
  click("#host-search", 3);
  std::vector<std::array<int, 4>> shown;
  ASSERT_TRUE(support::eventually([&] { return !(shown = e2e::popups(keyboard->env())).empty(); }, 10s));
  EXPECT_TRUE(e2e::keep_screen(keyboard->env(), "terminal-field-menu-" + GetParam() + ".png"));
  std::string listed;
  for (const auto& p : shown)
    listed += std::to_string(p[0]) + "," + std::to_string(p[1]) + " " + std::to_string(p[2]) + "x" +
              std::to_string(p[3]) + "; ";
  ASSERT_EQ(shown.size(), 1u) << listed << " pointer at " << x << "," << y;
  EXPECT_LE(std::abs(shown[0][0] - x), 30) << listed;
  EXPECT_LE(std::abs(shown[0][1] - y), 30) << listed;
  ASSERT_TRUE(keyboard->keys({"Escape"}));
  EXPECT_TRUE(support::eventually([&] { return e2e::popups(keyboard->env()).empty(); }, 10s));
  close_tab(tab);
}

TEST_F(TerminalView, TypingReachesTheTerminalAgainAfterASnippetRunFromTheTabMenu) {
  start();
  auto tab = connected_terminal();
  json snippet = {{"version", 1},
                  {"id", "6A1D3B2C-0E9F-4A8B-C7D6-E5F4A3B2C1D0"},
                  {"label", "Conto"},
                  {"package", "Prove"},
                  {"script", "echo snip$((2*4))"}};
  auto saved = app->invoke("snippets_save", {{"snippet", snippet}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The tab's menu with the real pointer: a right click on the tab, onto "Esegui snippet", a click on the snippet.
  auto mark = [&](const std::string& label, const std::string& name) {
    return app->wait_for("const i = [...document.querySelectorAll('.menu-item')].find(e => e.textContent === " +
                         json(label).dump() + "); if (!i) return false; i.dataset.e2e = " + json(name).dump() +
                         "; return true;");
  };
  click(".tab[data-tab-id=\"" + tab + "\"]", 3);
  ASSERT_TRUE(mark("Esegui snippet", "run")) << app->diagnosis();
  click("[data-e2e=run]", 0);
  ASSERT_TRUE(mark("Conto", "snippet")) << app->diagnosis();
  click("[data-e2e=snippet]", 1);
  ASSERT_TRUE(wait_text(tab, "snip8")) << buffer(tab);
  type(tab, "echo after$((5+5))\n");
  EXPECT_TRUE(wait_text(tab, "after10")) << buffer(tab);
  close_tab(tab);
}

class SnippetLanguage : public TerminalView, public testing::WithParamInterface<std::string> {};

TEST_P(SnippetLanguage, SnippetRunsInTwoTerminalsAtOnce) {
  start(GetParam());
  auto first = connected_terminal();
  // A second terminal on the same host from the tab's menu; the password is remembered now.
  menu_item(first, GetParam() == "it" ? "Nuovo terminale per questo host" : "New terminal for this host", true);
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.terminal-tab').length === 2;"));
  std::string second;
  for (const auto& id : tab_ids())
    if (id != first) second = id;
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_state(second, "connected")) << state(second);

  json snippet = {{"version", 1},
                  {"id", "5F0C2A1B-9D8E-4F7A-B6C5-D4E3F2A1B0C9"},
                  {"label", "Saluto"},
                  {"package", "Prove"},
                  {"script", "echo one$((2*3))\necho two$((3*3))"}};
  auto saved = app->invoke("snippets_save", {{"snippet", snippet}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  // The snippets view of the home screen.
  app->execute("document.querySelector('.tab')?.click(); return true;");
  ASSERT_TRUE(app->wait_for(
      "const b = [...document.querySelectorAll('.sidebar-item')].find(e => e.textContent.trim() === 'Snippets');"
      "if (!b) return false; b.click(); return !!document.querySelector('#snippets-view .snippet-row');"))
      << app->diagnosis();
  keep("snippets-" + GetParam() + ".png", app->screenshot_png());
  app->execute("document.querySelector('.snippet-run').click(); return true;");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('#run-terminals input').length === 2;"));
  app->execute("document.querySelectorAll('#run-terminals input').forEach(e => e.click()); return true;");
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#run-go').disabled;"));
  keep("snippets-run-" + GetParam() + ".png", app->screenshot_png());
  app->execute("document.querySelector('#run-go').click(); return true;");

  for (const auto& tab : {first, second}) {
    EXPECT_TRUE(wait_text(tab, "one6")) << buffer(tab);
    EXPECT_TRUE(wait_text(tab, "two9")) << buffer(tab);
  }

  // The tab's menu types it into that terminal alone.
  menu_item(second, GetParam() == "it" ? "Esegui snippet" : "Run snippet", false);
  ASSERT_TRUE(app->wait_for("const i = [...document.querySelectorAll('.menu-item')].find(e => e.textContent === "
                            "'Saluto'); if (!i) return false; i.click(); return true;"));
  ASSERT_TRUE(app->wait_for("return window.__ortivaneTerminals.get('" + second + "').buffer.active.length > 0;"));
  support::eventually([&] { return count(second, "one6") >= 2; }, 5s);
  EXPECT_EQ(count(second, "one6"), 2) << buffer(second);
  EXPECT_TRUE(wait_text(first, "two9"));
  EXPECT_EQ(count(first, "one6"), 1) << buffer(first);
  close_tab(first);
  close_tab(second);
  expect_no_sessions();
}

INSTANTIATE_TEST_SUITE_P(Languages, SnippetLanguage, testing::Values("it", "en"));

}  // namespace

