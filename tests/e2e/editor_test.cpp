// The connection editor in the real program, in Italian and in English, typed into as a person types: real X key
// events on the Italian keyboard layout. A port the field cannot keep says its range while the host file keeps
// the last valid port; an address typed with blanks around it is saved without them and reaches a real sshd; a
// private-key file imported through the file dialog (its scripted answer) logs in. Every screen is kept as
// editor-<screen>-<language>.png in the build folder.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/fixture.hpp"
#include "tests/e2e/x_input.hpp"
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

INSTANTIATE_TEST_SUITE_P(Languages, Editor, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
