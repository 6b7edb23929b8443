// Terminal tabs and snippets in the real program against a real sshd: typing and output, resizing, a reload
// that re-attaches, a lost connection that comes back, the password asked through the dialog, a snippet typed
// into two terminals, copy and paste. The server is reached through a relay that counts and cuts connections.
// Screenshots (Italian and English) go to the e2e artifacts as terminal-*.png and snippets-*.png.
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/desktop_session.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* host_id = "7E0A1C52-3B4D-4F60-8A9B-0C1D2E3F4A5B";

struct TcpLine {
  unsigned local_port, remote_port, state;
  std::string inode;
};

// The kernel's table of IPv4 TCP sockets.
std::vector<TcpLine> tcp_table() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::vector<TcpLine> lines;
  auto port_of = [](const std::string& address) {
    return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    lines.push_back({port_of(local), port_of(remote), static_cast<unsigned>(std::stoul(state, nullptr, 16)), inode});
  }
  return lines;
}

// The server's sessions: its established connections.
int established(std::uint16_t server_port) {
  int count = 0;
  for (const auto& l : tcp_table())
    if (l.state == 1 && l.local_port == server_port) ++count;
  return count;
}

// Sockets that the processes hold to `port` (any state), found by their descriptors.
int sockets_to(const std::vector<int>& pids, std::uint16_t port) {
  std::set<std::string> inodes;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  int count = 0;
  for (const auto& l : tcp_table())
    if (l.remote_port == port && inodes.contains(l.inode)) ++count;
  return count;
}

void keep(const std::string& name, const std::string& png) {
  std::filesystem::create_directories(e2e::artifact_dir());
  std::ofstream(e2e::artifact_dir() / name, std::ios::binary) << png;
}

class TerminalView : public testing::Test {
 protected:
  void SetUp() override {
    auto missing = e2e::missing_parts();
    if (!missing.empty()) GTEST_SKIP() << missing;
    server = support::Sshd::start();
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
    relay = support::Relay::start(server->port());
    ASSERT_TRUE(relay);
  }

  void TearDown() override {
    app.reset();
    // Whatever the test left open, the program has ended by now: no session may stay on the server.
    if (server) {
      for (int i = 0; i < 250 && established(server->port()) > 0; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(established(server->port()), 0);
    }
  }

  void start(const std::string& language = "it") {
    app = e2e::start_ready({.language = language});
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->execute("return navigator.webdriver === true;").get<bool>());
    json host = {{"id", host_id},
                 {"name", "web"},
                 {"host", "127.0.0.1"},
                 {"port", relay->port()},
                 {"username", support::Sshd::user()},
                 {"auth", "password"}};
    json archive = {{"version", 1},       {"archiveID", "E2E"},          {"connections", json::array({host})},
                    {"folders", json::array()}, {"folderDates", json::object()}, {"deleted", json::array()}};
    auto saved = app->invoke("store_save", {{"archive", archive}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(app->wait_for(std::string("return !!document.querySelector('[data-host-id=\"") + host_id + "\"]');"))
        << app->diagnosis();
  }

  // Opens a terminal on the host as the home screen does (a double click on its card); the new tab's id.
  std::string open_terminal() {
    auto before = tab_ids();
    app->execute(std::string("document.querySelector('[data-host-id=\"") + host_id +
                 "\"]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
    EXPECT_TRUE(app->wait_for("return document.querySelectorAll('.terminal-tab').length > " +
                              std::to_string(before.size()) + ";"));
    for (const auto& id : tab_ids())
      if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    return {};
  }

  std::vector<std::string> tab_ids() {
    return app->execute("return [...document.querySelectorAll('.terminal-tab')].map(e => e.dataset.tabId);")
        .get<std::vector<std::string>>();
  }

  // Types into the password dialog and sends it, as a user does.
  void answer_password(const std::string& password) {
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input[type=password]');")) << app->diagnosis();
    auto field = find(".modal input[type=password]");
    app->driver("POST", "/element/" + field + "/value", {{"text", password + "\xee\x80\x87"}});  // and Enter
    ASSERT_TRUE(app->wait_for("return !document.querySelector('.modal');"))
        << app->execute("const i = document.querySelector('.modal input[type=password]'); const a = document.activeElement;"
                        "return JSON.stringify({value: i ? i.value : null, active: a ? a.tagName + '.' + a.className : null,"
                        "modals: document.querySelectorAll('.modal').length});").dump();
  }

  std::string find(const std::string& selector) {
    auto found = app->driver("POST", "/element", {{"using", "css selector"}, {"value", selector}});
    return found.begin().value().get<std::string>();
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

  // Real key presses into the tab's terminal (the widget's input element), as the keyboard gives them.
  void type(const std::string& tab, const std::string& text) {
    auto input = find(".terminal-tab[data-tab-id=\"" + tab + "\"] textarea.xterm-helper-textarea");
    app->driver("POST", "/element/" + input + "/value", {{"text", text}});
  }

  // A key chord through the actions interface, e.g. {Ctrl, Shift, "c"}.
  void chord(const std::vector<std::string>& keys) {
    json actions = json::array();
    for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) actions.push_back({{"type", "keyUp"}, {"value", *k}});
    app->driver("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
    app->driver("DELETE", "/actions", nullptr);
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
    for (int i = 0; i < 250 && established(server->port()) > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(established(server->port()), 0);
  }

  static constexpr const char* Enter = "\xee\x80\x87";
  static constexpr const char* Ctrl = "\xee\x80\x89";
  static constexpr const char* Shift = "\xee\x80\x88";

  std::unique_ptr<support::Sshd> server;
  std::unique_ptr<support::Relay> relay;
  std::unique_ptr<e2e::AppSession> app;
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

  type(tab, std::string("echo sum$((40+2))") + Enter);
  ASSERT_TRUE(wait_text(tab, "sum42")) << buffer(tab);
  keep("terminal-" + GetParam() + ".png", app->screenshot_png());

  // The shell ends: the bar shows the state and offers to connect again, and the server has no session left.
  type(tab, std::string("exit") + Enter);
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
  EXPECT_EQ(established(server->port()), 1);
  EXPECT_EQ(sockets_to(program, relay->port()), 1);
  // The tab bar's close button.
  app->execute("document.querySelector(`.tab[data-tab-id=\"${arguments[0]}\"] .tab-close`).click(); return true;",
               json::array({tab}));
  expect_no_sessions();
  for (int i = 0; i < 250 && sockets_to(program, relay->port()) > 0; ++i) std::this_thread::sleep_for(20ms);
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
    type(tab, std::string("stty size | sed 's/\\(.*\\) \\(.*\\)/rows\\1x\\2/'") + Enter);
    EXPECT_TRUE(wait_text(tab, want)) << buffer(tab);
  }
  close_tab(tab);
}

TEST_F(TerminalView, ReloadShowsTheSameScreenWithoutASecondConnection) {
  start();
  auto tab = connected_terminal();
  type(tab, std::string("echo before$((1+1))") + Enter);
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
  type(tab, std::string("echo after$((2+1))") + Enter);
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
  type(tab, std::string("echo back$((3+4))") + Enter);
  EXPECT_TRUE(wait_text(tab, "back7")) << buffer(tab);
  close_tab(tab);
}

TEST_F(TerminalView, CopyAndPasteGoThroughTheClipboard) {
  start();
  auto tab = connected_terminal();
  type(tab, std::string("echo clip$((5*5))board") + Enter);
  ASSERT_TRUE(wait_text(tab, "clip25board"));
  // Select the output line's word and copy it with Ctrl+Shift+C; nothing is typed into the shell.
  app->execute(R"(const t = window.__ortivaneTerminals.get(arguments[0]); const b = t.buffer.active;
    for (let i = b.length - 1; i >= 0; i--) { const s = b.getLine(i).translateToString(true);
      if (s === 'clip25board') { t.select(0, i, s.length); return true; } } return false;)",
               json::array({tab}));
  chord({Ctrl, Shift, "c"});
  EXPECT_FALSE(app->execute("return window.__ortivaneTerminals.get(arguments[0]).hasSelection();",
                            json::array({tab})).get<bool>());
  // Paste it back at the prompt with Ctrl+Shift+V, after a command word of our own.
  type(tab, "echo pasted-");
  chord({Ctrl, Shift, "v"});
  ASSERT_TRUE(wait_text(tab, "echo pasted-clip25board")) << buffer(tab);
  type(tab, Enter);
  for (int i = 0; i < 250 && count(tab, "pasted-clip25board") < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(tab, "pasted-clip25board"), 2) << buffer(tab);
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
  for (int i = 0; i < 250 && count(second, "one6") < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(second, "one6"), 2) << buffer(second);
  EXPECT_TRUE(wait_text(first, "two9"));
  EXPECT_EQ(count(first, "one6"), 1) << buffer(first);
  close_tab(first);
  close_tab(second);
  expect_no_sessions();
}

INSTANTIATE_TEST_SUITE_P(Languages, SnippetLanguage, testing::Values("it", "en"));

}  // namespace
