// The application frame in the real program, in Italian and in English: the home after start, a tab moved into
// a new window and merged back with its session, the shortcuts editor, the settings followed by a second
// window, the update dialog up to the restart and with a server it cannot reach, About with its credit line and
// licence texts, and the portable edition's vault.
// Every screen is kept as frame-<screen>-<language>.png in the build folder.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/saved_hosts.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/update_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using support::eventually;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

json host_archive(std::uint16_t port);

class Frame : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto missing = e2e::missing_parts();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  const std::string& language() const { return GetParam(); }
  bool italian() const { return language() == "it"; }
  // The text the user sees, by language.
  std::string text(const std::string& it, const std::string& en) const { return italian() ? it : en; }

  std::unique_ptr<e2e::AppSession> start(e2e::AppSession::Options options = {}) {
    options.language = language();
    auto app = e2e::start_ready(options);
    if (app) {
      auto languages = app->execute("return navigator.languages;");
      EXPECT_EQ(languages.at(0).get<std::string>().substr(0, 2), language()) << languages.dump();
    }
    return app;
  }

  void keep(e2e::AppSession& app, const std::string& screen) {
    std::string png = app.screenshot_png();
    fs::create_directories(e2e::artifact_dir());
    std::ofstream(e2e::artifact_dir() / ("frame-" + screen + "-" + language() + ".png"), std::ios::binary) << png;
  }

  static void click(e2e::AppSession& app, const std::string& selector) {
    ASSERT_EQ(app.execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                          json::array({selector})),
              true)
        << selector;
  }

  // The item of the open context menu that reads `label`.
  static void choose(e2e::AppSession& app, const std::string& label) {
    ASSERT_EQ(app.execute(R"(
      const item = [...document.querySelectorAll('.menu .menu-item')].find((b) => b.textContent === arguments[0]);
      if (!item || item.disabled) return false;
      item.click();
      return true;)",
                          json::array({label})),
              true)
        << label << " in " << app.execute("return document.querySelector('.menu')?.textContent ?? 'no menu';");
  }

  static void open_tab_menu(e2e::AppSession& app, const std::string& tab_id) {
    ASSERT_EQ(app.execute(R"(
      const tab = document.querySelector(`.tab[data-tab-id="${arguments[0]}"]`);
      if (!tab) return false;
      const r = tab.getBoundingClientRect();
      tab.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 10,
                                                      clientY: r.top + 10, button: 2}));
      return true;)",
                          json::array({tab_id})),
              true);
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.menu');", std::chrono::seconds(5)));
  }

  // A key press as the keyboard gives it: on the focused element, bubbling to the window.
  static void press(e2e::AppSession& app, const std::string& code, const std::string& key, const std::string& mods) {
    app.execute(R"(
      const [code, key, mods] = arguments;
      const t = document.activeElement || document.body;
      t.dispatchEvent(new KeyboardEvent('keydown', {code, key, ctrlKey: mods.includes('c'), altKey: mods.includes('a'),
                                                    shiftKey: mods.includes('s'), bubbles: true, cancelable: true}));
      return true;)",
                json::array({code, key, mods}));
  }

  // Tab ids of the window's tab bar, in order, and the selected one ("hosts" for the hosts tab).
  static std::vector<std::string> tab_ids(e2e::AppSession& app) {
    auto ids = app.execute(
        "return [...document.querySelectorAll('.tabbar .tab')].map((t) => t.dataset.tabId).filter((i) => i !== 'hosts');");
    return ids.get<std::vector<std::string>>();
  }
  static std::string selected_tab(e2e::AppSession& app) {
    return app.execute("return document.querySelector('.tabbar .tab.selected')?.dataset.tabId ?? '';").get<std::string>();
  }

  static std::string read(const fs::path& file) { return support::read_file(file); }

  // Saves one host on `server`, opens a terminal tab on it from its card and connects the tab's session,
  // answering the server's password question in the page's place; `tab` gets the tab's id.
  void open_connected_tab(e2e::AppSession& app, support::Sshd& server, std::string& tab) {
    auto archive = host_archive(server.port());
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('#home');")) << app.diagnosis();
    auto saved = app.invoke("store_save", json{{"archive", archive}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.host-card');")) << app.diagnosis();
    app.execute("document.querySelector('.host-card').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return 1;");
    ASSERT_TRUE(app.wait_for("return document.querySelectorAll('.tabbar .tab').length === 2;"));
    tab = tab_ids(app).at(0);
    EXPECT_EQ(tab.size(), 36u) << tab;
    EXPECT_EQ(selected_tab(app), tab);
    app.record_events();
    auto connected = app.invoke("terminal_connect", json{{"id", tab},
                                                        {"connection", archive["connections"][0]},
                                                        {"cols", 80},
                                                        {"rows", 24},
                                                        {"startup", nullptr}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    ASSERT_TRUE(app.wait_for("return (window.__e2eEvents || []).some(([n, p]) => n === 'terminal-prompt' && p.prompt);"))
        << app.recorded_events().dump() << server.log();
    auto prompt = app.execute("return window.__e2eEvents.find(([n, p]) => n === 'terminal-prompt' && p.prompt)[1].prompt;");
    auto answered = app.invoke("prompt_answer", json{{"promptId", prompt["promptId"]},
                                                    {"answers", json::array({support::Sshd::password()})}});
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    ASSERT_TRUE(eventually([&] {
      auto list = app.invoke("terminal_list");
      return list.contains("ok") && list["ok"].size() == 1 && list["ok"][0]["id"] == tab;
    })) << server.log();
  }
};

// Established TCP connections from this machine to 127.0.0.1:port (the client ends, as /proc/net/tcp lists them).
int connections_to(std::uint16_t port) {
  std::istringstream table(support::read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == wanted && state == "01") ++n;
  }
  return n;
}

// One saved host pointing at the test server, as the host store keeps it.
json host_archive(std::uint16_t port) {
  return support::host_archive(json::array({support::saved_host({.id = "0B7D1C5E-2A44-4C1B-9E3F-6A1D2B3C4D5E",
                                                                 .name = "web",
                                                                 .port = port,
                                                                 .username = support::Sshd::user(),
                                                                 .auth = "keyboardInteractive"})}));
}

TEST_P(Frame, HomeAppearsAfterStart) {
  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector('#open-settings').textContent;"),
            text("Impostazioni", "Settings"));
  EXPECT_EQ(app->execute("return document.querySelector('.tabbar .tab.selected').textContent;"), "Hosts");
  // The window's new-window button names its shortcut in the user's words.
  EXPECT_EQ(app->execute("return document.querySelector('#new-window').title;"),
            text("Nuova finestra (Ctrl+N)", "New window (Ctrl+N)"));
  // The web view's own keys do nothing: a reload would lose the marker.
  app->execute("window.__kept = true; return true;");
  for (auto [code, key, mods] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"F5", "F5", ""}, {"KeyR", "r", "c"}, {"KeyP", "p", "c"}, {"Digit0", "0", "c"}}) {
    EXPECT_EQ(app->execute(R"(
      const [code, key, mods] = arguments;
      const e = new KeyboardEvent('keydown', {code, key, ctrlKey: mods.includes('c'), bubbles: true, cancelable: true});
      document.body.dispatchEvent(e);
      return e.defaultPrevented;)",
                           json::array({code, key, mods})),
              true)
        << key;
  }
  EXPECT_EQ(app->execute("return window.__kept === true;"), true);
  keep(*app, "home");
}

TEST_P(Frame, TabMovesToANewWindowAndMergesBackWithItsSession) {
  auto server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  auto app = start();
  ASSERT_TRUE(app);
  const std::string main_handle = app->window_handle();
  std::string tab;
  open_connected_tab(*app, *server, tab);
  ASSERT_FALSE(HasFatalFailure());
  auto connected_list = [&] {
    auto list = app->invoke("terminal_list");
    if (!list.contains("ok")) return false;
    for (const auto& item : list["ok"])
      if (item["id"] == tab) return true;
    return false;
  };
  keep(*app, "terminal-tab");

  // "Move to a new window": the tab leaves this window and opens, selected, in a new one.
  open_tab_menu(*app, tab);
  keep(*app, "tab-menu");
  choose(*app, text("Sposta in nuova finestra", "Move to new window"));
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.tabbar .tab').length === 1;"));
  EXPECT_EQ(selected_tab(*app), "hosts");
  const std::string second = app->other_window(main_handle);
  ASSERT_FALSE(second.empty());
  app->switch_to_window(second);
  ASSERT_TRUE(app->wait_ready());
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.tabbar .tab').length === 2;")) << app->diagnosis();
  EXPECT_EQ(tab_ids(*app), std::vector<std::string>{tab});
  EXPECT_EQ(selected_tab(*app), tab);
  keep(*app, "moved-tab");

  // Back in the first window: a second tab, then "Merge windows" gathers the moved tab here.
  app->switch_to_window(main_handle);
  app->execute("document.querySelector('.host-card').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return 1;");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.tabbar .tab').length === 2;"));
  const std::string other_tab = tab_ids(*app).at(0);
  ASSERT_NE(other_tab, tab);
  // A new terminal tab connects by itself (the password typed for the first is remembered for the run).
  auto both_connected = [&] {
    auto list = app->invoke("terminal_list");
    return list.contains("ok") && list["ok"].size() == 2;
  };
  ASSERT_TRUE(eventually(both_connected)) << server->log();
  open_tab_menu(*app, other_tab);
  choose(*app, text("Riunisci le finestre", "Merge windows"));
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.tabbar .tab').length === 3;")) << app->diagnosis();
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{other_tab, tab}));
  EXPECT_EQ(selected_tab(*app), tab);
  ASSERT_TRUE(eventually([&] { return app->window_handles().size() == 1; }));
  EXPECT_EQ(app->invoke("window_count"), (json{{"ok", 1}}));
  // The session went along untouched: still connected, and the server saw one login per tab only.
  EXPECT_TRUE(connected_list());
  EXPECT_EQ(count_of(server->log(), "Accepted keyboard-interactive"), 2u) << server->log();
  EXPECT_EQ(connections_to(server->port()), 2);
  // With one window left, merging is offered no more.
  open_tab_menu(*app, tab);
  EXPECT_EQ(app->execute(R"(
    return [...document.querySelectorAll('.menu .menu-item')].find((b) => b.textContent === arguments[0]).disabled;)",
                         json::array({text("Riunisci le finestre", "Merge windows")})),
            true);
  keep(*app, "merged");

  // Closing the tab ends its session, in the program and on the server.
  choose(*app, text("Chiudi scheda", "Close tab"));
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.tabbar .tab').length === 2;"));
  EXPECT_TRUE(eventually([&] { return !connected_list(); }));
  // Its connection ends with the disconnect message; the other tab's stays.
  EXPECT_TRUE(eventually([&] { return count_of(server->log(), "Disconnected from user") == 1; })) << server->log();
  EXPECT_TRUE(eventually([&] { return connections_to(server->port()) == 1; })) << "the closed tab kept its connection";
}

// A closed terminal tab ends its whole SSH connection: the server sees the disconnect and no socket stays.
TEST_P(Frame, ClosedTabLeavesNoConnectionToTheServer) {
  auto server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  auto app = start();
  ASSERT_TRUE(app);
  std::string tab;
  open_connected_tab(*app, *server, tab);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(connections_to(server->port()), 1);
  open_tab_menu(*app, tab);
  choose(*app, text("Chiudi scheda", "Close tab"));
  EXPECT_TRUE(eventually([&] { return connections_to(server->port()) == 0; })) << "the program kept its connection";
  EXPECT_TRUE(eventually([&] { return count_of(server->log(), "Disconnected from user") == 1; })) << server->log();
}

TEST_P(Frame, ShortcutIsRecordedRefusedWhenReservedOrTakenAndWorks) {
  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  click(*app, "#open-settings");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#settings-done') && "
                            "!document.querySelector('input[data-setting=\"showStatusBar\"]').disabled;"));
  keep(*app, "settings-general");
  click(*app, "[data-settings-tab=terminal]");
  keep(*app, "settings-terminal");
  click(*app, "[data-settings-tab=appearance]");
  // The font list offers the families this machine really has: DejaVu Sans Mono is installed, while Courier New
  // and Consolas are only drawn with a stand-in by fontconfig here.
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#font-family');"));
  auto fonts = app->execute("return [...document.querySelectorAll('#font-family option')].map((o) => o.value);")
                   .get<std::vector<std::string>>();
  EXPECT_NE(std::find(fonts.begin(), fonts.end(), "DejaVu Sans Mono"), fonts.end());
  EXPECT_EQ(std::find(fonts.begin(), fonts.end(), "Courier New"), fonts.end());
  EXPECT_EQ(std::find(fonts.begin(), fonts.end(), "Consolas"), fonts.end());
  keep(*app, "settings-appearance");
  click(*app, "[data-settings-tab=shortcuts]");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('[data-action=settings]');"));
  EXPECT_EQ(app->execute("return document.querySelector('[data-action=openSftp]').textContent;"),
            text("Ctrl+Maiusc+S", "Ctrl+Shift+S"));

  click(*app, "[data-action=settings]");
  ASSERT_TRUE(app->wait_for("return document.querySelector('[data-action=settings]').classList.contains('recording');"));
  press(*app, "KeyC", "c", "c");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#shortcut-message');", std::chrono::seconds(5)));
  EXPECT_EQ(app->execute("return document.querySelector('#shortcut-message')?.textContent;"),
            text("Ctrl+C e Ctrl+V servono a copiare e incollare nel terminale.",
                 "Ctrl+C and Ctrl+V copy and paste in the terminal."));
  press(*app, "KeyN", "n", "c");
  EXPECT_EQ(app->execute("return document.querySelector('#shortcut-message')?.textContent;"),
            text("Già usata per «Nuova finestra».", "Already used for “New window”."));
  keep(*app, "shortcut-taken");
  // A plain letter is no combination: still recording.
  press(*app, "KeyA", "a", "");
  EXPECT_EQ(app->execute("return document.querySelector('[data-action=settings]').classList.contains('recording');"), true);
  press(*app, "KeyY", "Y", "cs");
  ASSERT_TRUE(app->wait_for("return document.querySelector('[data-action=settings]').textContent === '" +
                            text("Ctrl+Maiusc+Y", "Ctrl+Shift+Y") + "';",
                            std::chrono::seconds(10)));
  EXPECT_EQ(app->execute("return document.querySelector('#shortcut-message');"), nullptr);
  auto file = read(app->data_dir() / "terminale.json");
  EXPECT_NE(file.find("\"settings\": \"Ctrl+Shift+Y\""), std::string::npos) << file;
  keep(*app, "settings-shortcuts");

  // The new combination opens the settings; the old one does nothing any more.
  click(*app, "#settings-done");
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#settings-done');"));
  press(*app, "Comma", ",", "c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app->execute("return !!document.querySelector('#settings-done');"), false);
  press(*app, "KeyY", "Y", "cs");
  EXPECT_TRUE(app->wait_for("return !!document.querySelector('#settings-done');", std::chrono::seconds(5)));
}

TEST_P(Frame, ChangedSettingReachesTheFileAndASecondWindow) {
  auto app = start();
  ASSERT_TRUE(app);
  const std::string main_handle = app->window_handle();
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  click(*app, "#new-window");
  const std::string second = app->other_window(main_handle);
  ASSERT_FALSE(second.empty());
  app->switch_to_window(second);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  // A window opened with the button starts on the hosts tab without tabs.
  EXPECT_TRUE(tab_ids(*app).empty());
  click(*app, "#open-settings");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('[data-settings-tab=terminal]');"));
  click(*app, "[data-settings-tab=terminal]");
  ASSERT_TRUE(app->wait_for("return !document.querySelector('input[data-setting=bell]').disabled;"));
  EXPECT_EQ(app->execute("return document.querySelector('input[data-setting=bell]').checked;"), false);

  app->switch_to_window(main_handle);
  click(*app, "#open-settings");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('[data-settings-tab=terminal]');"));
  click(*app, "[data-settings-tab=terminal]");
  ASSERT_TRUE(app->wait_for("return !document.querySelector('input[data-setting=bell]').disabled;"));
  click(*app, "input[data-setting=bell]");
  ASSERT_TRUE(eventually([&] { return read(app->data_dir() / "terminale.json").find("\"bell\": true") != std::string::npos; }))
      << read(app->data_dir() / "terminale.json");

  app->switch_to_window(second);
  EXPECT_TRUE(app->wait_for("return document.querySelector('input[data-setting=bell]').checked;"));
  keep(*app, "settings-second-window");
}

TEST_P(Frame, AboutListsThePackagesAndShowsTheLicenceTexts) {
  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  click(*app, "#open-about");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('#about-list .about-row').length > 0;"));
  auto names = app->execute("return [...document.querySelectorAll('#about-list .about-name')].map((e) => e.textContent);")
                   .get<std::vector<std::string>>();
  for (const std::string wanted : {"preact", "@xterm/xterm", "libssh-4", "libwebkit2gtk-4.1-0"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  // The front end's packages come first.
  EXPECT_LT(std::find(names.begin(), names.end(), "preact") - names.begin(),
            std::find(names.begin(), names.end(), "libssh-4") - names.begin());
  const std::string count = app->execute("return document.querySelector('#about-count').textContent;");
  EXPECT_EQ(count, std::to_string(names.size()));
  // The version comes from the program one answer after the dialog shows.
  EXPECT_TRUE(app->wait_for("return document.querySelector('#about-edition').textContent.startsWith(" +
                            json(std::string(lib::build::version)).dump() + ");"));
  auto edition = app->execute("return document.querySelector('#about-edition').textContent;").get<std::string>();
  EXPECT_EQ(edition.rfind(lib::build::version, 0), 0u) << edition;
  EXPECT_TRUE(edition.ends_with(" · Linux")) << edition;
  // The credit line is the catalogue's, in the interface language (empty in Italian).
  EXPECT_EQ(app->execute("return document.querySelector('#about-credit').textContent;"),
            text("", "Created by Ilvo Pravel"));
  keep(*app, "about");

  // The search looks at names and licences, in any case; the count stays.
  app->execute(R"(
    const field = document.querySelector('#about-search');
    field.value = 'APACHE';
    field.dispatchEvent(new Event('input', {bubbles: true}));
    return true;)");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('#about-list .about-row').length < " +
                            std::to_string(names.size()) + ";"));
  auto licences = app->execute("return [...document.querySelectorAll('#about-list .about-license')].map((e) => e.textContent);")
                      .get<std::vector<std::string>>();
  ASSERT_FALSE(licences.empty());
  for (const auto& l : licences) EXPECT_NE(l.find("Apache"), std::string::npos) << l;
  EXPECT_EQ(app->execute("return document.querySelector('#about-count').textContent;"), count);
  keep(*app, "about-search");

  click(*app, "#about-licences");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#about-texts');"));
  auto texts = app->execute("return document.querySelector('#about-texts').textContent;").get<std::string>();
  // The file's own heading follows the interface language; the licence texts are the packages' own.
  const std::string heading = text("Ortivane per Linux — software di terze parti e testi delle licenze",
                                   "Ortivane for Linux — third-party software and license texts");
  EXPECT_EQ(texts.substr(0, texts.find('\n')), heading) << texts.substr(0, 200);
  EXPECT_NE(texts.find(text("Pacchetti senza file di licenza propri", "Packages without license files of their own")),
            std::string::npos);
  EXPECT_NE(texts.find("Permission is hereby granted"), std::string::npos);
  keep(*app, "about-licences");
  click(*app, "#about-back");
  EXPECT_TRUE(app->wait_for("return !!document.querySelector('#about-list');"));
}

TEST_P(Frame, PortableEditionIsCreatedLockedAndUnlocked) {
  char pattern[] = "/tmp/ortivane-portable-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const fs::path portable = fs::path(pattern) / "Dati";
  fs::create_directories(portable);
  const e2e::AppSession::Options options{.data_dir_arg = false, .env = {"ORTIVANE_PORTABLE_DIR=" + portable.string()}};
  {
    auto app = start(options);
    ASSERT_TRUE(app);
    // A new portable folder: the create screen, nothing else.
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#vault-create');")) << app->diagnosis();
    EXPECT_EQ(app->execute("return !!document.querySelector('#app');"), false);
    app->execute(R"(
      const set = (id, v) => { const f = document.getElementById(id); f.value = v; f.dispatchEvent(new Event('input', {bubbles: true})); };
      set('new-password', 'giusta-1'); set('repeat-password', 'giusta-2'); return true;)");
    ASSERT_TRUE(app->wait_for("return document.querySelector('#vault-create .btn.primary').disabled;"));
    keep(*app, "vault-create");
    app->execute(R"(
      const f = document.getElementById('repeat-password'); f.value = 'giusta-1';
      f.dispatchEvent(new Event('input', {bubbles: true})); return true;)");
    ASSERT_TRUE(app->wait_for("return !document.querySelector('#vault-create .btn.primary').disabled;"));
    click(*app, "#vault-create .btn.primary");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
    EXPECT_TRUE(fs::exists(portable / "segreti.dat"));
  }
  {
    auto app = start(options);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#vault-unlock');")) << app->diagnosis();
    auto type = [&](const std::string& password) {
      app->execute(R"(
        const f = document.getElementById('master-password'); f.value = arguments[0];
        f.dispatchEvent(new Event('input', {bubbles: true})); return true;)",
                   json::array({password}));
    };
    type("sbagliata");
    click(*app, "#vault-unlock .btn.primary");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#vault-unlock .form-note.error');"));
    EXPECT_EQ(app->execute("return document.querySelector('#vault-unlock .form-note.error').textContent;"),
              text("Password principale sbagliata.", "Wrong master password."));
    EXPECT_EQ(app->execute("return !!document.querySelector('#app');"), false);
    keep(*app, "vault-wrong-password");
    type("giusta-1");
    click(*app, "#vault-unlock .btn.primary");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
    // A window opened now starts unlocked.
    const std::string main_handle = app->window_handle();
    click(*app, "#new-window");
    const std::string second = app->other_window(main_handle);
    ASSERT_FALSE(second.empty());
    app->switch_to_window(second);
    EXPECT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
    click(*app, "#open-about");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('#about-edition');"));
    EXPECT_TRUE(app->execute("return document.querySelector('#about-edition').textContent;")
                    .get<std::string>()
                    .ends_with("Linux · portable"));
  }
  std::error_code ec;
  fs::remove_all(pattern, ec);
}

// Processes running `program` (by /proc/PID/exe), zombies left out, and so are the program's children that have
// not yet replaced themselves with what they run (WebKit starts its helper processes by fork and exec: on a busy
// machine the fork can be seen running the program for a while).
std::vector<int> processes_of(const fs::path& program) {
  std::map<int, int> parents;  // pid -> its parent
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != program) continue;
    std::string stat = support::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    // After ")": the state, then the parent's pid.
    parents[std::stoi(name)] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<int> pids;
  for (const auto& [pid, parent] : parents)
    if (!parents.contains(parent)) pids.push_back(pid);
  return pids;
}

TEST_P(Frame, UpdateIsCheckedOfferedInstalledAndRestarts) {
  std::string why;
  auto server = support::UpdateServer::start(why);
  if (!server) GTEST_SKIP() << why;
  auto key = support::make_minisign_key(server->scratch(), "frame");
  if (!key) GTEST_SKIP() << "minisign could not make a test key";
  // A copy of the program of its own: the update replaces it, and the package is the program itself, so the
  // restart starts a working program.
  const fs::path install = server->scratch() / "install";
  fs::create_directories(install);
  const fs::path program = install / "ortivane";
  fs::copy_file(e2e::program_path(), program, fs::copy_options::overwrite_existing);
  const std::string package = support::read_file(program);
  auto publish = [&](const std::string& version, const std::string& notes) {
    support::write_file(server->root() / "package.bin", package);
    auto signature = support::minisign_sign(*key, server->root() / "package.bin", server->scratch() / "package.minisig");
    ASSERT_TRUE(signature);
    json manifest{{"version", version},
                  {"notes", notes},
                  {"pub_date", "2026-12-02T12:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", server->url("package.bin")}, {"signature", *signature}}}}}};
    support::write_file(server->root() / "latest.json", manifest.dump(2));
  };
  publish(lib::build::version, "");

  auto app = start({.args = {"--update-endpoint", server->url("latest.json"), "--update-pubkey=" + key->public_line,
                             "--update-ca=" + server->ca_file().string()},
                    .binary = program});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  // Nothing newer: the check at start stays silent, and the user's own check says so.
  click(*app, "#open-updates");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#updates-dialog')?.dataset.state === 'upToDate';"))
      << app->diagnosis();
  EXPECT_NE(app->execute("return document.querySelector('#updates-dialog').textContent;").get<std::string>().find(
                "(" + std::string(lib::build::version) + ")"),
            std::string::npos);
  keep(*app, "update-current");
  click(*app, "#update-ok");
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#updates-dialog');"));

  // A newer version with notes that look like markup: they are shown as the text they are.
  publish("9.9.9", "<b>Novità</b>\nsecond line");
  click(*app, "#open-updates");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#updates-dialog')?.dataset.state === 'available';"))
      << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector('#updates-dialog .script-preview').textContent;"),
            "<b>Novità</b>\nsecond line");
  EXPECT_EQ(app->execute("return document.querySelectorAll('#updates-dialog b').length;"), 0);
  keep(*app, "update-available");

  auto before = processes_of(program);
  ASSERT_EQ(before.size(), 1u);
  const int old_pid = before.front();
  click(*app, "#update-install");
  // The package is downloaded, checked and installed, and the program starts anew from its file.
  std::vector<int> restarted;
  EXPECT_TRUE(eventually(
      [&] {
        auto now = processes_of(program);
        if (std::find(now.begin(), now.end(), old_pid) != now.end() || now.empty()) return false;
        restarted = now;
        return true;
      },
      std::chrono::seconds(60)))
      << "the program did not restart after the update";
  EXPECT_TRUE(support::read_file(program) == package);
  for (int pid : restarted) ::kill(pid, SIGTERM);
  eventually([&] { return processes_of(program).empty(); });
}

TEST_P(Frame, UpdateCheckThatCannotReachTheServerSaysSoInTheInterfaceLanguage) {
  support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  // Nothing is fetched, so the key is never read.
  auto app = start({.args = {"--update-endpoint", "https://127.0.0.1:" + std::to_string(closed.port()) + "/latest.json",
                             "--update-pubkey=unused"}});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
  click(*app, "#open-updates");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#updates-dialog')?.dataset.state === 'failed';"))
      << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector('#updates-dialog .form-note.error').textContent;"),
            text("Impossibile verificare o installare l'aggiornamento: il server degli aggiornamenti 127.0.0.1 non è "
                 "raggiungibile.",
                 "Cannot verify or install the update: the update server 127.0.0.1 cannot be reached."));
  keep(*app, "update-unreachable");
  click(*app, "#update-ok");
  EXPECT_TRUE(app->wait_for("return !document.querySelector('#updates-dialog');"));
}

INSTANTIATE_TEST_SUITE_P(Languages, Frame, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
