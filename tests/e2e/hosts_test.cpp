// The hosts home in the real program, in Italian and in English, against a real sshd and a real Secret Service:
// two windows on one hosts folder follow each other's edits, a host file written by another program appears, a
// host dragged into a folder lands in that folder's file, archives named on the command line and by a second
// start are imported and counted, an exported host imports back the same, a key generated in the key view logs
// in through the editor's connection test, a changed host key is refused until the known-hosts view forgets it,
// and a card's name or address cut by the layout shows whole under the real pointer. Every screen is kept as
// hosts-<screen>-<language>.png in the build folder.
#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/fixture.hpp"
#include "tests/e2e/x_input.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/saved_hosts.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using support::eventually;

json host_record(const std::string& id, const std::string& name, const std::string& folder = "", int port = 22) {
  return support::saved_host({.id = id, .name = name, .port = static_cast<std::uint16_t>(port), .folder = folder});
}

json archive_of(json hosts, json folders = json::array()) {
  return support::host_archive(std::move(hosts), std::move(folders));
}

// Every host file below a hosts folder, by its path relative to the folder, with the ids it holds.
std::map<std::string, std::vector<std::string>> host_files(const fs::path& root) {
  std::map<std::string, std::vector<std::string>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec || !it->is_regular_file() || it->path().extension() != ".ortivane") continue;
    auto doc = json::parse(support::read_file(it->path()), nullptr, false);
    std::vector<std::string> ids;
    if (doc.is_object() && doc.contains("connections"))
      for (const auto& c : doc["connections"]) ids.push_back(c.value("id", ""));
    // Lexically: a file the program moves away while this lists the folder must not throw.
    out[it->path().lexically_relative(root).string()] = ids;
  }
  return out;
}

class Hosts : public e2e::LanguageTest {
 protected:
  Hosts() : LanguageTest("hosts") {}
  void SetUp() override {
    if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  }

  std::unique_ptr<e2e::AppSession> start(e2e::AppSession::Options options = {}) {
    options.language = language();
    auto app = e2e::start_ready(options);
    if (app) {
      EXPECT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
    }
    return app;
  }

  // The program with a Secret Service of its own: passwords and the key-ring password are kept there.
  std::unique_ptr<e2e::AppSession> start_with_keyring(e2e::AppSession::Options options = {}) {
    std::string why;
    m_keyring = testsupport::Keyring::start(why);
    if (!m_keyring) {
      ADD_FAILURE() << "no Secret Service: " << why;
      return nullptr;
    }
    options.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_keyring->bus_address());
    return start(options);
  }

  // Types into a field as the keyboard would leave it: the value, then an input event.
  static void type(e2e::AppSession& app, const std::string& selector, const std::string& value) {
    ASSERT_EQ(app.execute(R"(
      const [selector, value] = arguments;
      const e = document.querySelector(selector);
      if (!e) return false;
      e.focus();
      const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, value);
      e.dispatchEvent(new Event('input', {bubbles: true}));
      return true;)",
                          json::array({selector, value})),
              true)
        << selector;
  }

  static void choose_option(e2e::AppSession& app, const std::string& selector, const std::string& value) {
    ASSERT_EQ(app.execute(R"(
      const [selector, value] = arguments;
      const e = document.querySelector(selector);
      if (!e || ![...e.options].some((o) => o.value === value)) return false;
      e.value = value;
      e.dispatchEvent(new Event('change', {bubbles: true}));
      return true;)",
                          json::array({selector, value})),
              true)
        << selector << " = " << value;
  }

  static void context_menu(e2e::AppSession& app, const std::string& selector) {
    ASSERT_EQ(app.execute(R"(
      const e = document.querySelector(arguments[0]);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 20,
                                                    clientY: r.top + 20, button: 2}));
      return true;)",
                          json::array({selector})),
              true)
        << selector;
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.menu');", 5s));
  }

  static void choose(e2e::AppSession& app, const std::string& label) {
    ASSERT_EQ(app.execute(R"(
      const item = [...document.querySelectorAll('.menu .menu-item')].find((b) => b.textContent === arguments[0]);
      if (!item || item.disabled) return false;
      item.click();
      return true;)",
                          json::array({label})),
              true)
        << label;
  }

  static std::string notice(e2e::AppSession& app) {
    if (!app.wait_for("return !!document.querySelector('.modal p');", 20s)) return "no notice";
    return app.execute("return document.querySelector('.modal p').textContent;").get<std::string>();
  }

  static bool has_card(e2e::AppSession& app, const std::string& id) {
    return app.wait_for("return !!document.querySelector(`.host-card[data-host-id=\"" + id + "\"]`);");
  }

  std::unique_ptr<testsupport::Keyring> m_keyring;
};

TEST_P(Hosts, TwoWindowsFollowEachOtherAndAFileWrittenElsewhere) {
  auto app = start();
  ASSERT_TRUE(app);
  const fs::path hosts = app->data_dir() / "Hosts";
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#hosts-empty');")) << app->diagnosis();
  keep(*app, "empty");

  // Another program (a sync client) writes a host file: a poll brings it in.
  fs::create_directories(hosts / "Lavoro");
  support::write_file(hosts / "Lavoro" / "db.ortivane",
                      archive_of(json::array({host_record("A1000000-0000-4000-8000-000000000001", "db", "Lavoro")})).dump(2));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.folder-card[data-drop-folder=\"Lavoro\"]');", 10s))
      << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector('#host-count').textContent;"), text("1 host", "1 host"));
  keep(*app, "browser");

  // A second window adds a host through the editor; the first window shows it once it is saved.
  const std::string main_handle = app->window_handle();
  auto opened = app->invoke("open_window", json::object());
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string second = app->other_window(main_handle);
  ASSERT_FALSE(second.empty());
  app->switch_to_window(second);
  ASSERT_TRUE(app->wait_ready());
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#add-host');")) << app->diagnosis();
  click(*app, "#add-host");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#connection-editor');"));
  type(*app, "#editor-name", "web-2");
  type(*app, "#editor-host", "10.0.0.2");
  type(*app, "#editor-port", "22a");
  EXPECT_EQ(app->execute("return document.querySelector('#editor-port').value;"), "22");
  keep(*app, "editor");
  click(*app, "#editor-done");
  ASSERT_TRUE(eventually([&] { return host_files(hosts).contains("web-2.ortivane"); }, 10s));

  app->switch_to_window(main_handle);
  ASSERT_TRUE(app->wait_for(
      "return [...document.querySelectorAll('.host-card .card-title')].some((t) => t.textContent === 'web-2');", 10s))
      << app->diagnosis();

  // And the other way: a folder made in the first window shows in the second.
  click(*app, "#new-folder");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input');"));
  type(*app, ".modal input", "Clienti/Roma");
  keep(*app, "new-folder");
  ASSERT_EQ(app->execute("document.querySelector('.modal form').requestSubmit(); return true;"), true);
  app->switch_to_window(second);
  EXPECT_TRUE(app->wait_for("return !!document.querySelector('.folder-card[data-drop-folder=\"Clienti\"]');", 10s))
      << app->diagnosis();
}

TEST_P(Hosts, AHostDraggedIntoAFolderLandsInItsFile) {
  auto app = start();
  ASSERT_TRUE(app);
  const fs::path hosts = app->data_dir() / "Hosts";
  const std::string id = "B2000000-0000-4000-8000-000000000002";
  auto saved = app->invoke("store_save", json{{"archive", archive_of(json::array({host_record(id, "web")}),
                                                                     json::array({"Lavoro"}))}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(has_card(*app, id)) << app->diagnosis();
  ASSERT_TRUE(eventually([&] { return host_files(hosts).contains("web.ortivane"); }));

  // A press on the card, a move of 4 pixels and a release is a click: nothing moves.
  auto drag = [&](const std::string& target_selector, double dx, bool release) {
    return app->execute(R"(
      const [id, target, dx, release] = arguments;
      const card = document.querySelector(`.host-card[data-host-id="${id}"]`);
      const r = card.getBoundingClientRect();
      const x0 = r.left + 30, y0 = r.top + 20;
      const at = (x, y) => ({bubbles: true, clientX: x, clientY: y, button: 0, pointerId: 1, isPrimary: true});
      card.dispatchEvent(new PointerEvent('pointerdown', at(x0, y0)));
      let x = x0 + dx, y = y0;
      if (target) {
        const t = document.querySelector(target).getBoundingClientRect();
        x = t.left + t.width / 2; y = t.top + t.height / 2;
        window.dispatchEvent(new PointerEvent('pointermove', at(x0 + 6, y0)));
      }
      window.dispatchEvent(new PointerEvent('pointermove', at(x, y)));
      if (release) window.dispatchEvent(new PointerEvent('pointerup', at(x, y)));
      return true;)",
                        json::array({id, target_selector, dx, release}));
  };
  drag("", 4, true);
  EXPECT_EQ(app->execute("return document.querySelector('.hosts').classList.contains('dragging');"), false);

  drag(".folder-card[data-drop-folder=\"Lavoro\"]", 0, false);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.drag-ghost') && "
                            "document.querySelector('.folder-card.targeted')?.dataset.dropFolder === 'Lavoro';",
                            5s))
      << app->diagnosis();
  keep(*app, "drag");
  app->execute("window.dispatchEvent(new PointerEvent('pointerup', {bubbles: true})); return true;");
  ASSERT_TRUE(eventually([&] {
    auto files = host_files(hosts);
    return files.contains("Lavoro/web.ortivane") && !files.contains("web.ortivane");
  }, 10s)) << testing::PrintToString(host_files(hosts));
  EXPECT_EQ(host_files(hosts)["Lavoro/web.ortivane"], std::vector<std::string>{id});

  // Into the folder, then back to the root by the breadcrumb's "Hosts".
  app->execute("document.querySelector('.folder-card').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); "
               "return true;");
  ASSERT_TRUE(has_card(*app, id));
  drag(".crumb[data-drop-folder=\"\"]", 0, true);
  ASSERT_TRUE(eventually([&] { return host_files(hosts).contains("web.ortivane"); }, 10s))
      << testing::PrintToString(host_files(hosts));
}

// A folder of many hosts puts only the cards in view in the page; the others come in by scrolling and by moving
// the focus along the cards with the keyboard, and a search over them behaves the same.
TEST_P(Hosts, AFolderOfManyHostsIsReachedByScrollAndKeyboard) {
  auto app = start();
  ASSERT_TRUE(app);
  json hosts = json::array();
  char id[40];
  for (int i = 0; i < 60; ++i) {
    std::snprintf(id, sizeof id, "D4000000-0000-4000-8000-%012d", i);
    char name[16];
    std::snprintf(name, sizeof name, "nodo %02d", i);
    hosts.push_back(host_record(id, name, "Molti"));
  }
  auto saved = app->invoke("store_save", json{{"archive", archive_of(hosts)}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.folder-card[data-drop-folder=\"Molti\"]');", 10s))
      << app->diagnosis();
  app->execute("document.querySelector('.folder-card').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); "
               "return true;");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#host-list .grid')?.dataset.count === '60';", 5s));
  const std::string shown = "return [...document.querySelectorAll('#host-list .host-card .card-title')].map((t) => t.textContent);";
  const auto first = app->execute(shown);
  ASSERT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), 60u) << "every card is in the page";
  EXPECT_EQ(first[0], "nodo 00");
  keep(*app, "many");

  // Scrolling to the end brings the last cards in, and back to the top the first ones.
  auto shows = [&](const std::string& name) {
    return eventually([&] {
      return app->execute("return [...document.querySelectorAll('#host-list .card-title')].some((t) => "
                          "t.textContent === arguments[0]);",
                          json::array({name})) == true;
    }, 5s);
  };
  app->execute("const l = document.querySelector('#host-list'); l.scrollTop = l.scrollHeight; return true;");
  EXPECT_TRUE(shows("nodo 59")) << testing::PrintToString(app->execute(shown));
  app->execute("document.querySelector('#host-list').scrollTop = 0; return true;");
  EXPECT_TRUE(shows("nodo 00")) << testing::PrintToString(app->execute(shown));

  // From the first card's first button, the Tab key reaches the last card: each focused card is scrolled into
  // view, which brings the next rows in.
  app->execute("document.querySelector('#host-list .host-card button').focus(); return true;");
  const std::string focused =
      "return document.activeElement?.closest('.host-card')?.querySelector('.card-title')?.textContent ?? '';";
  std::string at;
  for (int press = 0; press < 60 * 3 && at != "nodo 59"; ++press) {
    app->driver("POST", "/actions",
                {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"},
                                           {"actions", json::array({{{"type", "keyDown"}, {"value", "\uE004"}},
                                                                    {{"type", "keyUp"}, {"value", "\uE004"}}})}}})}});
    // One frame for the scroll that the focus caused and the rows it brings.
    app->execute_async("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
    at = app->execute(focused).get<std::string>();
    ASSERT_FALSE(at.empty()) << "the focus left the cards after " << press << " presses";
  }
  EXPECT_EQ(at, "nodo 59");
  app->driver("DELETE", "/actions", nullptr);

  // A search over the same hosts: the list counts every match and scrolls to the last one.
  type(*app, "#host-search", "nodo");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#host-results')?.dataset.count === '60';", 5s));
  app->execute("const l = document.querySelector('#host-list'); l.scrollTop = l.scrollHeight; return true;");
  EXPECT_TRUE(shows("nodo 59")) << testing::PrintToString(app->execute(shown));
  keep(*app, "many-search-end");
}

// A large store's edit travels as pieces of the state the page holds (a few hundred bytes instead of the whole
// archive); the program saves exactly the edited hosts, and another window, which holds the state before, ends up
// with the whole new state.
TEST_P(Hosts, AnEditOfALargeStoreTravelsAsPiecesAndEveryWindowGetsTheWholeState) {
  auto app = start();
  ASSERT_TRUE(app);
  const fs::path root = app->data_dir() / "Hosts";
  json hosts = json::array();
  char id[40];
  for (int i = 0; i < 600; ++i) {
    std::snprintf(id, sizeof id, "E5000000-0000-4000-8000-%012d", i);
    hosts.push_back(host_record(id, "nodo " + std::to_string(i) + " é 😀", "Cartella " + std::to_string(i % 7)));
  }
  auto saved = app->invoke("store_save", json{{"archive", archive_of(hosts)}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const auto files_before = host_files(root);
  ASSERT_EQ(files_before.size(), 600u);

  // A second window, whose page takes the store as it starts.
  const std::string main_handle = app->window_handle();
  ASSERT_TRUE(app->invoke("open_window", json::object()).contains("ok"));
  const std::string second = app->other_window(main_handle);
  ASSERT_FALSE(second.empty());
  app->switch_to_window(second);
  ASSERT_TRUE(app->wait_ready());
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.folder-card');", 10s)) << app->diagnosis();

  // The first window edits one host through the page's own bridge, watching what it posts.
  app->switch_to_window(main_handle);
  auto outcome = app->execute_async(R"(
    const done = arguments[0];
    const handler = window.webkit.messageHandlers.ortivane;
    const post = handler.postMessage.bind(handler);
    const posted = [];
    handler.postMessage = (text) => { posted.push(String(text)); return post(text); };
    const call = window.__ortivaneCall;
    call('store_start', {untitled: 'Senza nome'}).then((info) => {
      const archive = {...info.archive, connections: [...info.archive.connections]};
      archive.connections[300] = {...archive.connections[300], name: 'cambiato 😁', notes: 'nota'};
      return call('store_save', {archive}).then((state) => {
        handler.postMessage = post;
        const save = posted.find((t) => t.includes('"store_save"'));
        done({size: save.length, pieces: save.includes('"deltas"'), name: state.archive.connections[300].name,
              count: state.archive.connections.length});
      });
    }).catch((error) => done({error: String(error)}));)");
  ASSERT_FALSE(outcome.contains("error")) << outcome.dump();
  EXPECT_TRUE(outcome["pieces"].get<bool>());
  EXPECT_LT(outcome["size"].get<int>(), 2000) << "the archive went whole";
  EXPECT_EQ(outcome["name"], "cambiato 😁");
  EXPECT_EQ(outcome["count"], 600);

  // On disk: the one host file renamed with its new name, every other file as it was.
  auto files_after = host_files(root);
  ASSERT_EQ(files_after.size(), 600u);
  EXPECT_TRUE(files_after.contains("Cartella 6/cambiato 😁.ortivane")) << testing::PrintToString(files_after);
  std::size_t same = 0;
  for (const auto& [path, ids] : files_before) same += files_after.contains(path) && files_after.at(path) == ids;
  EXPECT_EQ(same, 599u);

  // The second window heard the change as pieces of the state it held: asked again, the program names that very
  // state, which the page holds as it rebuilt it, and the view shows the renamed host.
  app->switch_to_window(second);
  auto held = app->execute_async(R"(
    const done = arguments[0];
    const handler = window.webkit.messageHandlers.ortivane;
    const post = handler.postMessage.bind(handler);
    let reply = '';
    handler.postMessage = (text) => post(text).then((r) => { reply = String(r); return r; });
    window.__ortivaneCall('store_start', {untitled: 'Senza nome'}).then((info) => {
      handler.postMessage = post;
      done({reply: reply.slice(0, 40), name: info.archive.connections[300].name, notes: info.archive.connections[300].notes,
            count: info.archive.connections.length});
    }).catch((error) => done({error: String(error)}));)");
  ASSERT_FALSE(held.contains("error")) << held.dump();
  EXPECT_TRUE(held["reply"].get<std::string>().starts_with("{\"okEvent\":")) << held.dump();
  EXPECT_EQ(held["name"], "cambiato 😁");
  EXPECT_EQ(held["notes"], "nota");
  EXPECT_EQ(held["count"], 600);
  type(*app, "#host-search", "cambiato");
  EXPECT_TRUE(app->wait_for("return document.querySelector('#host-results')?.dataset.count === '1';", 5s))
      << app->diagnosis();
  keep(*app, "large-store-edited");
}

TEST_P(Hosts, ArchivesFromTheCommandLineASecondStartAndTheImportDialog) {
  support::TempDir dir("ortivane-import");
  const fs::path first = dir.path() / "primo.ortivane";
  const fs::path second = dir.path() / "secondo.ORTIVANE";
  const fs::path exported = dir.path() / "esportato.ortivane";
  // Folder paths that would leave the hosts folder are cleaned on import.
  support::write_file(first, archive_of(json::array({host_record("C3000000-0000-4000-8000-000000000001", "uno", "../fuori"),
                                                     host_record("C3000000-0000-4000-8000-000000000002", "due")}))
                                 .dump(2));
  support::write_file(second, archive_of(json::array({host_record("C3000000-0000-4000-8000-000000000002", "due"),
                                                      host_record("C3000000-0000-4000-8000-000000000003", "tre")}))
                                  .dump(2));
  support::write_file(dir.path() / "answers.json",
                      json::array({exported.string(), json::array({exported.string()})}).dump());

  auto app = start({.args = {first.string(), "--dialog-answers", (dir.path() / "answers.json").string()},
                    .data_dir_arg = false});
  ASSERT_TRUE(app);
  EXPECT_EQ(notice(*app), text("Importati 2 host, 0 già presenti. Password e chiavi non sono incluse: vanno reinserite se servono.",
                               "Imported 2 hosts, 0 already present. Passwords and keys are not included: enter them again if needed."));
  keep(*app, "import-notice");
  press_button(*app, "OK");
  const fs::path hosts = app->root() / "config" / "Ortivane" / "Hosts";
  ASSERT_TRUE(eventually([&] { return host_files(hosts).size() == 2; }, 10s)) << testing::PrintToString(host_files(hosts));
  EXPECT_TRUE(host_files(hosts).contains("fuori/uno.ortivane")) << testing::PrintToString(host_files(hosts));

  // A second start hands its archive to the running program and ends.
  std::map<std::string, std::string> env;
  for (const auto& entry : app->environment())
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  env["LANGUAGE"] = language();
  std::string out;
  EXPECT_EQ(support::run({e2e::program_path().string(), second.string()}, &out, {}, env), 0) << out;
  EXPECT_EQ(notice(*app), text("Importati 1 host, 1 già presenti. Password e chiavi non sono incluse: vanno reinserite se servono.",
                               "Imported 1 hosts, 1 already present. Passwords and keys are not included: enter them again if needed."));
  press_button(*app, "OK");
  ASSERT_TRUE(eventually([&] { return host_files(hosts).size() == 3; }, 10s));

  // Export "tre", remove it, and import the exported file: the same host comes back.
  const std::string id = "C3000000-0000-4000-8000-000000000003";
  ASSERT_TRUE(has_card(*app, id));
  const json original = json::parse(support::read_file(hosts / "tre.ortivane"))["connections"][0];
  context_menu(*app, ".host-card[data-host-id=\"" + id + "\"]");
  keep(*app, "host-menu");
  choose(*app, text("Esporta host…", "Export hosts…"));
  ASSERT_TRUE(eventually([&] { return fs::exists(exported); }, 10s));
  context_menu(*app, ".host-card[data-host-id=\"" + id + "\"]");
  choose(*app, text("Elimina…", "Delete…"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal .btn.danger');"));
  keep(*app, "remove-confirm");
  click(*app, ".modal .btn.danger");
  ASSERT_TRUE(eventually([&] { return host_files(hosts).size() == 2; }, 10s));
  click(*app, "#import-hosts");
  EXPECT_EQ(notice(*app), text("Importati 1 host, 0 già presenti. Password e chiavi non sono incluse: vanno reinserite se servono.",
                               "Imported 1 hosts, 0 already present. Passwords and keys are not included: enter them again if needed."));
  press_button(*app, "OK");
  ASSERT_TRUE(eventually([&] { return host_files(hosts).contains("tre.ortivane"); }, 10s));
  json back = json::parse(support::read_file(hosts / "tre.ortivane"))["connections"][0];
  back.erase("modified");
  json expected = original;
  expected.erase("modified");
  EXPECT_EQ(back, expected);
}

TEST_P(Hosts, AGeneratedKeyLogsInAndAChangedHostKeyIsRefusedUntilForgotten) {
  auto app = start_with_keyring();
  ASSERT_TRUE(app);

  // The key ring: generate an Ed25519 key, setting the key-ring password on the way.
  click(*app, "#section-keys");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#keys-view');"));
  keep(*app, "keys-empty");
  click(*app, "#generate-key");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#generate-form');"));
  type(*app, "#generate-label", "portatile");
  type(*app, "#key-password", "segreta-lunga");
  type(*app, "#key-password-repeat", "segreta-lunga");
  keep(*app, "generate");
  click(*app, "#generate-save");
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('#key-list .row-card').length === 1;", 30s))
      << app->diagnosis();
  keep(*app, "keys");
  auto ring = app->invoke("keys_state");
  ASSERT_TRUE(ring.contains("ok")) << ring.dump();
  const std::string key_id = ring["ok"]["keys"][0]["id"];
  const std::string public_key = ring["ok"]["keys"][0]["publicKey"];

  support::SshdOptions options;
  options.password = false;
  options.keyboard_interactive = false;
  options.authorized_keys = {public_key};
  auto server = support::Sshd::start(options);
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();

  // A stale key for the server's address: what a server whose key changed looks like.
  support::TempDir keys("ortivane-otherkey");
  auto other = support::make_key(keys, "other");
  const std::string other_base64 = other.public_line.substr(other.public_line.find(' ') + 1,
                                                           other.public_line.rfind(' ') - other.public_line.find(' ') - 1);
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  support::write_file(app->data_dir() / "known_hosts.json", json{{address, "ssh-ed25519:" + other_base64}}.dump());

  // A new host with that key, through the editor.
  click(*app, "#section-hosts");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#add-host');"));
  click(*app, "#add-host");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#connection-editor');"));
  type(*app, "#editor-name", "server");
  type(*app, "#editor-host", "127.0.0.1");
  type(*app, "#editor-port", std::to_string(server->port()));
  type(*app, "#editor-user", support::Sshd::user());
  choose_option(*app, "#editor-auth", "privateKey");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#editor-key');"));
  choose_option(*app, "#editor-key", key_id);
  click(*app, "#editor-test");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#editor-test-result');", 30s)) << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector('#editor-test-result').dataset.tone;"), "error");
  EXPECT_EQ(app->execute("return document.querySelector('#editor-test-result').textContent;"),
            text("Test non riuscito: La chiave host di " + address + " e' cambiata: connessione rifiutata.",
                 "Test failed: The host key of " + address + " has changed: connection refused."));
  app->execute("document.querySelector('#editor-test-result').scrollIntoView({block: 'center'}); return true;");
  keep(*app, "test-refused");
  click(*app, "#editor-done");

  // The known-hosts view forgets the stale key.
  click(*app, "#section-knownHosts");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('[data-known-host]');")) << app->diagnosis();
  keep(*app, "known-hosts");
  press_button(*app, text("Dimentica", "Forget"), "#known-hosts");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#known-hosts-empty');")) << app->diagnosis();
  keep(*app, "known-hosts-empty");

  // Now the test logs in with the generated key.
  click(*app, "#section-hosts");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.host-card');"));
  app->execute("document.querySelector('.host-card .card-buttons button:last-child').click(); return true;");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#editor-test');"));
  click(*app, "#editor-test");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#editor-test-result')?.dataset.tone === 'ok';", 30s))
      << app->execute("return document.querySelector('#editor-test-result')?.textContent ?? 'no result';").dump()
      << server->log();
  app->execute("document.querySelector('#editor-test-result').scrollIntoView({block: 'center'}); return true;");
  keep(*app, "test-ok");
  EXPECT_NE(server->log().find("Accepted publickey"), std::string::npos) << server->log();
  // The accepted key is saved again, and the connection test left no session behind.
  EXPECT_NE(support::read_file(app->data_dir() / "known_hosts.json").find(address), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server->log().find("Disconnected from user") != std::string::npos; }))
      << server->log();
}

// In the default window two names that begin alike are cut to the same "Prova p…": the pointer on a cut name or
// address shows the whole text as a tooltip; a name shown whole has none.
TEST_P(Hosts, ACutNameOrAddressShowsWholeUnderThePointer) {
  if (auto missing = e2e::x_input_skip_reason(); !missing.empty()) GTEST_SKIP() << missing;
  auto app = start();
  ASSERT_TRUE(app);
  e2e::Pointer pointer(*app);
  auto keys = host_record("6A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", "Prova portachiavi");
  keys["host"] = "portachiavi.prova.esempio.com";
  auto saved = app->invoke("store_save", {{"archive", archive_of(json::array({
                                                          host_record("1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B", "Prova password"),
                                                          keys,
                                                          host_record("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", "web"),
                                                      }))}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(app->wait_for("return document.querySelectorAll('.host-card').length === 3;")) << app->diagnosis();
  ASSERT_EQ(app->execute("return [window.innerWidth, window.innerHeight];"), json::array({1100, 720}));

  const auto line = [](const std::string& id, const std::string& part) {
    return ".host-card[data-host-id=\"" + id + "\"] " + part;
  };
  const std::string password = line("1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B", ".card-title");
  const std::string keys_title = line("6A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", ".card-title");
  const std::string keys_address = line("6A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", ".card-detail");
  const std::string web = line("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", ".card-title");
  const auto cut = [&](const std::string& selector) {
    return app->execute("const e = document.querySelector(arguments[0]); return e.scrollWidth > e.clientWidth;",
                        json::array({selector}));
  };
  ASSERT_EQ(cut(password), true);
  ASSERT_EQ(cut(keys_title), true);
  ASSERT_EQ(cut(keys_address), true);
  ASSERT_EQ(cut(web), false);
  keep(*app, "cards-cut");

  // The tooltip the line under the pointer carries, once the page has seen the pointer there.
  const auto under_pointer = [&](const std::string& selector) {
    EXPECT_TRUE(pointer.click_on(*app, selector, 0)) << selector;
    EXPECT_TRUE(app->wait_for("return document.querySelector(" + json(selector).dump() + ").matches(':hover');", 5s))
        << selector;
    return app->execute("return document.querySelector(arguments[0]).getAttribute('title');", json::array({selector}));
  };
  EXPECT_EQ(under_pointer(password), "Prova password");
  // The tooltip shows: a pop-up window of its own on the display.
  EXPECT_TRUE(eventually([&] { return !e2e::popups(pointer.env()).empty(); }, 10s));
  EXPECT_TRUE(e2e::keep_screen(pointer.env(), "hosts-card-tooltip-" + language() + ".png"));
  EXPECT_EQ(under_pointer(keys_title), "Prova portachiavi");
  auto address = app->execute("return document.querySelector(arguments[0]).textContent;", json::array({keys_address}));
  EXPECT_NE(address.get<std::string>().find("portachiavi.prova.esempio.com"), std::string::npos) << address;
  EXPECT_EQ(under_pointer(keys_address), address);
  EXPECT_EQ(under_pointer(web), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Languages, Hosts, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
