// The real program's updater and process facilities, under Xvfb: an update checked and installed through the
// page's bridge against a local HTTPS server, and the restart that hands the single instance to the new process.
// Both run a copy of the program in a folder of their own, since installing and restarting act on the program's
// own file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/update_server.hpp"
#include "tests/support/child.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A private copy of the built program (it needs nothing beside it: the front end is inside).
fs::path copy_program(const fs::path& dir) {
  fs::create_directories(dir);
  auto copy = dir / "ortivane";
  fs::copy_file(e2e::program_path(), copy, fs::copy_options::overwrite_existing);
  return copy;
}

// Processes running `program` (by /proc/PID/exe), zombies left out.
// The running processes of this program file. A process that the program forks to start another program (WebKit's
// web and network processes, started while the program builds its window) shows the program's file until it has
// replaced itself: such a child of a program process is not a process of the program and is left out, or a
// census taken while the program starts would count it.
std::vector<int> processes_of(const fs::path& program) {
  std::map<int, int> parent_of;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != program) continue;
    // "pid (comm) state ppid ...": the command name may hold anything, so read after its last ')'.
    std::string stat = support::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    parent_of[std::stoi(name)] = std::atoi(stat.c_str() + close + 3);
  }
  std::vector<int> pids;
  for (const auto& [pid, parent] : parent_of)
    if (!parent_of.contains(parent)) pids.push_back(pid);
  return pids;
}

using support::eventually;

std::string package_bytes(size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

class ProgramUpdates : public testing::Test {
 protected:
  void SetUp() override {
    auto missing = e2e::missing_parts();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string why;
    server = support::UpdateServer::start(why);
    if (!server) GTEST_SKIP() << why;
    key = support::make_minisign_key(server->scratch(), "good");
    other_key = support::make_minisign_key(server->scratch(), "other");
    if (!key || !other_key) GTEST_SKIP() << "minisign could not make test keys";
    program = copy_program(server->scratch() / "install");
  }

  std::string sign(const support::MinisignKey& with, const std::string& bytes) {
    auto file = server->scratch() / "to-sign.bin";
    support::write_file(file, bytes);
    auto signature = support::minisign_sign(with, file, server->scratch() / "to-sign.bin.minisig");
    EXPECT_TRUE(signature);
    return signature.value_or("");
  }

  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    support::write_file(server->root() / "package.bin", package);
    json manifest{{"version", version},
                  {"notes", "Novità"},
                  {"pub_date", "2026-12-02T12:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", server->url("package.bin")}, {"signature", signature}}}}}};
    support::write_file(server->root() / "latest.json", manifest.dump(2));
  }

  std::unique_ptr<support::UpdateServer> server;
  std::optional<support::MinisignKey> key, other_key;
  fs::path program;
};

TEST_F(ProgramUpdates, CheckAndInstallThroughTheBridge) {
  const std::string original = support::read_file(program);
  auto app = e2e::start_ready({.args = {"--update-endpoint", server->url("latest.json"), "--update-pubkey=" + key->public_line,
                                     "--update-ca=" + server->ca_file().string()},
                            .binary = program});
  ASSERT_TRUE(app);

  // Nothing newer on offer.
  publish(lib::build::version, "x", "y");
  EXPECT_EQ(app->plugin("updater", "check"), (json{{"ok", nullptr}}));

  // A package signed with another key is refused and the program's file stays as it was.
  auto package = package_bytes(200000);
  publish("9.9.9", package, sign(*other_key, package));
  auto offered = app->plugin("updater", "check");
  ASSERT_TRUE(offered.contains("ok") && offered["ok"].is_object()) << offered.dump();
  auto refused = app->plugin("updater", "download_and_install", json{{"rid", offered["ok"]["rid"]}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("key id"), std::string::npos) << refused.dump();
  EXPECT_TRUE(support::read_file(program) == original) << "a refused package changed the program";

  // The good package: the update object as the page expects it, progress to this window, then the new file.
  publish("9.9.9", package, sign(*key, package));
  offered = app->plugin("updater", "check");
  ASSERT_TRUE(offered.contains("ok") && offered["ok"].is_object()) << offered.dump();
  const auto& update = offered["ok"];
  EXPECT_EQ(update["version"], "9.9.9");
  EXPECT_EQ(update["body"], "Novità");
  EXPECT_EQ(update["currentVersion"], lib::build::version);
  EXPECT_EQ(update["date"], "2026-12-02T12:00:00Z");
  EXPECT_EQ(update["rawJson"]["version"], "9.9.9");
  ASSERT_TRUE(update["rid"].is_number_unsigned());

  auto bad_rid = app->plugin("updater", "download_and_install", json{{"rid", "1"}});
  EXPECT_TRUE(bad_rid.contains("err")) << bad_rid.dump();

  app->record_events();
  // The answer comes after every progress event: the events are read right after it, without waiting.
  auto installed = app->execute_async(R"(
    const [rid, done] = arguments;
    window.webkit.messageHandlers.ortivane.postMessage({kind: "plugin", plugin: "updater", op: "download_and_install",
                                                       args: {rid}})
      .then((reply) => done({reply, events: window.__e2eEvents.filter(([n]) => n === 'ortivane://update-progress')
                                                              .map(([, p]) => p)}),
            (error) => done({failed: String(error)}));)",
                                      json::array({update["rid"]}));
  ASSERT_TRUE(installed.contains("reply")) << installed.dump();
  EXPECT_EQ(json::parse(installed["reply"].get<std::string>()), (json{{"ok", nullptr}}));
  const auto& events = installed["events"];
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_TRUE(support::read_file(program) == package) << "the program's file was not replaced by the package";

  // The two steps apart: nothing to install before the download, the file changes only with the install.
  auto next = package_bytes(1000);
  publish("9.9.10", next, sign(*key, next));
  offered = app->plugin("updater", "check");
  ASSERT_TRUE(offered.contains("ok") && offered["ok"].is_object()) << offered.dump();
  const json rid{{"rid", offered["ok"]["rid"]}};
  EXPECT_TRUE(app->plugin("updater", "install", rid).contains("err"));
  EXPECT_EQ(app->plugin("updater", "download", rid), (json{{"ok", nullptr}}));
  EXPECT_TRUE(support::read_file(program) == package) << "a download alone replaced the program";
  EXPECT_EQ(app->plugin("updater", "install", rid), (json{{"ok", nullptr}}));
  EXPECT_TRUE(support::read_file(program) == next) << "the install did not replace the program";
}

TEST_F(ProgramUpdates, UnreachableServerIsAnErrorRecordThePageTranslates) {
  support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  auto app = e2e::start_ready({.args = {"--update-endpoint",
                                        "https://127.0.0.1:" + std::to_string(closed.port()) + "/latest.json",
                                        "--update-pubkey=" + key->public_line},
                               .binary = program});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->plugin("updater", "check"),
            (json{{"err", {{"key", "il server degli aggiornamenti %@ non è raggiungibile."},
                           {"arg", "127.0.0.1"},
                           {"arg2", nullptr}}}}));
}

TEST(ProgramOptions, UpdaterOptionsNeedAutomation) {
  if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  // Without --automation the updater keeps the build's own address and key. The options are read before the
  // display is opened, so a start without a display shows the decision and ends.
  char pattern[] = "/tmp/ortivane-options-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const fs::path dir = pattern;
  auto [status, text] = e2e::run_without_display(
      dir, {"--update-endpoint", "https://127.0.0.1:9/latest.json", "--update-pubkey=x"});
  EXPECT_NE(text.find("updater options are ignored without --automation"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "started without a display";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

class ProgramRestart : public testing::Test {
 protected:
  void SetUp() override {
    auto missing = e2e::missing_parts();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char pattern[] = "/tmp/ortivane-restart-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir = pattern;
    program = copy_program(dir);
  }
  void TearDown() override {
    // The restarted program is not the driver's: end it here, by its id.
    for (int pid : restarted) ::kill(pid, SIGTERM);
    for (int pid : restarted) eventually([&] { return ::kill(pid, 0) != 0 || processes_of(program).empty(); });
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  fs::path dir, program;
  std::vector<int> restarted;
};

// The single-instance sockets in a session's runtime folder.
std::vector<fs::path> sockets(const e2e::AppSession& app) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(app.root() / "run", ec))
    if (entry.path().extension() == ".sock") found.push_back(entry.path());
  return found;
}

TEST_F(ProgramRestart, RestartedProgramBecomesTheRunningInstance) {
  // No --data-dir: the program takes part in the single-instance hand-over.
  auto app = e2e::start_ready({.binary = program, .data_dir_arg = false});
  ASSERT_TRUE(app);
  ASSERT_EQ(sockets(*app).size(), 1u) << "the first program is not the running instance";
  auto before = processes_of(program);
  ASSERT_EQ(before.size(), 1u);
  const int old_pid = before.front();
  const std::string command_line = support::read_file("/proc/" + std::to_string(old_pid) + "/cmdline");

  try {
    app->plugin("process", "restart");
  } catch (const std::exception&) {
    // The program may be gone before its answer reaches the script.
  }
  // The old process ends; a new one runs the same file and holds the socket.
  ASSERT_TRUE(eventually([&] {
    auto now = processes_of(program);
    return std::find(now.begin(), now.end(), old_pid) == now.end() && now.size() == 1 && sockets(*app).size() == 1;
  })) << "no new running instance after the restart";
  restarted = processes_of(program);
  EXPECT_EQ(support::read_file("/proc/" + std::to_string(restarted.front()) + "/cmdline"), command_line)
      << "the restart changed the program's arguments";

  // A further start hands itself over to the new process and ends without a window of its own.
  pid_t second = ::fork();
  if (second == 0) {
    std::vector<std::string> args{program.string(), "dopo.ortivane"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = app->environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = -1;
  bool ended = eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; });
  if (!ended) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the further start did not find the restarted program";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(processes_of(program), restarted);
}

TEST_F(ProgramRestart, ExitEndsTheProgramAndFreesTheInstance) {
  auto app = e2e::start_ready({.binary = program, .data_dir_arg = false});
  ASSERT_TRUE(app);
  ASSERT_EQ(sockets(*app).size(), 1u);
  auto bad = app->plugin("process", "exit", json{{"code", "0"}});
  EXPECT_TRUE(bad.contains("err")) << bad.dump();
  try {
    app->plugin("process", "exit", json{{"code", 0}});
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(eventually([&] { return processes_of(program).empty(); })) << "the program kept running";
  EXPECT_TRUE(sockets(*app).empty()) << "the instance socket outlived the program";
}

}  // namespace
