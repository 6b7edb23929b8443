// The hosts folder going away while the program runs, in the real program against a real sshd, in Italian and in
// English: a folder that a sync client swaps out or for an empty one, a share unmounted from its mount point or
// gone for a minute is not every host deleted. The open terminal tab and its session stay, the Hosts view says the
// folder cannot be reached, an edit made meanwhile is refused and waits, writing nothing where the folder was,
// and is saved once the folder is back; only a host that is really gone takes its tab and session with it. Screens
// are kept as hosts-folder-<screen>-<language>.png in the build folder.
#include <fstream>

#include <gtest/gtest.h>

#include "src/hoststore/store.hpp"
#include "tests/e2e/fixture.hpp"
#include "tests/e2e/server_sessions.hpp"
#include "tests/e2e/x_input.hpp"
#include "tests/support/child.hpp"
#include "tests/support/folder_away.hpp"

namespace {

namespace fs = std::filesystem;

using hoststore::folder_gone_key;
using hoststore::folder_replaced_key;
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

  // The Hosts view, where the user is, says the folder cannot be reached; the host's card is still there.
  void hosts_view_says_unreachable(const std::string& card) {
    click(".tabbar .tab[data-tab-id=hosts]");
    click("#section-hosts");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#hosts-unreachable');", 20s)) << app->diagnosis();
    const std::string shown =
        app->execute("return document.querySelector('#hosts-unreachable').textContent;").get<std::string>();
    EXPECT_NE(shown.find(text("La cartella degli host non è raggiungibile", "The hosts folder cannot be reached")),
              std::string::npos)
        << shown;
    EXPECT_TRUE(app->execute("return !!document.querySelector(arguments[0]);", json::array({card})).get<bool>());
  }

  // From now on, the outcome of every save the window sends: the key of the error it answers, or null.
  void record_saves() {
    ASSERT_EQ(app->execute(R"(
      const store = window.__ortivaneHostStore;
      if (!store) return false;
      window.__saves = [];
      const call = store.env.call;
      store.env.call = (cmd, args) => {
        const sent = call(cmd, args);
        if (cmd === 'store_save')
          sent.then((info) => window.__saves.push(info?.error?.key ?? null), () => window.__saves.push('rejected'));
        return sent;
      };
      return true;)"),
              true);
  }

  // An edit (a new folder) shows at once; its save is tried and refused with `key`, the folder being away.
  void edit_is_refused(const std::string& name, const char* key) {
    click("#new-folder");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input.field');"));
    send_keys(".modal input.field", name + "\xee\x80\x87");
    const std::string folder_card = ".folder-card[data-drop-folder=" + json(name).dump() + "]";
    ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + json(folder_card).dump() + ");")) << app->diagnosis();
    EXPECT_TRUE(app->wait_for("return (window.__saves || []).includes(" + json(key).dump() + ");", 20s))
        << "no save of the edit was tried and refused: " << app->execute("return window.__saves;").dump();
  }

  // The tab and its session are all there: the same tab, connected, answering, one session on the server.
  void terminal_lives(const std::string& tab, int n) {
    click(".tabbar .tab[data-tab-id=\"" + tab + "\"]");
    EXPECT_EQ(terminal_state(), "connected");
    shell_answers(tab, n);
    EXPECT_EQ(server_sessions(server->port()), 1);
    EXPECT_EQ(program_sockets_to(*app, server->port()), 1);
  }

  // The Hosts view without the message, once the folder is back.
  void hosts_view_is_clear() {
    click(".tabbar .tab[data-tab-id=hosts]");
    click("#section-hosts");
    EXPECT_TRUE(app->wait_for("return !document.querySelector('#hosts-unreachable');", 20s)) << app->diagnosis();
  }

  // A terminal on the saved host, logged in; answers its tab id.
  std::string logged_in_terminal() {
    open_terminal();
    send_keys(".modal input[type=password]", support::Sshd::password() + "\xee\x80\x87");
    EXPECT_TRUE(app->wait_for("return document.querySelector('.terminal-tab')?.dataset.state === 'connected';"))
        << terminal_state() << server->log();
    const std::string tab =
        app->execute("return document.querySelector('.terminal-tab').dataset.tabId;").get<std::string>();
    EXPECT_TRUE(app->wait_for(terminal_has(tab, "$"))) << "no shell prompt";
    shell_answers(tab, 1);
    EXPECT_EQ(server_sessions(server->port()), 1);
    return tab;
  }

  // The tab goes with its session once its host is really gone.
  void host_gone_closes_its_tab(const fs::path& host_file) {
    fs::remove(host_file);
    EXPECT_TRUE(app->wait_for("return !document.querySelector('.terminal-tab');", 20s)) << app->diagnosis();
    EXPECT_TRUE(eventually([&] { return server_sessions(server->port()) == 0; })) << server->log();
    EXPECT_TRUE(eventually([&] { return program_sockets_to(*app, server->port()) == 0; }));
  }

  static bool empty_folder(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }
};

TEST_P(HostsFolder, AVanishedFolderKeepsTheOpenTabAndItsSessionUntilTheHostIsReallyGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path hosts = app->data_dir() / "Hosts";
  const fs::path away = app->data_dir() / "Hosts-away";
  const std::string card = host_card();

  // A terminal from the card, logged in through the password dialog.
  const std::string tab = logged_in_terminal();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(record_saves());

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
  ASSERT_NO_FATAL_FAILURE(hosts_view_says_unreachable(card));
  keep("gone-hosts");

  // An edit meanwhile (a new folder) shows at once; its save is refused and nothing is made where the folder was.
  ASSERT_NO_FATAL_FAILURE(edit_is_refused("Nuova", folder_gone_key));
  EXPECT_FALSE(fs::exists(hosts)) << "a save made the vanished folder again";

  terminal_lives(tab, 2);
  keep("gone-terminal");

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
  host_gone_closes_its_tab(hosts / "web.ortivane");
}

// A chosen hosts folder that is a mount point: the share unmounted leaves the bare folder beneath, empty. That is
// not every host deleted, and no save writes host files into it (they would hide under the share once it is back).
TEST_P(HostsFolder, AShareUnmountedFromItsMountPointKeepsTheHostsAndTabs) {
  ASSERT_NO_FATAL_FAILURE(start());
  support::FolderAway mounted(support::FolderAway::Way::unmounted, app->root() / "Condivisa");
  if (!mounted.unusable().empty()) GTEST_SKIP() << mounted.unusable();
  const fs::path& point = mounted.path();
  const fs::path& share = mounted.files();
  auto chosen =
      app->invoke("store_choose_root", {{"root", point.string()}, {"current", support::host_archive(json::array())}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  const std::string card = host_card();
  const std::string tab = logged_in_terminal();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(fs::exists(share / "web.ortivane"));
  ASSERT_NO_FATAL_FAILURE(record_saves());

  mounted.go();  // unmounted
  ASSERT_TRUE(empty_folder(point));
  ASSERT_NO_FATAL_FAILURE(hosts_view_says_unreachable(card));
  keep("unmounted-hosts");
  ASSERT_NO_FATAL_FAILURE(edit_is_refused("Nuova", folder_replaced_key));
  EXPECT_TRUE(empty_folder(point)) << "a save wrote into the bare mount point";
  terminal_lives(tab, 2);

  // The share is back: the message goes, the edit that waited lands on the share, the tab never left.
  mounted.back();
  ASSERT_EQ(mounted.unusable(), "") << "the share was not mounted again";
  EXPECT_TRUE(eventually([&] { return fs::is_directory(share / "Nuova"); }, 20s)) << "the waiting edit was not saved";
  hosts_view_is_clear();
  terminal_lives(tab, 3);
  host_gone_closes_its_tab(share / "web.ortivane");
  mounted.go();
  EXPECT_TRUE(empty_folder(point)) << "something was written into the bare mount point";
}

// A sync client swaps the hosts folder for an empty one before it fills it: no host is taken for deleted, nothing
// is written into the empty folder, and the folder is the hosts folder again once a host file appears in it or
// the user chooses it again ("Altra cartella…", which opens in the folder in use).
TEST_P(HostsFolder, AFolderSwappedForAnEmptyOneKeepsTheHostsAndTabs) {
  support::TempDir scratch("ortivane-hosts-folder");
  const fs::path hosts = scratch.path() / "Cloud" / "Ortivane";
  fs::create_directories(hosts);
  const fs::path answers = scratch.path() / "answers.json";
  const fs::path requests = scratch.path() / "requests.jsonl";
  std::ofstream(answers) << json::array({hosts.string()}).dump();  // "Altra cartella…": the same folder again
  app = e2e::start_ready({.args = {"--dialog-answers", answers.string(), "--dialog-requests", requests.string()},
                          .language = language()});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  auto chosen =
      app->invoke("store_choose_root", {{"root", hosts.string()}, {"current", support::host_archive(json::array())}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  const std::string card = host_card();
  const std::string tab = logged_in_terminal();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(record_saves());
  const std::string saved_text = support::read_file(hosts / "web.ortivane");
  int away = 0;
  auto swap = [&] {
    fs::rename(hosts, scratch.path() / "Cloud" / ("Ortivane-away-" + std::to_string(++away)));
    fs::create_directory(hosts);
  };

  swap();
  ASSERT_NO_FATAL_FAILURE(hosts_view_says_unreachable(card));
  keep("stand-in-hosts");
  ASSERT_NO_FATAL_FAILURE(edit_is_refused("Nuova", folder_replaced_key));
  EXPECT_TRUE(empty_folder(hosts)) << "a save wrote into the folder that took the hosts folder's place";
  terminal_lives(tab, 2);

  // The sync client brings the host file (written aside, then moved in): the folder is the hosts folder again,
  // and the waiting edit lands in it.
  std::ofstream(hosts / ".web.ortivane.part", std::ios::binary) << saved_text;
  fs::rename(hosts / ".web.ortivane.part", hosts / "web.ortivane");
  EXPECT_TRUE(eventually([&] { return fs::is_directory(hosts / "Nuova"); }, 20s)) << "the waiting edit was not saved";
  hosts_view_is_clear();
  terminal_lives(tab, 3);

  // Swapped again; this time the user takes the empty folder as it is, choosing it again in Archivio.
  swap();
  ASSERT_NO_FATAL_FAILURE(hosts_view_says_unreachable(card));
  click("#section-archive");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#choose-other');")) << app->diagnosis();
  click("#choose-other");
  EXPECT_TRUE(eventually([&] { return fs::exists(hosts / "web.ortivane"); }, 20s)) << "the hosts were not written";
  hosts_view_is_clear();
  keep("chosen-again-hosts");
  json asked = e2e::dialog_requests(requests);
  ASSERT_EQ(asked.size(), 1u) << asked.dump();
  EXPECT_EQ(asked[0]["directory"], true);
  EXPECT_EQ(asked[0]["opensIn"], hosts.string()) << "the folder choice does not open in the folder in use";
  terminal_lives(tab, 4);
  host_gone_closes_its_tab(hosts / "web.ortivane");
}

// A snippet typed while the hosts folder is away: "Salva" is refused with the message that the folder cannot be
// reached, the editor stays open with the text as typed, nothing is made where the folder was, and the same "Salva"
// once the folder is back saves the snippet there. Real keys and pointer.
class SnippetWhileAway : public e2e::LanguageTest {
 protected:
  SnippetWhileAway() : LanguageTest("hosts-folder-snippet") {}
  void SetUp() override {
    if (auto missing = e2e::x_input_skip_reason(); !missing.empty()) GTEST_SKIP() << missing;
  }
};

TEST_P(SnippetWhileAway, TheEditorKeepsTheTextAndSaysWhy) {
  auto app = e2e::start_ready({.language = language()});
  ASSERT_TRUE(app);
  e2e::Keyboard keyboard(*app);
  e2e::Pointer pointer(*app);
  ASSERT_EQ(keyboard.set_layout("it"), "");
  ASSERT_TRUE(keyboard.focus());
  const fs::path hosts = app->data_dir() / "Hosts";
  const fs::path away = app->data_dir() / "Hosts-away";
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#section-snippets');")) << app->diagnosis();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(hosts); }));

  ASSERT_TRUE(pointer.click_on(*app, "#section-snippets"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#snippet-new');")) << app->diagnosis();
  ASSERT_TRUE(pointer.click_on(*app, "#snippet-new"));
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'snippet-label';")) << app->diagnosis();
  ASSERT_TRUE(keyboard.type("Però"));
  ASSERT_TRUE(pointer.click_on(*app, "#snippet-script"));
  ASSERT_TRUE(keyboard.type("echo città"));
  const std::string typed = "return document.querySelector('#snippet-label')?.value === 'Però' && "
                            "document.querySelector('#snippet-script')?.value === 'echo città';";
  ASSERT_TRUE(app->wait_for(typed)) << app->diagnosis();

  fs::rename(hosts, away);
  ASSERT_TRUE(pointer.click_on(*app, "#snippet-save"));
  const std::string said = json(text("non è cambiato nulla", "nothing was changed")).dump();
  EXPECT_TRUE(app->wait_for("const e = document.querySelector('#snippet-editor .form-note.error');"
                            "return !!e && e.textContent.includes(" + said + ");"))
      << app->diagnosis();
  EXPECT_TRUE(app->execute(typed).get<bool>()) << "the text typed is gone from the editor";
  keep(*app, "refused");
  EXPECT_FALSE(fs::exists(hosts)) << "a snippet save made the vanished folder again";

  fs::rename(away, hosts);
  ASSERT_TRUE(pointer.click_on(*app, "#snippet-save"));
  EXPECT_TRUE(app->wait_for("return !document.querySelector('#snippet-editor') && "
                            "document.querySelectorAll('#snippets-view .snippet-row').length === 1;"))
      << app->diagnosis();
  keep(*app, "saved");
  int saved = 0;
  for (const auto& entry : fs::directory_iterator(hosts))
    if (entry.path().extension() == ".ortivanesnippet" &&
        support::read_file(entry.path()).find("echo città") != std::string::npos)
      ++saved;
  EXPECT_EQ(saved, 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, SnippetWhileAway, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Languages, HostsFolder, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
