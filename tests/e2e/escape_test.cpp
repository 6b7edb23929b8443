// Escape as a person presses it, in the real program against a real sshd, in Italian and in English: with the
// settings opened (by their shortcut) over a terminal's password question, Escape closes the settings only; the
// question stays, is answered with typed keys and logs in. Real X key events on the language's keyboard layout.
// Screens are kept as escape-<screen>-<language>.png in the build folder.
#include <gtest/gtest.h>

#include "tests/e2e/fixture.hpp"
#include "tests/e2e/server_sessions.hpp"
#include "tests/e2e/x_input.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::program_sockets_to;
using e2e::server_sessions;
using support::eventually;

class Escape : public e2e::SavedHostTest {
 protected:
  Escape() : SavedHostTest("escape") {}
  void SetUp() override {
    if (auto why = e2e::x_input_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    SavedHostTest::SetUp();
  }

  // The titles of the open dialogs, bottom first.
  std::vector<std::string> dialogs() {
    return app->execute("return [...document.querySelectorAll('.modal h2')].map((h) => h.textContent);")
        .get<std::vector<std::string>>();
  }
};

TEST_P(Escape, ClosesOnlyTheTopDialog) {
  ASSERT_NO_FATAL_FAILURE(start());
  e2e::Keyboard keyboard(*app);
  auto layout = keyboard.set_layout(language() == "it" ? "it" : "us");
  ASSERT_TRUE(layout.empty()) << layout;

  // A terminal on the host: the server asks for the password.
  ASSERT_NO_FATAL_FAILURE(open_terminal());
  ASSERT_TRUE(keyboard.focus());
  ASSERT_TRUE(app->wait_for("return document.activeElement?.type === 'password';"));

  // The settings, by their shortcut, over the question.
  ASSERT_TRUE(keyboard.keys({"ctrl+comma"}));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#settings-content');", 10s)) << app->diagnosis();
  EXPECT_EQ(dialogs().size(), 2u);
  keep("two-dialogs");

  // Escape: the settings go, the question stays.
  ASSERT_TRUE(keyboard.keys({"Escape"}));
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#settings-content');", 10s)) << app->diagnosis();
  EXPECT_EQ(dialogs().size(), 1u);
  EXPECT_TRUE(app->execute("return !!document.querySelector('.modal input[type=password]');").get<bool>());
  EXPECT_EQ(app->execute("return document.querySelector('.terminal-tab')?.dataset.state ?? '';"), "connecting");
  keep("question-stays");

  // It still takes the answer: typed into its field, it logs in.
  app->execute("document.querySelector('.modal input[type=password]').focus(); return true;");
  ASSERT_TRUE(keyboard.type(support::Sshd::password()));
  ASSERT_TRUE(keyboard.keys({"Return"}));
  EXPECT_TRUE(app->wait_for("return document.querySelector('.terminal-tab')?.dataset.state === 'connected';", 30s))
      << app->execute("return document.querySelector('.terminal-tab')?.dataset.state ?? '';").dump() << server->log();
  EXPECT_TRUE(dialogs().empty());
  EXPECT_EQ(server_sessions(server->port()), 1);

  // A dialog alone closes on Escape as before.
  ASSERT_TRUE(keyboard.keys({"ctrl+comma"}));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#settings-content');", 10s));
  ASSERT_TRUE(keyboard.keys({"Escape"}));
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.modal');", 10s));
  EXPECT_EQ(app->execute("return document.querySelector('.terminal-tab')?.dataset.state ?? '';"), "connected");

  // Closing the tab ends its session, on the server and in the program.
  auto tab = app->execute("return document.querySelector('.terminal-tab').dataset.tabId;").get<std::string>();
  ASSERT_TRUE(app->invoke("terminal_close", {{"id", tab}}).contains("ok"));
  EXPECT_TRUE(eventually([&] { return server_sessions(server->port()) == 0; })) << server->log();
  EXPECT_TRUE(eventually([&] { return program_sockets_to(*app, server->port()) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Languages, Escape, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
