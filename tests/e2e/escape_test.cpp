// Escape as a person presses it, in the real program against a real sshd, in Italian and in English: with the
// settings opened (by their shortcut) over a terminal's password question, Escape closes the settings only; the
// question stays, is answered with typed keys and logs in. Real X key events on the language's keyboard layout.
// Screens are kept as escape-<screen>-<language>.png in the build folder.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/server_sessions.hpp"
#include "tests/e2e/x_input.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/saved_hosts.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e::program_sockets_to;
using e2e::server_sessions;
using support::eventually;

constexpr const char* host_id = "2F6B8D41-7C3A-4B5E-9D0F-1A2B3C4D5E6F";

class Escape : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = e2e::x_input_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    server = support::Sshd::start();
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  }
  void TearDown() override {
    app.reset();
    // Whatever the test left open ended with the program.
    if (server) {
      EXPECT_TRUE(eventually([&] { return server_sessions(server->port()) == 0; })) << server->log();
    }
  }

  const std::string& language() const { return GetParam(); }

  void keep(const std::string& screen) {
    fs::create_directories(e2e::artifact_dir());
    std::ofstream(e2e::artifact_dir() / ("escape-" + screen + "-" + language() + ".png"), std::ios::binary)
        << app->screenshot_png();
  }

  // The titles of the open dialogs, bottom first.
  std::vector<std::string> dialogs() {
    return app->execute("return [...document.querySelectorAll('.modal h2')].map((h) => h.textContent);")
        .get<std::vector<std::string>>();
  }

  std::unique_ptr<support::Sshd> server;
  std::unique_ptr<e2e::AppSession> app;
};

TEST_P(Escape, ClosesOnlyTheTopDialog) {
  app = e2e::start_ready({.language = language()});
  ASSERT_TRUE(app);
  e2e::Keyboard keyboard(*app);
  auto layout = keyboard.set_layout(language() == "it" ? "it" : "us");
  ASSERT_TRUE(layout.empty()) << layout;
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  auto saved = app->invoke(
      "store_save", {{"archive", support::host_archive(json::array({support::saved_host(
                                     {.id = host_id, .name = "web", .port = server->port(), .username = support::Sshd::user()})}))}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string card = std::string(".host-card[data-host-id=\"") + host_id + "\"]";
  ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + json(card).dump() + ");")) << app->diagnosis();

  // A terminal on the host: the server asks for the password.
  app->execute("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); "
               "return true;",
               json::array({card}));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input[type=password]');")) << app->diagnosis();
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
