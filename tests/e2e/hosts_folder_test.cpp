// The hosts folder going away while the program runs, in the real program against a real sshd, in Italian and in
// English: a folder that a sync client swaps out, an unmounted drive or a share gone for a minute is not every
// host deleted. The open terminal tab and its session stay, an edit made meanwhile waits and is saved once the
// folder is back, and only a host that is really gone takes its tab and session with it. Screens are kept as
// hosts-folder-<screen>-<language>.png in the build folder.
#include <gtest/gtest.h>

#include "tests/e2e/fixture.hpp"
#include "tests/e2e/server_sessions.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using e2e::program_sockets_to;
using e2e::server_sessions;
using support::eventually;

class HostsFolder : public e2e::SavedHostTest {
 protected:
  HostsFolder() : SavedHostTest("hosts-folder") {}

  std::string element(const std::string& selector) {
    auto found = app->driver("POST", "/element", {{"using", "css selector"}, {"value", selector}});
    return found.begin().value().get<std::string>();
  }

  // Keys typed into an element through the driver, as the keyboard gives them.
  void send_keys(const std::string& selector, const std::string& keys) {
    app->driver("POST", "/element/" + element(selector) + "/value", {{"text", keys}});
  }

  std::string terminal_state() {
    return app->execute("return document.querySelector('.terminal-tab')?.dataset.state ?? '';").get<std::string>();
  }

  // Whether the terminal of `tab` shows `text` anywhere in its buffer.
  std::string terminal_has(const std::string& tab, const std::string& text) {
    return "const t = window.__ortivaneTerminals?.get(" + json(tab).dump() + "); if (!t) return false;"
           "const b = t.buffer.active; for (let i = 0; i < b.length; i++)"
           "  if (b.getLine(i).translateToString(true).includes(" + json(text).dump() + ")) return true;"
           "return false;";
  }

  // A command typed into the shell of `tab` whose output must come back.
  void shell_answers(const std::string& tab, int n) {
    std::string sum = std::to_string(1000 + n);
    send_keys(".terminal-tab[data-tab-id=\"" + tab + "\"] textarea.xterm-helper-textarea",
              "echo sum$((1000+" + std::to_string(n) + "))\xee\x80\x87");
    EXPECT_TRUE(app->wait_for(terminal_has(tab, "sum" + sum), 20s)) << "the session does not answer";
  }

  std::string archive_error() {
    return app->execute("return document.querySelector('#archive-error')?.textContent ?? '';").get<std::string>();
  }
};

TEST_P(HostsFolder, AVanishedFolderKeepsTheOpenTabAndItsSessionUntilTheHostIsReallyGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path hosts = app->data_dir() / "Hosts";
  const fs::path away = app->data_dir() / "Hosts-away";
  const std::string card = host_card();

  // A terminal from the card, logged in through the password dialog.
  ASSERT_NO_FATAL_FAILURE(open_terminal());
  send_keys(".modal input[type=password]", support::Sshd::password() + "\xee\x80\x87");
  ASSERT_TRUE(app->wait_for("return document.querySelector('.terminal-tab')?.dataset.state === 'connected';"))
      << terminal_state() << server->log();
  const std::string tab = app->execute("return document.querySelector('.terminal-tab').dataset.tabId;").get<std::string>();
  ASSERT_TRUE(app->wait_for(terminal_has(tab, "$"))) << "no shell prompt";
  shell_answers(tab, 1);
  EXPECT_EQ(server_sessions(server->port()), 1);

  // The folder goes away (a sync client moves it aside). The windows are told why at the next poll, and show
  // the hosts as last read.
  fs::rename(hosts, away);
  click(".tabbar .tab[data-tab-id=hosts]");
  click("#section-archive");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#archive-error');", 20s)) << app->diagnosis();
  EXPECT_NE(archive_error().find(text("La cartella degli host non è raggiungibile", "The hosts folder cannot be reached")),
            std::string::npos)
      << archive_error();
  keep("gone");
  click("#section-hosts");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + json(card).dump() + ");"));

  // An edit meanwhile (a new folder) shows at once and waits: nothing is made where the folder was.
  click("#new-folder");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input.field');"));
  send_keys(".modal input.field", std::string("Nuova") + "\xee\x80\x87");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.folder-card[data-drop-folder=\"Nuova\"]');"))
      << app->diagnosis();

  // The tab and its session are all there: the same tab, connected, answering, one session on the server.
  click(".tabbar .tab[data-tab-id=\"" + tab + "\"]");
  EXPECT_EQ(terminal_state(), "connected");
  shell_answers(tab, 2);
  EXPECT_EQ(server_sessions(server->port()), 1);
  EXPECT_EQ(program_sockets_to(*app, server->port()), 1);
  keep("gone-terminal");
  EXPECT_FALSE(fs::exists(hosts)) << "a save made the vanished folder again";

  // The folder comes back: the error goes, the waiting edit is written, and the tab never left.
  fs::rename(away, hosts);
  EXPECT_TRUE(eventually([&] { return fs::is_directory(hosts / "Nuova"); }, 20s)) << "the waiting edit was not saved";
  click(".tabbar .tab[data-tab-id=hosts]");
  click("#section-archive");
  EXPECT_TRUE(app->wait_for("return !document.querySelector('#archive-error');", 20s)) << archive_error();
  keep("back");
  click(".tabbar .tab[data-tab-id=\"" + tab + "\"]");
  shell_answers(tab, 3);
  EXPECT_EQ(server_sessions(server->port()), 1);

  // A host really gone (its file removed elsewhere) takes its tab and its session with it.
  fs::remove(hosts / "web.ortivane");
  EXPECT_TRUE(app->wait_for("return !document.querySelector('.terminal-tab');", 20s)) << app->diagnosis();
  EXPECT_TRUE(eventually([&] { return server_sessions(server->port()) == 0; })) << server->log();
  EXPECT_TRUE(eventually([&] { return program_sockets_to(*app, server->port()) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Languages, HostsFolder, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
