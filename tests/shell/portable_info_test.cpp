#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "src/lib/shell_commands.hpp"
#include "tests/support/commands.hpp"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// The portable folder is resolved once per process, so each case runs in a fresh process: this program, started
// with ORTIVANE_SHELL_COMMAND set, runs that one command before the tests' own main and prints the answer.
const int command_child = [] {
  const char* command = std::getenv("ORTIVANE_SHELL_COMMAND");
  if (!command) return 0;
  if (std::getenv("ORTIVANE_SHELL_UNLOCKED")) lib::set_portable_secrets_probe([] { return true; });
  auto app = std::make_shared<support::TestApp>();
  int code = 0;
  {
    lib::Context context(app);
    lib::register_shell_commands(context.table());
    auto answer = support::call(context, command, nlohmann::json::object());
    std::printf("%s %s\n", answer.ok ? "ok" : "err", answer.text.c_str());
    std::fflush(stdout);
  }
  std::_Exit(code);
}();

struct Run {
  bool ok = false;
  std::string text;
};

// Runs one command in a fresh process with these environment changes (an empty value removes the variable, but
// for the two folder variables, which are then present and empty), in the folder `cwd` when one is given.
Run run_command(const std::string& command, const std::map<std::string, std::string>& changes,
                const fs::path& cwd = {}) {
  std::vector<std::string> env_text = {"ORTIVANE_SHELL_COMMAND=" + command};
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (!changes.contains(name) && !name.starts_with("ORTIVANE_")) env_text.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty() || name == "ORTIVANE_DATA_DIR" || name == "ORTIVANE_PORTABLE_DIR")
      env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  Run run;
  run.ok = output.starts_with("ok ");
  auto space = output.find(' ');
  run.text = space == std::string::npos ? output : output.substr(space + 1);
  return run;
}

class ShellCommands : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ortivane-shellcmd-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(ShellCommands, PortableInfoByEdition) {
  auto portable = root / "Dati";
  fs::create_directories(portable);
  auto info = [](const char* state, const fs::path& dir, const std::string& secrets) {
    return nlohmann::ordered_json{{"state", state}, {"dataDir", dir.string()}, {"secretsFile", secrets}}.dump();
  };

  // ORTIVANE_DATA_DIR present, even empty: the installed edition whatever else is set.
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_DATA_DIR", ""}, {"ORTIVANE_PORTABLE_DIR", portable.string()}}).text,
            R"({"state":"installed","dataDir":null,"secretsFile":null})");
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", portable.string()}}).text,
            info("new", portable, (portable / "segreti.dat").string()));
  // A folder given with a trailing separator gets no second one.
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", portable.string() + "/"}}).text,
            info("new", portable.string() + "/", (portable / "segreti.dat").string()));

  fs::create_directory(portable / "segreti.dat");  // a folder counts as present
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", portable.string()}}).text,
            info("locked", portable, (portable / "segreti.dat").string()));
  fs::remove(portable / "segreti.dat");

  // An empty ORTIVANE_PORTABLE_DIR is the current folder, for this answer as for the secrets themselves.
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", ""}}, portable).text, info("new", "", "segreti.dat"));
  std::ofstream(portable / "segreti.dat") << "{}";
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", ""}}, portable).text,
            info("locked", "", "segreti.dat"));
  fs::remove(portable / "segreti.dat");
  fs::create_symlink(root / "nowhere", portable / "segreti.dat");  // a dangling link, which creation refuses too
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", portable.string()}}).text,
            info("locked", portable, (portable / "segreti.dat").string()));
  fs::remove(portable / "segreti.dat");

  // Open secrets win over the file test, even when the file is gone.
  EXPECT_EQ(run_command("portable_info", {{"ORTIVANE_PORTABLE_DIR", portable.string()}, {"ORTIVANE_SHELL_UNLOCKED", "1"}}).text,
            info("unlocked", portable, (portable / "segreti.dat").string()));
}

// Waits until `file` exists, by watching its folder.
bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = fs::exists(file);
  while (!found) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      (void)!::read(fd, buf, sizeof buf);
    }
    found = fs::exists(file);
  }
  ::close(fd);
  return found;
}

TEST_F(ShellCommands, PortableDownloadOpensTheConfiguredAddressInTheDefaultBrowser) {
  // A browser of our own, registered as the user's handler of https addresses: it writes down what it was given.
  auto data = root / "share";
  auto config = root / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  auto opened = root / "opened";
  auto browser = root / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string()
                         << ".tmp' '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(data / "applications" / "ortivane-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=ortivane-test-browser.desktop\n";

  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.string()},   {"XDG_DATA_DIRS", data.string()},
                                            {"XDG_CONFIG_HOME", config.string()}, {"XDG_CONFIG_DIRS", config.string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"GIO_USE_VFS", "local"}};
  auto run = run_command("open_portable_download", env);
  ASSERT_TRUE(run.ok) << run.text;
  EXPECT_EQ(run.text, "null");
  ASSERT_TRUE(wait_for_file(opened, std::chrono::seconds(10)));
  std::ifstream in(opened);
  std::string address((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(address, "https://" + std::string(lib::build::update_host) + "/ortivane/windows/Ortivane-portable-latest.zip");

  // No handler at all: the system's reason, as text.
  fs::remove(config / "mimeapps.list");
  fs::remove(data / "applications" / "ortivane-test-browser.desktop");
  run = run_command("open_portable_download", env);
  EXPECT_FALSE(run.ok);
  ASSERT_TRUE(nlohmann::json::parse(run.text, nullptr, false).is_string()) << run.text;
  EXPECT_FALSE(nlohmann::json::parse(run.text).get<std::string>().empty());
}

}  // namespace
