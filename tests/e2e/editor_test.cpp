// The connection editor and the forward rule editor in the real program, in Italian and in English, typed into as
// a person types: real X key events on the Italian keyboard layout, and the real pointer. A port the field cannot
// keep says its range while the host file keeps the last valid port, and once the field is left it shows that
// port, which is what is saved; the rule editor's "Salva" holds back meanwhile; a new host's name typed over is
// the name; an address typed with blanks around it is saved without them and reaches a real sshd; a private-key
// file imported through the file dialog (its scripted answer) logs in. Every screen is kept as
// editor-<screen>-<language>.png in the build folder.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/fixture.hpp"
#include "tests/e2e/x_input.hpp"
#include "tests/support/saved_hosts.hpp"
#include "tests/support/child.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The one host of the hosts folder as its file holds it, or an empty object while there is none.
json saved_host(const fs::path& hosts) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(hosts, ec), end; it != end; it.increment(ec)) {
    if (ec || !it->is_regular_file() || it->path().extension() != ".ortivane") continue;
    auto doc = json::parse(support::read_file(it->path()), nullptr, false);
    if (doc.is_object() && doc.contains("connections") && doc["connections"].size() == 1) return doc["connections"][0];
  }
  return json::object();
}

class Editor : public e2e::LanguageTest {
 protected:
  Editor() : LanguageTest("editor") {}
  void SetUp() override {
    if (auto missing = e2e::x_input_skip_reason(); !missing.empty()) GTEST_SKIP() << missing;
  }

  // The page's focus on a field, scrolled into view; the keys then come from the X server.
  static void focus_field(e2e::AppSession& app, const std::string& selector) {
    ASSERT_EQ(app.execute("const e = document.querySelector(arguments[0]); if (!e) return false; "
                          "e.scrollIntoView({block: 'center'}); e.focus(); return document.activeElement === e;",
                          json::array({selector})),
              true)
        << selector;
  }

  // Replaces what a field holds with `typed`, key by key.
  static void retype(e2e::AppSession& app, const e2e::Keyboard& keyboard, const std::string& selector,
                     const std::string& typed) {
    focus_field(app, selector);
    ASSERT_TRUE(keyboard.keys({"ctrl+a", "BackSpace"}));
    ASSERT_TRUE(app.wait_for("return document.querySelector('" + selector + "').value === '';", 5s)) << selector;
    ASSERT_TRUE(keyboard.type(typed));
  }

  static std::string value_of(e2e::AppSession& app, const std::string& selector) {
    return app.execute("return document.querySelector(arguments[0]).value;", json::array({selector}))
        .get<std::string>();
  }

  std::unique_ptr<testsupport::Keyring> m_keyring;
};

TEST_P(Editor, TypedPortsSayTheirRangeAndAnAddressIsSavedWithoutBlanks) {
  support::TempDir keys("ortivane-editor-keys");
  auto key = support::make_key(keys, "id_prova");
  support::SshdOptions options;
  options.password = false;
  options.keyboard_interactive = false;
  options.authorized_keys = {key.public_line};
  auto server = support::Sshd::start(options);
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();

  std::string why;
  m_keyring = testsupport::Keyring::start(why);
  ASSERT_TRUE(m_keyring) << "no Secret Service: " << why;
  // The file dialog of "Importa…" answers with the key file.
  const fs::path answers = keys.path() / "answers.json";
  std::ofstream(answers) << json::array({key.private_path.string()}).dump();

  auto app = e2e::start_ready({.args = {"--dialog-answers", answers.string()},
                               .language = language(),
                               .env = {"DBUS_SESSION_BUS_ADDRESS=" + m_keyring->bus_address()}});
  ASSERT_TRUE(app);
  e2e::Keyboard keyboard(*app);
  ASSERT_EQ(keyboard.set_layout("it"), "");
  ASSERT_TRUE(keyboard.focus());
  const fs::path hosts = app->data_dir() / "Hosts";

  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#add-host');")) << app->diagnosis();
  click(*app, "#add-host");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#connection-editor');"));

  // A letter of the Italian layout types as itself.
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'editor-name';", 5s));
  retype(*app, keyboard, "#editor-name", "Però");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#editor-name').value === 'Però';", 5s))
      << value_of(*app, "#editor-name");

  // An address with blanks before and after it: the field shows them, the host file does not.
  focus_field(*app, "#editor-host");
  ASSERT_TRUE(keyboard.type(" 127.0.0.1 "));
  ASSERT_TRUE(app->wait_for("return document.querySelector('#editor-host').value === ' 127.0.0.1 ';", 5s))
      << value_of(*app, "#editor-host");
  ASSERT_TRUE(support::eventually([&] { return saved_host(hosts).value("host", "") == "127.0.0.1"; }, 10s))
      << saved_host(hosts).dump();

  // Typed digit by digit, 99999 passes through 9999, the last port the record keeps; the field says the range.
  retype(*app, keyboard, "#editor-port", "99999");
  ASSERT_TRUE(
      app->wait_for("const e = document.querySelector('#editor-port'); "
                    "return e.value === '99999' && e.getAttribute('aria-invalid') === 'true';",
                    5s))
      << value_of(*app, "#editor-port");
  EXPECT_EQ(app->execute("return document.querySelector('#editor-port-range')?.textContent ?? '';"),
            text("Scrivi una porta da 1 a 65535.", "Enter a port from 1 to 65535."));
  keep(*app, "port-range");
  ASSERT_TRUE(support::eventually([&] { return saved_host(hosts).value("port", 0) == 9999; }, 10s))
      << saved_host(hosts).dump();

  const std::string port = std::to_string(server->port());
  retype(*app, keyboard, "#editor-port", port);
  ASSERT_TRUE(app->wait_for("return document.querySelector('#editor-port').value === '" + port +
                                "' && !document.querySelector('#editor-port-range');",
                            5s))
      << value_of(*app, "#editor-port");

  focus_field(*app, "#editor-user");
  ASSERT_TRUE(keyboard.type(support::Sshd::user()));
  ASSERT_TRUE(support::eventually([&] { return value_of(*app, "#editor-user") == support::Sshd::user(); }, 5s))
      << value_of(*app, "#editor-user");

  // The key file through the file dialog: its name shows, and it logs in.
  ASSERT_EQ(app->execute("const e = document.querySelector('#editor-auth'); e.value = 'privateKey'; "
                         "e.dispatchEvent(new Event('change', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#editor-passphrase');", 5s));
  press_button(*app, text("Importa…", "Import…"), "#connection-editor");
  const std::string imported = text("Chiave importata: id_prova", "Imported key: id_prova");
  ASSERT_TRUE(app->wait_for(
      "return document.querySelector('#connection-editor').textContent.includes('" + imported + "');", 10s))
      << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelectorAll('#connection-editor .form-note.error').length;"), 0);
  keep(*app, "key-imported");

  click(*app, "#editor-test");
  ASSERT_TRUE(app->wait_for("return document.querySelector('#editor-test-result')?.dataset.tone === 'ok';", 30s))
      << app->execute("return document.querySelector('#editor-test-result')?.textContent ?? 'no result';").dump()
      << server->log();
  app->execute("document.querySelector('#editor-test-result').scrollIntoView({block: 'center'}); return true;");
  keep(*app, "test-ok");
  EXPECT_NE(server->log().find("Accepted publickey"), std::string::npos) << server->log();
  click(*app, "#editor-done");

  ASSERT_TRUE(support::eventually(
      [&] {
        auto host = saved_host(hosts);
        return host.value("port", 0) == server->port() && host.value("keyPath", "") == "id_prova";
      },
      10s))
      << saved_host(hosts).dump();
  auto host = saved_host(hosts);
  EXPECT_EQ(host.value("name", ""), "Però");
  EXPECT_EQ(host.value("host", ""), "127.0.0.1");
  EXPECT_EQ(host.value("username", ""), support::Sshd::user());
  // The test's session is gone from the server.
  EXPECT_TRUE(support::eventually([&] { return support::ended_sessions(server->log()) >= 1; })) << server->log();
}

// "Nuovo host" opens the editor on the name, selected: typed over, it is the host's name. 99999 typed over the
// port 22 passes through 9999, which the host keeps; once the focus leaves the field it shows 9999, and "Fine"
// saves what the editor shows.
TEST_P(Editor, ANewHostKeepsTheNameAndThePortItShows) {
  auto app = e2e::start_ready({.language = language()});
  ASSERT_TRUE(app);
  e2e::Keyboard keyboard(*app);
  e2e::Pointer pointer(*app);
  ASSERT_EQ(keyboard.set_layout("it"), "");
  ASSERT_TRUE(keyboard.focus());
  const fs::path hosts = app->data_dir() / "Hosts";

  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#add-host');")) << app->diagnosis();
  ASSERT_TRUE(pointer.click_on(*app, "#add-host"));
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'editor-name';", 5s)) << app->diagnosis();
  ASSERT_TRUE(keyboard.type("Server prova"));
  ASSERT_TRUE(app->wait_for("return document.querySelector('#editor-name').value === 'Server prova';", 5s))
      << value_of(*app, "#editor-name");
  ASSERT_TRUE(support::eventually([&] { return saved_host(hosts).value("name", "") == "Server prova"; }, 10s))
      << saved_host(hosts).dump();

  // Tab past the folder, the tags and the address to the port, which Tab selects.
  ASSERT_TRUE(keyboard.keys({"Tab", "Tab", "Tab", "Tab"}));
  ASSERT_TRUE(app->wait_for("const e = document.activeElement; return e?.id === 'editor-port' && e.value === '22' && "
                            "e.selectionStart === 0 && e.selectionEnd === 2;",
                            5s))
      << app->execute("return document.activeElement?.id ?? 'none';").dump();
  ASSERT_TRUE(keyboard.type("99999"));
  ASSERT_TRUE(
      app->wait_for("const e = document.querySelector('#editor-port'); "
                    "return e.value === '99999' && e.getAttribute('aria-invalid') === 'true';",
                    5s))
      << value_of(*app, "#editor-port");
  ASSERT_TRUE(support::eventually([&] { return saved_host(hosts).value("port", 0) == 9999; }, 10s))
      << saved_host(hosts).dump();

  // The focus moves on: the field shows the port the host keeps.
  ASSERT_TRUE(keyboard.keys({"Tab"}));
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'editor-user';", 5s));
  ASSERT_TRUE(app->wait_for("const e = document.querySelector('#editor-port'); return e.value === '9999' && "
                            "!e.hasAttribute('aria-invalid') && !document.querySelector('#editor-port-range');",
                            5s))
      << value_of(*app, "#editor-port");
  keep(*app, "port-left");

  const std::string name = value_of(*app, "#editor-name");
  const int port = std::stoi(value_of(*app, "#editor-port"));
  ASSERT_TRUE(pointer.click_on(*app, "#editor-done"));
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#connection-editor');", 5s));
  ASSERT_TRUE(support::eventually(
      [&] {
        auto host = saved_host(hosts);
        return host.value("name", "") == name && host.value("port", 0) == port;
      },
      10s))
      << saved_host(hosts).dump();
  EXPECT_EQ(name, "Server prova");
  EXPECT_EQ(port, 9999);
}

// A new forward rule's local port typed over with 99999: "Salva" and Enter hold back while the field shows it;
// once the field is left it shows 9999, the port the rule keeps, and "Salva" saves that.
TEST_P(Editor, TheRuleEditorSavesOnlyThePortItShows) {
  auto app = e2e::start_ready({.language = language()});
  ASSERT_TRUE(app);
  e2e::Keyboard keyboard(*app);
  e2e::Pointer pointer(*app);
  ASSERT_EQ(keyboard.set_layout("it"), "");
  ASSERT_TRUE(keyboard.focus());
  const fs::path hosts = app->data_dir() / "Hosts";
  auto saved = app->invoke("store_save", {{"archive", support::host_archive(json::array({support::saved_host(
                                                          {.id = "5C1E7A20-4B3D-4E6F-9A8B-7C6D5E4F3A2B", .name = "web"})}))}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.host-card');")) << app->diagnosis();
  ASSERT_TRUE(pointer.click_on(*app, "#section-forwarding"));
  ASSERT_TRUE(app->wait_for("const b = document.querySelector('#new-rule'); return !!b && !b.disabled;", 5s));
  ASSERT_TRUE(pointer.click_on(*app, "#new-rule"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#rule-editor');", 5s));

  ASSERT_TRUE(pointer.click_on(*app, "#rule-local-port"));
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id === 'rule-local-port';", 5s));
  ASSERT_TRUE(keyboard.keys({"ctrl+a"}));
  ASSERT_TRUE(keyboard.type("99999"));
  ASSERT_TRUE(app->wait_for("const e = document.querySelector('#rule-local-port'); "
                            "return e.value === '99999' && e.getAttribute('aria-invalid') === 'true';",
                            5s))
      << value_of(*app, "#rule-local-port");
  EXPECT_EQ(app->execute("return document.querySelector('#rule-save').disabled;"), true);
  keep(*app, "rule-save-held");

  // Enter in the field saves nothing: the editor is still open when the Tab after it has moved the focus on.
  ASSERT_TRUE(keyboard.keys({"Return", "Tab"}));
  ASSERT_TRUE(app->wait_for("return document.activeElement?.id !== 'rule-local-port';", 5s));
  ASSERT_EQ(app->execute("return !!document.querySelector('#rule-editor');"), true);
  ASSERT_TRUE(app->wait_for("const e = document.querySelector('#rule-local-port'); return e.value === '9999' && "
                            "!e.hasAttribute('aria-invalid') && !document.querySelector('#rule-save').disabled;",
                            5s))
      << value_of(*app, "#rule-local-port");
  EXPECT_FALSE(saved_host(hosts).contains("forwards")) << saved_host(hosts).dump();

  ASSERT_TRUE(pointer.click_on(*app, "#rule-save"));
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#rule-editor');", 5s));
  ASSERT_TRUE(support::eventually([&] { return saved_host(hosts).contains("forwards"); }, 10s))
      << saved_host(hosts).dump();
  auto rules = saved_host(hosts)["forwards"];
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules[0].value("localPort", 0), 9999);
  EXPECT_EQ(rules[0].value("remotePort", 0), 80);
  EXPECT_EQ(app->execute("return document.querySelector('[data-rule-id] .card-detail')?.textContent ?? '';"),
            text("Locale", "Local") + " · 127.0.0.1:9999 → localhost:80");
}

INSTANTIATE_TEST_SUITE_P(Languages, Editor, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
