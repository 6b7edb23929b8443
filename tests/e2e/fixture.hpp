#pragma once
// Shared by the end-to-end tests that run once in each interface language (the test's parameter, "it" or "en"):
// the language and its texts, the screens kept in the artifacts, clicks on the page; and a real sshd with a saved
// host on it, whose terminal the test opens from the host's card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "tests/e2e/server_sessions.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/saved_hosts.hpp"
#include "tests/support/sshd.hpp"

namespace e2e {

class LanguageTest : public testing::TestWithParam<std::string> {
 protected:
  // `screens`: how the kept screens' names begin (<screens>-<screen>-<language>.png).
  explicit LanguageTest(std::string screens) : m_screens(std::move(screens)) {}

  const std::string& language() const { return GetParam(); }
  std::string text(const std::string& it, const std::string& en) const { return language() == "it" ? it : en; }

  void keep(AppSession& app, const std::string& screen) const {
    std::string png = app.screenshot_png();
    std::filesystem::create_directories(artifact_dir());
    std::ofstream(artifact_dir() / (m_screens + "-" + screen + "-" + language() + ".png"), std::ios::binary) << png;
  }

  static void click(AppSession& app, const std::string& selector) {
    ASSERT_EQ(app.execute("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; "
                          "e.click(); return true;",
                          nlohmann::json::array({selector})),
              true)
        << selector;
  }

  // The button (or menu item) whose text reads `label`, inside `scope` (a selector) or anywhere, clicked.
  static void press_button(AppSession& app, const std::string& label, const std::string& scope = "") {
    ASSERT_EQ(app.execute(R"(
      const [label, scope] = arguments;
      const root = scope ? document.querySelector(scope) : document;
      const b = root && [...root.querySelectorAll('button')].find((x) => x.textContent.trim() === label);
      if (!b || b.disabled) return false;
      b.click();
      return true;)",
                          nlohmann::json::array({label, scope})),
              true)
        << label;
  }

 private:
  std::string m_screens;
};

// A real sshd for each test, and the program with a host saved for it; no session of the program stays on the
// server after the test.
class SavedHostTest : public LanguageTest {
 protected:
  using LanguageTest::LanguageTest;

  static constexpr const char* host_id = "2F6B8D41-7C3A-4B5E-9D0F-1A2B3C4D5E6F";

  void SetUp() override {
    if (auto missing = missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
    server = support::Sshd::start();
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  }
  // The program ends with the test, and whatever the test left open on the server ends with it.
  void TearDown() override {
    app.reset();
    if (server) {
      EXPECT_TRUE(support::eventually([&] { return server_sessions(server->port()) == 0; })) << server->log();
    }
  }

  // The program in the test's language, on its home.
  void start() {
    app = start_ready({.language = language()});
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  }

  static std::string host_card() { return std::string(".host-card[data-host-id=\"") + host_id + "\"]"; }

  // Saves the host "web" and opens a terminal on it from its card (a double click), up to the server's password
  // question.
  void open_terminal() {
    auto saved = app->invoke(
        "store_save", {{"archive", support::host_archive(nlohmann::json::array({support::saved_host(
                                       {.id = host_id, .name = "web", .port = server->port(), .username = support::Sshd::user()})}))}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + nlohmann::json(host_card()).dump() + ");"))
        << app->diagnosis();
    app->execute("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); "
                 "return true;",
                 nlohmann::json::array({host_card()}));
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input[type=password]');")) << app->diagnosis();
  }

  using LanguageTest::click;
  using LanguageTest::keep;
  void click(const std::string& selector) { click(*app, selector); }
  void keep(const std::string& screen) { keep(*app, screen); }

  std::unique_ptr<support::Sshd> server;
  std::unique_ptr<AppSession> app;
};

}  // namespace e2e
