// A modal dialog holds the keyboard, in the real program, in Italian and in English, driven by real X key events on
// the language's keyboard layout and the real pointer: the rule editor opened over a saved rule takes Tab and Enter
// itself and the rule behind never starts; Tab and Shift+Tab stay in the settings; a question under the settings and
// the terminal under the question get the keyboard back in turn as each closes; and every dialog gives the focus
// back to what opened it. Screens are kept as modal-<screen>-<language>.png in the build folder.
#include <gtest/gtest.h>

#include "tests/e2e/fixture.hpp"
#include "tests/e2e/server_sessions.hpp"
#include "tests/e2e/x_input.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::eventually;

// Whether a socket on this machine listens on `port`.
bool listening(std::uint16_t port) {
  for (const auto& socket : e2e::tcp_sockets())
    if (socket.state == "0A" && socket.local_port == port) return true;
  return false;
}

class ModalFocus : public e2e::SavedHostTest {
 protected:
  ModalFocus() : SavedHostTest("modal") {}
  void SetUp() override {
    if (auto why = e2e::x_input_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    SavedHostTest::SetUp();
  }

  // The program on its home, with the language's keyboard layout and the keyboard's focus on its window.
  void start_with_input() {
    ASSERT_NO_FATAL_FAILURE(start());
    keyboard = std::make_unique<e2e::Keyboard>(*app);
    auto layout = keyboard->set_layout(language() == "it" ? "it" : "us");
    ASSERT_TRUE(layout.empty()) << layout;
    pointer = std::make_unique<e2e::Pointer>(*app);
    ASSERT_TRUE(keyboard->focus());
  }

  // What has the page's focus: its id, else its tag and text ("nothing" for the page itself).
  std::string focused() {
    return app
        ->execute("const e = document.activeElement; if (!e || e === document.body) return 'nothing';"
                  "return e.id || e.tagName.toLowerCase() + ':' + (e.tagName === 'INPUT' ? e.type : e.textContent.trim());")
        .get<std::string>();
  }

  // Presses `key` `times` times and gives, for each press, where the focus went: the same text as focused(), with
  // "outside: " before it when that is not in the topmost dialog and " (no ring)" after it when it does not show
  // the focus ring. Read at each key's release, once the press has moved the focus.
  std::vector<std::string> walk(const std::string& key, int times) {
    app->execute(R"(
      const listening = !!window.__focusWalk;
      window.__focusWalk = [];
      if (!listening) window.addEventListener('keyup', (event) => {
        if (event.key !== 'Tab') return;
        const e = document.activeElement;
        const boxes = document.querySelectorAll('.modal');
        const top = boxes[boxes.length - 1];
        const name = !e || e === document.body ? 'nothing'
          : e.id || e.tagName.toLowerCase() + ':' + (e.tagName === 'INPUT' ? e.type : e.textContent.trim());
        const ring = e && e !== document.body && e.matches(':focus-visible') ? '' : ' (no ring)';
        window.__focusWalk.push((top && top.contains(e) ? '' : 'outside: ') + name + ring);
      }, true);
      return true;)");
    EXPECT_TRUE(keyboard->keys(std::vector<std::string>(times, key)));
    EXPECT_TRUE(app->wait_for("return window.__focusWalk.length >= " + std::to_string(times) + ";", 10s))
        << app->execute("return window.__focusWalk;").dump();
    return app->execute("return window.__focusWalk;").get<std::vector<std::string>>();
  }

  // The stops of a walk that left the topmost dialog or showed no focus ring.
  static std::vector<std::string> astray(const std::vector<std::string>& walked) {
    std::vector<std::string> out;
    for (const auto& stop : walked)
      if (stop.starts_with("outside") || stop.ends_with("(no ring)")) out.push_back(stop);
    return out;
  }

  std::unique_ptr<e2e::Keyboard> keyboard;
  std::unique_ptr<e2e::Pointer> pointer;
};

TEST_P(ModalFocus, TheRuleEditorTakesTabAndEnterAndTheRuleBehindNeverStarts) {
  ASSERT_NO_FATAL_FAILURE(start_with_input());
  // One saved rule, not started, on a host of the real server: "Avvia" stands right after "Nuova regola".
  const std::string rule_id = "F1000000-0000-4000-8000-00000000000A";
  const std::uint16_t port = support::free_port();
  json host = support::saved_host({.id = host_id, .name = "web", .port = server->port(), .username = support::Sshd::user()});
  host["forwards"] = json::array({{{"id", rule_id}, {"name", "web"}, {"kind", "local"}, {"localPort", port},
                                   {"remoteHost", "127.0.0.1"}, {"remotePort", server->port()}}});
  auto saved = app->invoke("store_save", {{"archive", support::host_archive(json::array({host}))}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(pointer->click_on(*app, "#section-forwarding"));
  const std::string rule = "[data-rule-id=\"" + rule_id + "\"]";
  ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + json(rule).dump() + ");")) << app->diagnosis();

  ASSERT_TRUE(pointer->click_on(*app, "#new-rule"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#rule-editor');", 10s)) << app->diagnosis();
  // It opens on its first field.
  EXPECT_TRUE(app->wait_for("return document.activeElement?.id === 'rule-host';", 10s)) << focused();
  keep("rule-editor");

  // Tab goes on to the editor's next field, not to the rule's buttons behind it.
  auto walked = walk("Tab", 1);
  EXPECT_EQ(walked, std::vector<std::string>{"rule-name"});
  // Enter saves the editor's new rule, and the editor closes.
  ASSERT_TRUE(keyboard->keys({"Return"}));
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.modal') && "
                            "document.querySelectorAll('[data-rule-id]').length === 2;",
                            10s))
      << app->diagnosis();
  // The rule behind never started: the program holds no state for it, and its port does not listen.
  auto states = app->invoke("forward_list");
  ASSERT_TRUE(states.contains("ok")) << states.dump();
  for (const auto& item : states["ok"]) EXPECT_NE(item.value("id", ""), rule_id) << states.dump();
  EXPECT_EQ(app->execute("return document.querySelector(arguments[0]).dataset.state;", json::array({rule})), "stopped");
  EXPECT_FALSE(listening(port));
  // The focus is back on the button that opened the editor.
  EXPECT_EQ(focused(), "new-rule");
  EXPECT_EQ(e2e::server_sessions(server->port()), 0);
}

TEST_P(ModalFocus, TabAndShiftTabStayInTheSettingsAndClosingGivesTheFocusBack) {
  ASSERT_NO_FATAL_FAILURE(start_with_input());
  ASSERT_TRUE(pointer->click_on(*app, "#open-settings"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#settings-content');", 10s)) << app->diagnosis();
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'settings-done';", 10s)) << focused();

  auto forward = walk("Tab", 20);
  EXPECT_EQ(astray(forward), std::vector<std::string>{}) << testing::PrintToString(forward);
  // Around and around: from "Fine" to the first control and on, back to "Fine".
  EXPECT_NE(forward.front(), "settings-done") << testing::PrintToString(forward);
  EXPECT_GE(std::count(forward.begin(), forward.end(), "settings-done"), 2) << testing::PrintToString(forward);
  keep("settings-after-tabs");

  auto backward = walk("shift+Tab", 20);
  EXPECT_EQ(astray(backward), std::vector<std::string>{}) << testing::PrintToString(backward);
  EXPECT_GE(std::count(backward.begin(), backward.end(), "settings-done"), 2) << testing::PrintToString(backward);

  // Escape closes the settings, and the focus is back on the sidebar entry that opened them.
  ASSERT_TRUE(keyboard->keys({"Escape"}));
  ASSERT_TRUE(app->wait_for("return !document.querySelector('.modal');", 10s)) << app->diagnosis();
  EXPECT_EQ(focused(), "open-settings");
}

TEST_P(ModalFocus, AQuestionUnderTheSettingsAndTheTerminalUnderItGetTheKeysBackInTurn) {
  ASSERT_NO_FATAL_FAILURE(start_with_input());
  // A terminal on the host: the server's password question holds the keyboard.
  ASSERT_NO_FATAL_FAILURE(open_terminal());
  const std::string password_field = ".modal input[type=password]";
  ASSERT_TRUE(app->wait_for("return document.activeElement === document.querySelector(" + json(password_field).dump() + ");",
                            10s))
      << focused();

  // The settings over the question, by their shortcut: Tab walks the settings only, never the question under them.
  ASSERT_TRUE(keyboard->keys({"ctrl+comma"}));
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'settings-done';", 10s)) << focused();
  auto walked = walk("Tab", 12);
  EXPECT_EQ(astray(walked), std::vector<std::string>{}) << testing::PrintToString(walked);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "input:password"), 0) << testing::PrintToString(walked);

  // Escape: the settings go, and the keys go to the question again, typed as they are.
  ASSERT_TRUE(keyboard->keys({"Escape"}));
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.modal').length === 1;", 10s)) << app->diagnosis();
  EXPECT_EQ(focused(), "input:password");
  ASSERT_TRUE(keyboard->type(support::Sshd::password() + "\n"));
  auto tab = app->execute("return document.querySelector('.terminal-tab').dataset.tabId;").get<std::string>();
  ASSERT_TRUE(app->wait_for("return document.querySelector('.terminal-tab')?.dataset.state === 'connected';", 30s))
      << server->log();

  // The question gone, the terminal has the keyboard: what is typed reaches the shell.
  ASSERT_TRUE(app->wait_for("return !document.querySelector('.modal') && "
                            "document.activeElement?.classList.contains('xterm-helper-textarea');",
                            10s))
      << focused();
  ASSERT_TRUE(keyboard->type("echo tasti$((6*7))\n"));
  EXPECT_TRUE(app->wait_for("const t = window.__ortivaneTerminals?.get(" + json(tab).dump() + "); if (!t) return false;"
                            "const b = t.buffer.active;"
                            "for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true) === 'tasti42') "
                            "return true; return false;",
                            20s));
  keep("terminal-after-dialogs");

  ASSERT_TRUE(app->invoke("terminal_close", {{"id", tab}}).contains("ok"));
  EXPECT_TRUE(eventually([&] { return e2e::server_sessions(server->port()) == 0; })) << server->log();
  EXPECT_TRUE(eventually([&] { return e2e::program_sockets_to(*app, server->port()) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Languages, ModalFocus, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
