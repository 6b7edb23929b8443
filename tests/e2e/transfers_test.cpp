// The SFTP tab and the port forwarding view in the real program, in Italian and in English, against a real sshd:
// a folder tree uploaded by the button and files dragged in from another program, the tree downloaded into a local
// folder picked with the folder choice and compared byte for byte, rename, new folder and delete; large transfers
// cancelled both ways that leave the earlier copy; a refused login and a lost network that "Riconnetti" recovers
// from; forwarding rules made in the editor and started from the view carry HTTP requests through a local forward
// and through SOCKS5, a stopped rule frees its port, and a lost network shows as failed. After each test the
// program holds the descriptors it held before and the server serves no session. Every screen is kept as
// transfers-<screen>-<language>.png in the build folder.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/drag.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/saved_hosts.hpp"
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


// The program's own open descriptors (its window process, not the web processes), counted by kind: "socket",
// "pipe", an anonymous kind such as "anon_inode:[eventfd]", or a file's path. Left out are what the program opens
// by itself once and keeps: WebKit's memory-pressure monitor reads files below /proc and /sys from a timer, and
// the host store's folder watch (inotify) begins with its first poll.
std::map<std::string, int> program_descriptors(e2e::AppSession& app) {
  std::map<std::string, int> out;
  for (int pid : app.processes("ortivane")) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (target.starts_with("/proc/") || target.starts_with("/sys/") || target == "anon_inode:inotify") continue;
      if (auto bracket = target.find(":["); bracket != std::string::npos && !target.starts_with("anon_inode:"))
        target.resize(bracket);
      ++out[target];
    }
  }
  return out;
}

std::string describe(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [kind, n] : counts) out += kind + " ×" + std::to_string(n) + "\n";
  return out;
}

// The names in a folder, hidden ones and temporary files included.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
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

  std::unique_ptr<e2e::AppSession> start(std::vector<std::string> args = {}) {
    e2e::AppSession::Options options;
    options.language = language();
    options.args = std::move(args);
    auto app = e2e::start_ready(options);
    if (app) {
      EXPECT_TRUE(app->wait_for("return !!document.querySelector('#home');")) << app->diagnosis();
    }
    return app;
  }

  // The program started with scripted answers for its dialogs (in order), whose requests are kept in `requests`.
  std::unique_ptr<e2e::AppSession> start_with_dialogs(const fs::path& dir, const json& answers, const fs::path& requests) {
    support::write_file(dir / "answers.json", answers.dump());
    return start({"--dialog-answers", (dir / "answers.json").string(), "--dialog-requests", requests.string()});
  }

  static constexpr const char* host_id = "C3000000-0000-4000-8000-000000000003";

  json host(json forwards = nullptr, std::uint16_t port = 0) const {
    json record = support::saved_host({.id = host_id,
                                       .name = "server",
                                       .port = port != 0 ? port : m_server->port(),
                                       .username = support::Sshd::user()});
    if (!forwards.is_null()) record["forwards"] = std::move(forwards);
    return record;
  }

  static void save_hosts(e2e::AppSession& app, json hosts) {
    auto saved = app.invoke("store_save", json{{"archive", support::host_archive(std::move(hosts))}});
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

  static std::string read_text(e2e::AppSession& app, const std::string& selector) {
    json value = app.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                             json::array({selector}));
    return value.is_string() ? value.get<std::string>() : "<" + selector + " missing>";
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

  static void choose_option(e2e::AppSession& app, const std::string& selector, const std::string& value) {
    ASSERT_TRUE(run(app, R"(
      const [selector, value] = arguments;
      const e = document.querySelector(selector);
      if (!e || ![...e.options].some((o) => o.value === value)) return false;
      e.value = value;
      e.dispatchEvent(new Event('change', {bubbles: true}));
      return true;)", json::array({selector, value})))
        << selector << " = " << value;
  }

  static void submit_modal(e2e::AppSession& app) {
    ASSERT_TRUE(run(app, "const f = document.querySelector('.modal form'); if (!f) return false; f.requestSubmit(); "
                         "return true;"));
  }

  // Answers the connection's password question in the dialog.
  void answer_password(e2e::AppSession& app, const std::string& password = support::Sshd::password()) {
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.modal input[type=password]');")) << app.diagnosis();
    type(app, ".modal input[type=password]", password);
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

  static std::string path_line(const std::string& side) { return "[data-pane=" + side + "] .pane-path"; }

  // Waits until a pane lists this folder.
  static ::testing::AssertionResult shows(e2e::AppSession& app, const std::string& side, const fs::path& folder) {
    if (app.wait_for("const p = document.querySelector(" + json(path_line(side)).dump() + "); return !!p && p.textContent === " +
                         json(folder.string()).dump() + ";",
                     10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << side << " shows " << read_text(app, path_line(side)) << " with the error "
                                         << read_text(app, "[data-pane=" + side + "] .error-line") << ", not "
                                         << folder.string();
  }

  // Lists a folder in a pane through its path line.
  static void go_to(e2e::AppSession& app, const std::string& side, const fs::path& folder) {
    click(app, path_line(side));
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('[data-pane=" + side + "] .pane-path-input');", 5s));
    type(app, "[data-pane=" + side + "] .pane-path-input", folder.string());
    ASSERT_TRUE(run(app, "document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', "
                         "{key: 'Enter', bubbles: true})); return true;",
                    json::array({"[data-pane=" + side + "] .pane-path-input"})));
    ASSERT_TRUE(shows(app, side, folder));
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

  static fs::path remote_home() {
    passwd* account = getpwnam(support::Sshd::user().c_str());
    return account ? fs::path(account->pw_dir) : fs::path();
  }

  std::string tab_state(e2e::AppSession& app) {
    json state = app.execute("const t = document.querySelector('.sftp-tab'); return t ? t.dataset.state : '';");
    return state.is_string() ? state.get<std::string>() : "";
  }

  // Waits for the tab to connect (answering the password when asked) and for both panes.
  void connected(e2e::AppSession& app) {
    ASSERT_TRUE(eventually([&] {
      return tab_state(app) == "connected" || run(app, "return !!document.querySelector('.modal input[type=password]');");
    })) << app.diagnosis();
    if (tab_state(app) != "connected") answer_password(app);
    ASSERT_TRUE(app.wait_for(
        "return !!document.querySelector('.sftp-tab[data-state=connected] [data-pane=remote] .pane-path') && "
        "!!document.querySelector('[data-pane=local] .pane-path');"))
        << app.diagnosis();
  }

  // Opens SFTP on the saved host from its card, answers the password and waits for both panes.
  void open_sftp(e2e::AppSession& app, std::uint16_t port = 0) {
    save_hosts(app, json::array({host(nullptr, port)}));
    ASSERT_TRUE(app.wait_for("return !!document.querySelector('.host-card');")) << app.diagnosis();
    context_item(app, ".host-card", text("Apri SFTP", "Open SFTP"));
    connected(app);
  }

  // Closes the SFTP tab: its server session ends and the program is back to the descriptors it held before.
  void close_tab(e2e::AppSession& app, const std::map<std::string, int>& before) {
    click(app, ".tab .tab-close");
    EXPECT_TRUE(eventually([&] { return server_sessions(m_server->pid()) == 0; }, 10s)) << m_server->log();
    expect_descriptors(app, before);
  }

  static void expect_descriptors(e2e::AppSession& app, const std::map<std::string, int>& before) {
    // No kind holds more than before: what a tab leaks adds to its kind, while one WebKit holds only for a moment
    // (the shared memory of a frame on its way) may have been counted before and be gone now.
    auto none_added = [&] {
      auto now = program_descriptors(app);
      for (const auto& [kind, n] : now)
        if (auto it = before.find(kind); it == before.end() || n > it->second) return false;
      return true;
    };
    EXPECT_TRUE(eventually(none_added, 10s))
        << "before:\n" << describe(before) << "now:\n" << describe(program_descriptors(app));
  }

  static std::string state_of(e2e::AppSession& app, const std::string& rule) {
    json state = app.execute("const e = document.querySelector(arguments[0]); return e ? e.dataset.state : '';",
                             json::array({rule}));
    return state.is_string() ? state.get<std::string>() : "";
  }

  // "Avvia" on a rule, answering the password when asked, until the rule is active.
  void start_rule(e2e::AppSession& app, const std::string& rule) {
    click(app, rule + " [data-action=start]");
    // The password typed for one rule may be remembered for the next one's connection.
    ASSERT_TRUE(eventually([&] {
      return state_of(app, rule) == "active" || run(app, "return !!document.querySelector('.modal input[type=password]');");
    })) << app.diagnosis();
    if (state_of(app, rule) != "active") answer_password(app);
    ASSERT_TRUE(eventually([&] { return state_of(app, rule) == "active"; })) << app.diagnosis();
  }

  // What curl fetched with these arguments (and that it succeeded).
  static std::string fetch(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_EQ(support::run(argv, &out), 0);
    return out;
  }

  static bool refused(std::uint16_t port) {
    return support::run({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/"}) != 0;
  }

  std::unique_ptr<support::Sshd> m_server;
};

TEST_P(Transfers, SftpTabUploadsDownloadsRenamesAndDeletes) {
  const fs::path remote = remote_folder("e2e-sftp");
  ASSERT_FALSE(remote.empty());
  support::TempDir work("ortivane-sftp-local");
  const fs::path source = work.path() / "src";
  support::write_file(source / "top.bin", random_bytes(300'000, 1));
  support::write_file(source / "a" / "b" / "deep.txt", "profondo\n");
  support::write_file(source / "a" / "empty.bin", "");
  support::write_file(source / ".hidden", random_bytes(70'000, 2));
  fs::create_directories(source / "vuota");
  fs::create_directories(work.path() / "dst");
  ASSERT_EQ(tree(source).size(), 7u);

  // The folder choice is answered by the test: first the download folder, then a cancel.
  const fs::path requests = work.path() / "dialogs.jsonl";
  auto app = start_with_dialogs(work.path(), json::array({(work.path() / "dst").string(), nullptr}), requests);
  ASSERT_TRUE(app);
  const auto before = program_descriptors(*app);
  open_sftp(*app);
  EXPECT_EQ(read_text(*app, path_line("remote")), remote_home().string());

  go_to(*app, "local", work.path());
  go_to(*app, "remote", remote);

  // Upload by the button.
  click(*app, entry("local", "src"));
  click(*app, "#sftp-upload");
  ASSERT_TRUE(listed(*app, "remote", "src")) << app->diagnosis();
  EXPECT_EQ(tree(remote / "src"), tree(source));
  keep(*app, "uploaded");

  // Download into a folder picked with "Scegli la cartella locale"; a cancelled choice keeps the folder.
  click(*app, "[data-pane=local] [data-action=choose]");
  ASSERT_TRUE(shows(*app, "local", work.path() / "dst"));
  click(*app, "[data-pane=local] [data-action=choose]");
  ASSERT_TRUE(eventually([&] { return e2e::dialog_requests(requests).size() == 2; }, 10s))
      << e2e::dialog_requests(requests).dump();
  json asked = e2e::dialog_requests(requests);
  EXPECT_EQ(asked[0], (json{{"op", "open"}, {"window", "main"}, {"title", nullptr}, {"defaultPath", work.path().string()},
                            {"filters", json::array()}, {"multiple", false}, {"directory", true},
                            {"opensIn", work.path().string()}}));
  EXPECT_EQ(asked[1]["defaultPath"], (work.path() / "dst").string());
  click(*app, entry("remote", "src"));
  click(*app, "#sftp-download");
  ASSERT_TRUE(listed(*app, "local", "src")) << app->diagnosis();
  EXPECT_TRUE(shows(*app, "local", work.path() / "dst"));
  EXPECT_EQ(tree(work.path() / "dst" / "src"), tree(source));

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
  EXPECT_EQ(read_text(*app, ".modal h2"), text("Eliminare “copia” dal server?", "Delete “copia” from the server?"));
  keep(*app, "delete");
  click(*app, ".modal .btn.danger");
  ASSERT_TRUE(listed(*app, "remote", "copia", false)) << app->diagnosis();
  EXPECT_FALSE(fs::exists(remote / "copia"));
  EXPECT_TRUE(fs::exists(remote / "nuova"));
  keep(*app, "browser");

  close_tab(*app, before);
  fs::remove_all(remote);
}

// Files and a folder dragged from another program with the real pointer: dropped on the local pane they do
// nothing, dropped on the remote pane they are uploaded into its folder.
TEST_P(Transfers, FilesDraggedFromAnotherProgramUploadOntoTheRemotePane) {
  if (auto reason = e2e::drag_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
  const fs::path remote = remote_folder("e2e-drop");
  ASSERT_FALSE(remote.empty());
  support::TempDir work("ortivane-drop-local");
  const fs::path folder = work.path() / "cartella";
  support::write_file(folder / "uno.bin", random_bytes(200'000, 3));
  support::write_file(folder / "dentro" / "due.txt", "due\n");
  const fs::path file = work.path() / "nome con spazi è 100%.txt";
  support::write_file(file, random_bytes(5'000, 4));
  const fs::path stray = work.path() / "fuori.txt";
  support::write_file(stray, "fuori\n");

  auto app = start();
  ASSERT_TRUE(app);
  const auto before = program_descriptors(*app);
  open_sftp(*app);
  go_to(*app, "remote", remote);

  e2e::Pointer pointer(*app);
  auto origin = pointer.window_origin("Ortivane");
  ASSERT_TRUE(origin) << "the program's window was not found on the display";
  // The middle of a pane on the display.
  auto middle = [&](const std::string& side) {
    json at = app->execute(R"(
      const r = document.querySelector(`[data-pane=${arguments[0]}]`).getBoundingClientRect();
      const ratio = window.devicePixelRatio || 1;
      return [Math.round((r.left + r.width / 2) * ratio), Math.round((r.top + r.height / 2) * ratio)];)",
                           json::array({side}));
    return std::pair{origin->first + at[0].get<int>(), origin->second + at[1].get<int>()};
  };
  // Beside the program's window (1100 px wide at the display's left edge).
  auto drag = [&](const std::vector<std::string>& offer, const std::string& side, bool look) {
    auto source = e2e::DragSource::start(pointer, 1150, 40, 100, offer);
    ASSERT_TRUE(source) << "the drag source did not start";
    ASSERT_EQ(source->begin_drag(pointer), "");
    auto [x, y] = middle(side);
    ASSERT_TRUE(pointer.move(x, y));
    ASSERT_TRUE(pointer.move(x + 10, y + 10));
    const bool highlighted = side == "remote";
    EXPECT_TRUE(app->wait_for(std::string("return ") + (highlighted ? "" : "!") +
                                  "document.querySelector('[data-pane=remote]').classList.contains('dropping');",
                              10s))
        << side;
    if (look) keep(*app, "drop");
    ASSERT_TRUE(pointer.release());
    auto end = source->wait_line("end");
    ASSERT_TRUE(end) << source->seen();
    EXPECT_EQ(*end, "end 1 copy");
    EXPECT_TRUE(app->wait_for("return !document.querySelector('[data-pane=remote].dropping');", 10s));
  };

  drag({"--uri", e2e::file_uri(stray)}, "local", false);
  drag({"--uri", e2e::file_uri(folder), "--uri", e2e::file_uri(file)}, "remote", true);
  ASSERT_TRUE(listed(*app, "remote", file.filename().string())) << app->diagnosis();
  ASSERT_TRUE(listed(*app, "remote", "cartella")) << app->diagnosis();
  EXPECT_EQ(tree(remote / "cartella"), tree(folder));
  EXPECT_EQ(support::read_file(remote / file.filename()), support::read_file(file));
  // The drop on the local pane, made first, uploaded nothing.
  EXPECT_EQ(names_in(remote), (std::set<std::string>{"cartella", file.filename().string()}));
  keep(*app, "dropped");

  close_tab(*app, before);
  fs::remove_all(remote);
}

// Large transfers cancelled from the transfer bar, up and down: the earlier copy at the target stays as it was and
// no temporary file is left beside it.
TEST_P(Transfers, ACancelledTransferLeavesTheEarlierCopy) {
  const fs::path remote = remote_folder("e2e-cancel");
  ASSERT_FALSE(remote.empty());
  support::TempDir work("ortivane-cancel-local");
  const fs::path up = work.path() / "su";
  const fs::path down = work.path() / "giu";
  support::write_file(up / "big.bin", "prima\n");
  support::write_file(down / "big.bin", "locale\n");

  auto app = start();
  ASSERT_TRUE(app);
  const auto before = program_descriptors(*app);
  open_sftp(*app);
  go_to(*app, "local", up);
  go_to(*app, "remote", remote);
  click(*app, entry("local", "big.bin"));
  click(*app, "#sftp-upload");
  ASSERT_TRUE(listed(*app, "remote", "big.bin")) << app->diagnosis();
  ASSERT_EQ(support::read_file(remote / "big.bin"), "prima\n");

  // Cancels the transfer now under way and waits for its end: "Operazione annullata." under the remote pane.
  auto cancel_running = [&](const std::string& screen) {
    ASSERT_TRUE(app->wait_for("const p = document.querySelector('#transfer-bar progress[max]'); return !!p && p.value > 0;",
                              20s))
        << app->diagnosis();
    // The rate follows the bytes the program counts with its updates, so it shows once enough time has passed.
    ASSERT_TRUE(app->wait_for("const s = document.querySelector('#transfer-bar .transfer-speed'); "
                              "return !!s && /^[1-9][0-9.,]* [KMG]B\\/s$/.test(s.textContent);",
                              20s))
        << app->diagnosis();
    if (!screen.empty()) keep(*app, screen);
    click(*app, "#transfer-cancel");
    ASSERT_TRUE(app->wait_for("return !!document.querySelector('[data-pane=remote] .error-line') && "
                              "!document.querySelector('#transfer-bar');",
                              60s))
        << app->diagnosis();
    EXPECT_EQ(read_text(*app, "[data-pane=remote] .error-line"), text("Operazione annullata.", "Operation cancelled."));
  };

  // A pane listed again shows the grown file (a selection made before the listing lands would be cleared by it).
  auto relisted = [&](const std::string& side) {
    click(*app, "[data-pane=" + side + "] [data-action=reload]");
    ASSERT_TRUE(app->wait_for("const e = document.querySelector(" + json(entry(side, "big.bin") + " .entry-meta").dump() +
                                  "); return !!e && e.textContent.endsWith('GB');",
                              10s))
        << app->diagnosis();
  };

  // Up: a new version far too large to finish before the cancel (sparse, so it costs no disk to make).
  fs::resize_file(up / "big.bin", 8ull << 30);
  relisted("local");
  click(*app, entry("local", "big.bin"));
  click(*app, "#sftp-upload");
  cancel_running("transfer");
  EXPECT_EQ(support::read_file(remote / "big.bin"), "prima\n");
  EXPECT_EQ(names_in(remote), std::set<std::string>{"big.bin"});
  keep(*app, "cancelled");

  // Down: the server's copy grows as large, the local folder holds an earlier copy.
  fs::resize_file(remote / "big.bin", 8ull << 30);
  go_to(*app, "local", down);
  relisted("remote");
  click(*app, entry("remote", "big.bin"));
  click(*app, "#sftp-download");
  cancel_running("");
  EXPECT_EQ(support::read_file(down / "big.bin"), "locale\n");
  EXPECT_EQ(names_in(down), std::set<std::string>{"big.bin"});

  close_tab(*app, before);
  fs::remove_all(remote);
}

// A login the server refuses, and a session whose network is cut: the tab shows what happened, and "Riconnetti"
// (or "Disconnetti" first, for a session that was connected) brings the browser back with its listings.
TEST_P(Transfers, AFailedTabShowsWhyAndReconnects) {
  auto relay = support::Relay::start(m_server->port());
  ASSERT_TRUE(relay);
  auto app = start();
  ASSERT_TRUE(app);
  const auto before = program_descriptors(*app);
  save_hosts(*app, json::array({host(nullptr, relay->port())}));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('.host-card');")) << app->diagnosis();
  context_item(*app, ".host-card", text("Apri SFTP", "Open SFTP"));
  answer_password(*app, "sbagliata");
  ASSERT_TRUE(eventually([&] { return tab_state(*app) == "failed"; })) << app->diagnosis();
  EXPECT_EQ(read_text(*app, ".sftp-tab .status-text.error"),
            text("Password rifiutata o metodo non disponibile. Metodi accettati dal server: "
                 "publickey,password,keyboard-interactive.",
                 "Password rejected or method not available. Methods accepted by the server: "
                 "publickey,password,keyboard-interactive."));
  EXPECT_EQ(read_text(*app, ".sftp-tab .empty h2"), text("SFTP non connesso", "SFTP not connected"));
  keep(*app, "refused");
  click(*app, ".sftp-tab [data-action=reconnect]");
  connected(*app);
  EXPECT_TRUE(shows(*app, "remote", remote_home()));
  EXPECT_EQ(relay->accepted(), 2);

  // The network is cut under a connected tab: the next remote step finds the session gone and the tab fails.
  relay->cut();
  click(*app, "[data-pane=remote] [data-action=reload]");
  ASSERT_TRUE(eventually([&] { return tab_state(*app) == "failed"; }, 30s)) << app->diagnosis();
  EXPECT_EQ(read_text(*app, ".sftp-tab .status-text.error"),
            text("Connessione SSH interrotta.", "SSH connection lost."));
  keep(*app, "lost-sftp");
  click(*app, ".sftp-tab [data-action=reconnect]");
  connected(*app);
  EXPECT_TRUE(shows(*app, "remote", remote_home()));
  EXPECT_EQ(relay->accepted(), 3);
  close_tab(*app, before);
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
  const auto before = program_descriptors(*app);
  save_hosts(*app, json::array({host(rules, relay->port())}));
  click(*app, "#section-forwarding");
  const std::string local_rule = "[data-rule-id=\"F1000000-0000-4000-8000-000000000001\"]";
  const std::string socks_rule = "[data-rule-id=\"F2000000-0000-4000-8000-000000000002\"]";
  ASSERT_TRUE(app->wait_for("return !!document.querySelector(" + json(local_rule).dump() + ");")) << app->diagnosis();
  keep(*app, "rules");

  start_rule(*app, local_rule);
  EXPECT_EQ(fetch({"http://127.0.0.1:" + std::to_string(local_port) + "/"}), web->body());
  start_rule(*app, socks_rule);
  EXPECT_EQ(fetch({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                  "http://127.0.0.1:" + std::to_string(web->port()) + "/"}),
            web->body());
  keep(*app, "active");

  // A stopped rule frees its port.
  click(*app, local_rule + " [data-action=stop]");
  ASSERT_TRUE(eventually([&] { return state_of(*app, local_rule) == "stopped"; })) << app->diagnosis();
  EXPECT_TRUE(refused(local_port));

  // The network to the server is lost: the running rule shows its lost session.
  relay->cut();
  ASSERT_TRUE(eventually([&] { return state_of(*app, socks_rule) == "failed"; }, 30s)) << app->diagnosis();
  EXPECT_EQ(app->execute("return document.querySelector(arguments[0] + ' .card-detail.error').textContent;",
                         json::array({socks_rule})),
            text("Connessione SSH interrotta.", "SSH connection lost."));
  keep(*app, "lost");
  EXPECT_TRUE(eventually([&] { return server_sessions(m_server->pid()) == 0; }, 10s)) << m_server->log();
  expect_descriptors(*app, before);
}

// The rule editor driven as a user does: a local rule and a dynamic one made with their ports and destination
// (the port fields keep digits only, "Salva" waits for a destination), a running rule edited (it stops, its old
// port is freed, it starts on the new one), and both deleted; every save lands in the host's "forwards" in the
// host file.
TEST_P(Transfers, TheRuleEditorSavesRulesIntoTheHostFile) {
  auto web = support::LoopbackServer::start(support::LoopbackServer::Mode::http);
  ASSERT_TRUE(web);
  const std::uint16_t first_port = support::free_port();
  const std::uint16_t socks_port = support::free_port();
  const std::uint16_t moved_port = support::free_port();
  auto app = start();
  ASSERT_TRUE(app);
  const auto before = program_descriptors(*app);
  save_hosts(*app, json::array({host()}));
  const fs::path host_file = app->data_dir() / "Hosts" / "server.ortivane";
  auto stored_rules = [&] {
    json file = json::parse(support::read_file(host_file), nullptr, false);
    if (file.is_discarded() || !file.contains("connections")) return json("unreadable");
    return file["connections"][0].value("forwards", json());
  };
  click(*app, "#section-forwarding");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#no-rules');")) << app->diagnosis();
  EXPECT_EQ(read_text(*app, "#no-rules p"), text("Crea una regola per aprire una porta locale attraverso un host.",
                                                 "Create a rule to open a local port through a host."));
  EXPECT_EQ(read_text(*app, "#forwarding-view .small-note"),
            text("La porta si apre solo su questo computer (127.0.0.1). Ogni regola usa una sua connessione SSH, con "
                 "lo stesso login dell'host.",
                 "The port opens only on this computer (127.0.0.1). Each rule uses its own SSH connection, with the "
                 "host's login."));
  auto value_of = [&](const std::string& selector) {
    json value = app->execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;",
                              json::array({selector}));
    return value.is_string() ? value.get<std::string>() : "<" + selector + " missing>";
  };
  auto savable = [&] { return run(*app, "const b = document.querySelector('#rule-save'); return !!b && !b.disabled;"); };
  auto save = [&] {
    ASSERT_TRUE(savable());
    click(*app, "#rule-save");
    ASSERT_TRUE(app->wait_for("return !document.querySelector('#rule-editor');", 5s));
  };

  // A local rule: the new rule's values, then what the user types.
  click(*app, "#new-rule");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#rule-editor');", 5s));
  EXPECT_EQ(read_text(*app, ".modal h2"), text("Nuova regola", "New rule"));
  EXPECT_EQ(value_of("#rule-host"), host_id);
  EXPECT_EQ(value_of("#rule-kind"), "local");
  EXPECT_EQ(value_of("#rule-local-port"), "8080");
  EXPECT_EQ(value_of("#rule-remote-host"), "localhost");
  EXPECT_EQ(value_of("#rule-remote-port"), "80");
  type(*app, "#rule-name", "web");
  type(*app, "#rule-local-port", "8a0-8");
  EXPECT_EQ(value_of("#rule-local-port"), "808");
  type(*app, "#rule-local-port", std::to_string(first_port));
  // Without a destination there is nothing to save.
  type(*app, "#rule-remote-host", "   ");
  EXPECT_FALSE(savable());
  type(*app, "#rule-remote-host", " 127.0.0.1 ");
  EXPECT_TRUE(savable());
  // A port out of range stays in the field while the rule keeps its last valid port, and holds "Salva" back.
  type(*app, "#rule-remote-port", "99999");
  EXPECT_EQ(value_of("#rule-remote-port"), "99999");
  EXPECT_FALSE(savable());
  type(*app, "#rule-remote-port", std::to_string(web->port()));
  keep(*app, "editor");
  save();
  ASSERT_TRUE(eventually([&] { return stored_rules().size() == 1; }, 10s)) << stored_rules().dump();
  json local = stored_rules()[0];
  const std::string local_id = local.value("id", "");
  EXPECT_EQ(local_id.size(), 36u);
  EXPECT_EQ(local, (json{{"id", local_id}, {"name", "web"}, {"kind", "local"}, {"localPort", first_port},
                         {"remoteHost", "127.0.0.1"}, {"remotePort", web->port()}}));

  // A dynamic rule keeps the destination it never shows.
  click(*app, "#new-rule");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#rule-editor');", 5s));
  choose_option(*app, "#rule-kind", "dynamic");
  ASSERT_TRUE(app->wait_for("return !document.querySelector('#rule-remote-host');", 5s));
  EXPECT_EQ(read_text(*app, "#rule-editor .form-note"),
            text("Apre un proxy SOCKS5 su 127.0.0.1: imposta quel proxy nel browser o nel programma per far passare "
                 "il traffico dal server.",
                 "Opens a SOCKS5 proxy on 127.0.0.1: set that proxy in your browser or program to route traffic "
                 "through the server."));
  type(*app, "#rule-local-port", std::to_string(socks_port));
  keep(*app, "editor-dynamic");
  save();
  ASSERT_TRUE(eventually([&] { return stored_rules().size() == 2; }, 10s)) << stored_rules().dump();
  json dynamic = stored_rules()[1];
  const std::string dynamic_id = dynamic.value("id", "");
  EXPECT_EQ(dynamic, (json{{"id", dynamic_id}, {"name", ""}, {"kind", "dynamic"}, {"localPort", socks_port},
                           {"remoteHost", "localhost"}, {"remotePort", 80}}));
  EXPECT_NE(dynamic_id, local_id);
  EXPECT_EQ(stored_rules()[0], local);

  // The rules made in the editor carry requests.
  const std::string local_rule = "[data-rule-id=" + json(local_id).dump() + "]";
  const std::string socks_rule = "[data-rule-id=" + json(dynamic_id).dump() + "]";
  EXPECT_EQ(read_text(*app, local_rule + " .card-detail"),
            text("Locale", "Local") + " · 127.0.0.1:" + std::to_string(first_port) + " → 127.0.0.1:" +
                std::to_string(web->port()));
  start_rule(*app, local_rule);
  EXPECT_EQ(fetch({"http://127.0.0.1:" + std::to_string(first_port) + "/"}), web->body());
  start_rule(*app, socks_rule);
  EXPECT_EQ(fetch({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                   "http://127.0.0.1:" + std::to_string(web->port()) + "/"}),
            web->body());

  // Editing the running local rule stops it and frees its port; started again it listens on the new one.
  click(*app, local_rule + " [data-action=edit]");
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#rule-editor');", 5s));
  EXPECT_EQ(read_text(*app, ".modal h2"), text("Modifica regola", "Edit rule"));
  EXPECT_EQ(value_of("#rule-local-port"), std::to_string(first_port));
  type(*app, "#rule-local-port", std::to_string(moved_port));
  save();
  ASSERT_TRUE(eventually([&] { return state_of(*app, local_rule) == "stopped"; })) << app->diagnosis();
  EXPECT_TRUE(refused(first_port));
  ASSERT_TRUE(eventually([&] { return stored_rules()[0].value("localPort", 0) == moved_port; }, 10s))
      << stored_rules().dump();
  local["localPort"] = moved_port;
  EXPECT_EQ(stored_rules()[0], local);
  start_rule(*app, local_rule);
  EXPECT_EQ(fetch({"http://127.0.0.1:" + std::to_string(moved_port) + "/"}), web->body());
  keep(*app, "edited");

  // Deleting a running rule stops it; the last one takes the key away.
  click(*app, socks_rule + " [data-action=delete]");
  ASSERT_TRUE(eventually([&] { return stored_rules().size() == 1; }, 10s)) << stored_rules().dump();
  EXPECT_EQ(stored_rules()[0], local);
  EXPECT_TRUE(refused(socks_port));
  click(*app, local_rule + " [data-action=delete]");
  ASSERT_TRUE(eventually([&] { return stored_rules().is_null(); }, 10s)) << stored_rules().dump();
  EXPECT_TRUE(refused(moved_port));
  ASSERT_TRUE(app->wait_for("return !!document.querySelector('#no-rules');")) << app->diagnosis();
  EXPECT_TRUE(eventually([&] { return server_sessions(m_server->pid()) == 0; }, 10s)) << m_server->log();
  expect_descriptors(*app, before);
}

INSTANTIATE_TEST_SUITE_P(Languages, Transfers, testing::Values("it", "en"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
