// The SFTP tab and the port forwarding view in the real program, in Italian and in English, against a real sshd:
// a folder tree uploaded by the button and a file dropped from outside, the tree downloaded into another local
// folder and compared byte for byte, rename, new folder and delete; forwarding rules started from the view carry
// HTTP requests through a local forward and through SOCKS5, a stopped rule frees its port, and a lost network
// shows as failed. Every screen is kept as transfers-<screen>-<language>.png in the build folder.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using support::eventually;

// Every file below a folder by its relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = support::read_file(it->path());
    else if (it->is_directory()) out[fs::relative(it->path(), root).string() + "/"] = "";
  }
  return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Connections the server still serves: its children.
int server_sessions(int server_pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == server_pid) ++count;
  }
  return count;
}

class Transfers : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
    m_server = support::Sshd::start();
    if (!m_server) GTEST_SKIP() << support::Sshd::skip_reason();
  }

  const std::string& language() const { return GetParam(); }
  std::string text(const std::string& it, const std::string& en) const { return language() == "it" ? it : en; }

  std::unique_ptr<e2e::AppSession> start() {
    e2e::AppSession::Options options;
    options.language = language();
    auto app = e2e::start_ready(options);
    if (app) {
      EXPECT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
    }
    return app;
  }

  json host(json forwards = nullptr, std::uint16_t port = 0) const {
    json record{{"id", "C3000000-0000-4000-8000-000000000003"},
                {"name", "server"},
                {"host", "127.0.0.1"},
                {"port", port != 0 ? port : m_server->port()},
                {"username", support::Sshd::user()},
                {"auth", "password"},
                {"folder", ""},
                {"notes", ""},
                {"keyPath", ""},
                {"requireBiometrics", false}};
    if (!forwards.is_null()) record["forwards"] = std::move(forwards);
    return record;
  }

  static void save_hosts(e2e::AppSession& app, json hosts) {
    json archive{{"version", 2}, {"connections", std::move(hosts)}, {"folders", json::array()},
                 {"folderDates", json::object()}, {"deleted", json::array()}};
    auto saved = app.invoke("store_save", json{{"archive", archive}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }

  void keep(e2e::AppSession& app, const std::string& screen) {
    std::string png = app.screenshot_png();
    fs::create_directories(e2e::artifact_dir());
    std::ofstream(e2e::artifact_dir() / ("transfers-" + screen + "-" + language() + ".png"), std::ios::binary) << png;
  }

  static bool run(e2e::AppSession& app, const std::string& script, const json& args = json::array()) {
    return app.execute(script, args) == true;
  }

  static void click(e2e::AppSession& app, const std::string& selector) {
    ASSERT_TRUE(run(app, "const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; "
                         "e.click(); return true;", json::array({selector})))
        << selector;
  }

  // A field's value as typed, then its input event.
  static void type(e2e::AppSession& app, const std::string& selector, const std::string& value) {
    ASSERT_TRUE(run(app, R"(
      const [selector, value] = arguments;
      const e = document.querySelector(selector);
      if (!e) return false;
      e.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, value);
      e.dispatchEvent(new Event('input', {bubbles: true}));
      return true;)", json::array({selector, value})))
        << selector;
  }

  static void submit_modal(e2e::AppSession& app) {
    ASSERT_TRUE(run(app, "const f = document.querySelector('.modal form'); if (!f) return false; f.requestSubmit(); "
                         "return true;"));
  }

  // Answers the connection's password question in the dialog.
  void answer_password(e2e::AppSession& app) {
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.modal input[type=password]');")) << app.diagnosis();
    type(app, ".modal input[type=password]", support::Sshd::password());
    submit_modal(app);
  }

  static void context_item(e2e::AppSession& app, const std::string& selector, const std::string& label) {
    ASSERT_TRUE(run(app, R"(
      const e = document.querySelector(arguments[0]);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 10,
                                                    clientY: r.top + 5, button: 2}));
      return true;)", json::array({selector})))
        << selector;
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.menu');", 5s));
    ASSERT_TRUE(run(app, R"(
      const item = [...document.querySelectorAll('.menu .menu-item')].find((b) => b.textContent === arguments[0]);
      if (!item || item.disabled) return false;
      item.click();
      return true;)", json::array({label})))
        << label;
  }

  // Lists a folder in a pane through its path line.
  static void go_to(e2e::AppSession& app, const std::string& side, const fs::path& folder) {
    click(app, "[data-pane=" + side + "] .pane-path");
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('[data-pane=" + side + "] .pane-path-input');", 5s));
    type(app, "[data-pane=" + side + "] .pane-path-input", folder.string());
    ASSERT_TRUE(run(app, "document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', "
                         "{key: 'Enter', bubbles: true})); return true;",
                    json::array({"[data-pane=" + side + "] .pane-path-input"})));
    ASSERT_TRUE(app.wait_for("const p = document.querySelector('[data-pane=" + side +
                                 "] .pane-path'); return !!p && p.textContent === " + json(folder.string()).dump() + ";",
                             10s))
        << app.diagnosis();
  }

  static std::string entry(const std::string& side, const std::string& name) {
    return "[data-pane=" + side + "] [data-name=" + json(name).dump() + "]";
  }

  static bool listed(e2e::AppSession& app, const std::string& side, const std::string& name, bool present = true) {
    return app.wait_for(std::string("return ") + (present ? "" : "!") + "document.querySelector(" +
                            json(entry(side, name)).dump() + ") && !document.querySelector('#transfer-bar');",
                        30s);
  }

  // A fresh folder of the test account's own, for one test and language.
  fs::path remote_folder(const std::string& name) {
    passwd* account = getpwnam(support::Sshd::user().c_str());
    if (!account) return {};
    fs::path folder = fs::path(account->pw_dir) / (name + "-" + language());
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0) return {};
    return folder;
  }

  // Opens SFTP on the saved host from its card, answers the password and waits for both panes.
  void open_sftp(e2e::AppSession& app) {
    save_hosts(app, json::array({host()}));
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.host-card');")) << app.diagnosis();
    context_item(app, ".host-card", text("Apri SFTP", "Open SFTP"));
    answer_password(app);
    ASSERT_TRUE(app.wait_for(
        "return !!document.querySelector('.sftp-tab[data-state=connected] [data-pane=remote] .pane-path') && "
        "!!document.querySelector('[data-pane=local] .pane-path');"))
        << app.diagnosis();
  }

  std::unique_ptr<support::Sshd> m_server;
};

TEST_P(Transfers, SftpTabUploadsDownloadsRenamesAndDeletes) {
  const fs::path remote = remote_folder("e2e-sftp");
  ASSERT_FALSE(remote.empty());

  auto app = start();
  ASSERT_TRUE(app);
  const fs::path work = app->root() / "home" / "work";
  const fs::path source = work / "src";
  support::write_file(source / "top.bin", random_bytes(300'000, 1));
  support::write_file(source / "a" / "b" / "deep.txt", "profondo\n");
  support::write_file(source / "a" / "empty.bin", "");
  support::write_file(source / ".hidden", random_bytes(70'000, 2));
  fs::create_directories(source / "vuota");
  support::write_file(work / "dropped.txt", "lasciato cadere\n");
  fs::create_directories(work / "dst");

  open_sftp(*app);
  EXPECT_EQ(app->execute("return document.querySelector('[data-pane=remote] .pane-path').textContent;"),
            remote.parent_path().string());

  go_to(*app, "local", work);
  go_to(*app, "remote", remote);

  // Upload by the button.
  click(*app, entry("local", "src"));
  click(*app, "#sftp-upload");
  ASSERT_TRUE(listed(*app, "remote", "src")) << app->diagnosis();
  EXPECT_EQ(tree(remote / "src"), tree(source));
  keep(*app, "uploaded");

  // A file dropped from another program onto the remote pane (the page's drop event, in physical pixels).
  ASSERT_TRUE(run(*app, R"(
    const r = document.querySelector('[data-pane=remote]').getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const position = {x: (r.left + r.width / 2) * ratio, y: (r.top + r.height / 2) * ratio};
    window.__ortivane.dispatch('ortivane://drag-drop', {type: 'over', position});
    window.__ortivane.dispatch('ortivane://drag-drop', {type: 'drop', paths: [arguments[0]], position});
    return true;)", json::array({(work / "dropped.txt").string()})));
  ASSERT_TRUE(listed(*app, "remote", "dropped.txt")) << app->diagnosis();
  EXPECT_EQ(support::read_file(remote / "dropped.txt"), "lasciato cadere\n");

  // Download into another local folder.
  go_to(*app, "local", work / "dst");
  click(*app, entry("remote", "src"));
  click(*app, "#sftp-download");
  ASSERT_TRUE(listed(*app, "local", "src")) << app->diagnosis();
  EXPECT_EQ(tree(work / "dst" / "src"), tree(source));

  // Rename to a trimmed name; a new folder; delete with its question.
  context_item(*app, entry("remote", "src"), text("Rinomina…", "Rename…"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input');", 5s));
  type(*app, ".modal input", "  copia ");
  submit_modal(*app);
  ASSERT_TRUE(listed(*app, "remote", "copia")) << app->diagnosis();
  EXPECT_TRUE(fs::is_directory(remote / "copia"));

  click(*app, "[data-pane=remote] [data-action=mkdir]");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal input');", 5s));
  type(*app, ".modal input", "nuova");
  submit_modal(*app);
  ASSERT_TRUE(listed(*app, "remote", "nuova")) << app->diagnosis();
  EXPECT_TRUE(fs::is_directory(remote / "nuova"));

  context_item(*app, entry("remote", "copia"), text("Elimina…", "Delete…"));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.modal .btn.danger');", 5s));
  EXPECT_EQ(app->execute("return document.querySelector('.modal h2').textContent;"),
            text("Eliminare “copia” dal server?", "Delete “copia” from the server?"));
  keep(*app, "delete");
  click(*app, ".modal .btn.danger");
  ASSERT_TRUE(listed(*app, "remote", "copia", false)) << app->diagnosis();
  EXPECT_FALSE(fs::exists(remote / "copia"));
  EXPECT_TRUE(fs::exists(remote / "nuova"));
  keep(*app, "browser");

  // Closing the tab ends the server's session.
  click(*app, ".tab .tab-close");
  EXPECT_TRUE(eventually([&] { return server_sessions(m_server->pid()) == 0; }, 10s)) << m_server->log();
  fs::remove_all(remote);
}

TEST_P(Transfers, ForwardRulesCarryRequestsStopAndShowALostSession) {
  auto web = support::LoopbackServer::start(support::LoopbackServer::Mode::http);
  ASSERT_TRUE(web);
  const std::uint16_t local_port = support::free_port();
  const std::uint16_t socks_port = support::free_port();
  json rules = json::array({
      {{"id", "F1000000-0000-4000-8000-000000000001"}, {"name", "web"}, {"kind", "local"}, {"localPort", local_port},
       {"remoteHost", "127.0.0.1"}, {"remotePort", web->port()}},
      {{"id", "F2000000-0000-4000-8000-000000000002"}, {"name", ""}, {"kind", "dynamic"}, {"localPort", socks_port},
       {"remoteHost", "localhost"}, {"remotePort", 80}},
  });
  // The rules reach the server through a relay, whose cut is a lost network.
  auto relay = support::Relay::start(m_server->port());
  ASSERT_TRUE(relay);
  auto app = start();
  ASSERT_TRUE(app);
  save_hosts(*app, json::array({host(rules, relay->port())}));
  click(*app, "#section-forwarding");
  const std::string local_rule = "[data-rule-id=\"F1000000-0000-4000-8000-000000000001\"]";
  const std::string socks_rule = "[data-rule-id=\"F2000000-0000-4000-8000-000000000002\"]";
  ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + json(local_rule).dump() + ");")) << app->diagnosis();
  keep(*app, "rules");

  auto state_of = [&](const std::string& rule) {
    return app->execute("const e = document.querySelector(arguments[0]); return e ? e.dataset.state : '';",
                        json::array({rule}))
        .get<std::string>();
  };
  auto start_rule = [&](const std::string& rule) {
    click(*app, rule + " [data-action=start]");
    // The password typed for one rule may be remembered for the next one's connection.
    ASSERT_TRUE(eventually([&] {
      return state_of(rule) == "active" || run(*app, "return !!document.querySelector('.modal input[type=password]');");
    })) << app->diagnosis();
    if (state_of(rule) != "active") answer_password(*app);
    ASSERT_TRUE(eventually([&] { return state_of(rule) == "active"; })) << app->diagnosis();
  };

  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_EQ(support::run(argv, &out), 0);
    return out;
  };

  start_rule(local_rule);
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(local_port) + "/"}), web->body());
  start_rule(socks_rule);
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                  "http://127.0.0.1:" + std::to_string(web->port()) + "/"}),
            web->body());
  keep(*app, "active");

  // A stopped rule frees its port.
  click(*app, local_rule + " [data-action=stop]");
  ASSERT_TRUE(eventually([&] { return state_of(local_rule) == "stopped"; })) << app->diagnosis();
  EXPECT_NE(support::run({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(local_port) + "/"}), 0);

  // The network to the server is lost: the running rule shows its lost session.
  relay->cut();
  ASSERT_TRUE(eventually([&] { return state_of(socks_rule) == "failed"; }, 30s)) << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector(arguments[0] + ' .card-detail.error').textContent;",
                         json::array({socks_rule})),
            text("Connessione SSH interrotta.", "SSH connection interrupted."));
  keep(*app, "lost");
  EXPECT_TRUE(eventually([&] { return server_sessions(m_server->pid()) == 0; }, 10s)) << m_server->log();
}

INSTANTIATE_TEST_SUITE_P(Languages, Transfers, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
