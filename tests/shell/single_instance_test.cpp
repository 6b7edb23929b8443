/*
 * Starts real second processes against an instance held by the test and checks who keeps running
 * and who hands over its arguments and folder. The second process is this same program: the
 * environment gives it a role, a static initializer plays that role before the tests' main, and
 * the exit code carries the outcome back. In the test process, forwarded starts go through a
 * callback into a locked queue, from which a test takes them with a time limit. Both sides find
 * each other through XDG_RUNTIME_DIR and the identifier, so each test points them at a runtime
 * folder of its own.
 */
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "src/lib/shell_commands.hpp"
#include "src/platform/single_instance.hpp"
#include "src/platform/updater.hpp"
#include "tests/support/commands.hpp"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// This test program doubles as the second start: started with ORTIVANE_SHELL_CHILD set, it plays that role
// before the tests' own main runs, and ends with a code the test reads.
enum ChildExit { handed_over = 0, became_primary = 3, failed = 4, not_heard = 5 };

// A static initializer gets no argv, so the arguments come from /proc, where each one ends in a
// NUL. "prog\0a.ortivane\0" gives two entries, the program first; the last NUL adds no empty third
// one, while an empty argument in the middle is kept.
std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// A process of another user that reaches the socket: it must not be heard.
int stranger(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return failed;
  auto path = fs::path(runtime) / (identifier + ".sock");
  // The groups go before the user id: once the process has stopped being root it may no longer
  // change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return failed;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the field, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failed connect is `failed`, not `not_heard`: the test must tell a socket that could not be
  // reached from an instance that was reached and refused.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed;
  std::string message = R"({"args":["x","/tmp/evil.ortivane"],"cwd":"/"})";
  // The instance may already have hung up on us: a failed send is a refusal too.
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return not_heard;
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  ssize_t n = ::read(fd, reply, sizeof reply);
  // Exactly the two bytes "ok" count as heard; the larger buffer lets a longer reply show up as
  // something else. A closed connection (0) or an error (-1) is a refusal.
  return n == 2 && std::memcmp(reply, "ok", 2) == 0 ? handed_over : not_heard;
}

// Without both variables this is a normal test run and the initializer just returns. Otherwise it
// leaves through _Exit, so main and the tests are never reached in the child.
const int child_role = [] {
  const char* role = std::getenv("ORTIVANE_SHELL_CHILD");
  const char* identifier = std::getenv("ORTIVANE_SHELL_IDENTIFIER");
  if (!role || !identifier) return 0;
  if (std::string(role) == "stranger") std::_Exit(stranger(identifier));
  // With an error code, an unreadable current folder gives an empty path instead of an exception
  // during static initialization.
  std::error_code ec;
  platform::ForwardedStart start{own_args(), fs::current_path(ec).string()};
  auto result = platform::SingleInstance::acquire(identifier, start, nullptr);
  if (!result) std::_Exit(failed);
  std::_Exit(std::holds_alternative<platform::SingleInstance::HandedOver>(*result) ? handed_over : became_primary);
}();

// Runs this program as a second start with these arguments from folder `cwd`; returns its exit code.
int second_start(const std::string& role, const std::string& identifier, const fs::path& runtime, const fs::path& cwd,
                 const std::vector<std::string>& args) {
  std::vector<std::string> env_text = {"ORTIVANE_SHELL_CHILD=" + role, "ORTIVANE_SHELL_IDENTIFIER=" + identifier,
                                       "XDG_RUNTIME_DIR=" + runtime.string()};
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Inherited copies of the variables set above are dropped, so the child sees one value for
    // each, even when a test has set the same names in its own environment.
    if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("ORTIVANE_SHELL_")) env_text.push_back(entry);
  }
  // The link gives the absolute path of the program. A relative argv[0] would stop working once
  // the child has changed folder.
  std::vector<std::string> argv_text = {fs::read_symlink("/proc/self/exe").string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These arrays point into the strings above, so argv_text and env_text must not change from here
  // until the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder changes in the child alone; the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which matches none of the ChildExit codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Queue between the instance's callback and the test. The lock lets the callback run on another
// thread while the test is blocked waiting for a child.
class Starts {
 public:
  void push(platform::ForwardedStart start) {
    std::lock_guard lock(m_mutex);
    m_starts.push_back(std::move(start));
    m_cv.notify_all();
  }
  std::optional<platform::ForwardedStart> next() {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so a start pushed before this call is not missed.
    // After ten seconds without one the result is empty and the test fails instead of hanging.
    if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !m_starts.empty(); })) return std::nullopt;
    auto start = std::move(m_starts.front());
    m_starts.pop_front();
    return start;
  }
  // Counts what has arrived so far without waiting, so it proves something only after the child
  // has ended.
  size_t size() {
    std::lock_guard lock(m_mutex);
    return m_starts.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<platform::ForwardedStart> m_starts;
};

class SingleInstance : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ortivane-single-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    runtime = root / "run";
    fs::create_directories(runtime);
    // Set explicitly, so that the folder is private whatever the umask is.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "cwd");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root);
  }

  std::unique_ptr<platform::SingleInstance> become_primary() {
    // The callback holds `this`, so the instance must not outlive the fixture. Tests keep it in a
    // local variable, which is gone before TearDown removes the folder.
    auto result = platform::SingleInstance::acquire(
        identifier, {{"ortivane"}, "/"}, [this](platform::ForwardedStart s) { starts.push(std::move(s)); });
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return nullptr;
    // A handover is a successful result too, so the variant is checked; the caller gets null in
    // that case as for an error.
    auto* primary = std::get_if<platform::SingleInstance::Primary>(&*result);
    EXPECT_NE(primary, nullptr);
    return primary ? std::move(primary->instance) : nullptr;
  }

  fs::path root;
  fs::path runtime;
  std::string identifier = "net.ortivane.test";
  Starts starts;
};

TEST_F(SingleInstance, SecondProcessHandsItsFilesToTheFirst) {
  auto primary = become_primary();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->socket_path(), runtime / "net.ortivane.test.sock");

  auto cwd = root / "cwd";
  ASSERT_EQ(second_start("start", identifier, runtime, cwd, {"a.ortivane", "/srv/Host.ORTIVANE", "note.txt"}),
            handed_over);
  auto start = starts.next();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->cwd, cwd.string());
  // The program's own path and the three names: note.txt is forwarded as well, and sorted out
  // later.
  ASSERT_EQ(start->args.size(), 4u);
  EXPECT_EQ(start->args[1], "a.ortivane");

  // What the running program makes of it: "main" forward, the archive files announced to every window.
  auto app = std::make_shared<support::TestApp>();
  lib::Context context(app);
  lib::on_second_instance(context, start->args, start->cwd);
  EXPECT_EQ(app->presented, std::vector<std::string>{"main"});
  auto events = app->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "import-files");
  // The relative name is resolved against the second start's folder, the absolute one stays as it
  // is, the extension matches in any case, and note.txt is left out.
  EXPECT_EQ(nlohmann::json::parse(events[0].second),
            nlohmann::json::array({(cwd / "a.ortivane").string(), "/srv/Host.ORTIVANE"}));

  // A start without arguments is handed over too.
  ASSERT_EQ(second_start("start", identifier, runtime, cwd, {}), handed_over);
  start = starts.next();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args.size(), 1u);
}

TEST_F(SingleInstance, ReleasedInstanceLetsTheNextStartRunOnItsOwn) {
  auto primary = become_primary();
  ASSERT_TRUE(primary);
  primary->release();
  EXPECT_FALSE(fs::exists(primary->socket_path()));
  EXPECT_EQ(second_start("start", identifier, runtime, root / "cwd", {"x.ortivane"}), became_primary);
  // The child has already ended here, so an empty queue means that nothing was forwarded.
  EXPECT_EQ(starts.size(), 0u);
}

TEST_F(SingleInstance, RestartAfterReleaseBecomesTheRunningInstance) {
  auto primary = become_primary();
  ASSERT_TRUE(primary);
  // The restarted program is this test program in the role of a plain start.
  ::setenv("ORTIVANE_SHELL_CHILD", "start", 1);
  ::setenv("ORTIVANE_SHELL_IDENTIFIER", identifier.c_str(), 1);
  // spawn_restart returns the process id at once, so the test itself waits for the child and reads
  // its role's exit code.
  auto wait = [](int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto exe = platform::program_path().string();

  // Still holding the socket, the new process would hand itself to the dying one...
  auto pid = platform::spawn_restart({exe, "kept.ortivane"});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(wait(*pid), handed_over);
  EXPECT_TRUE(starts.next());

  // ...released first, it runs on its own.
  primary->release();
  pid = platform::spawn_restart({exe});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(wait(*pid), became_primary);
  ::unsetenv("ORTIVANE_SHELL_CHILD");
  ::unsetenv("ORTIVANE_SHELL_IDENTIFIER");
}

TEST_F(SingleInstance, AStaleSocketOfADeadInstanceIsReplaced) {
  // Left behind by an instance that was killed: a socket file with nobody listening and no lock held.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = runtime / (identifier + ".sock");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto primary = become_primary();
  ASSERT_TRUE(primary);
  EXPECT_EQ(second_start("start", identifier, runtime, root / "cwd", {"y.ortivane"}), handed_over);
  EXPECT_TRUE(starts.next());
}

TEST_F(SingleInstance, OtherIdentifiersAreOtherApplications) {
  auto primary = become_primary();
  ASSERT_TRUE(primary);
  // The identifier is part of the socket's name, so the longer one leads to another file and finds
  // nobody there.
  EXPECT_EQ(second_start("start", identifier + ".portable", runtime, root / "cwd", {}), became_primary);
}

TEST_F(SingleInstance, AnotherUsersProcessIsNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  auto primary = become_primary();
  ASSERT_TRUE(primary);
  // Open the way to the socket, so that only the peer check stands between the other user and the instance.
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  // Connecting needs search permission on the folder and write permission on the socket file.
  fs::permissions(primary->socket_path(), fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(second_start("stranger", identifier, runtime, "/", {}), not_heard);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // The next start of this user is the first one heard.
  ASSERT_EQ(second_start("start", identifier, runtime, root / "cwd", {"z.ortivane"}), handed_over);
  auto start = starts.next();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args.back(), "z.ortivane");
  // The queue keeps the order of arrival: had the stranger's message been accepted, it would have
  // come out first, or still be here.
  EXPECT_EQ(starts.size(), 0u);
}

TEST(SingleInstanceWanted, OnlyWithoutDataDir) {
  ::unsetenv("ORTIVANE_DATA_DIR");
  EXPECT_TRUE(platform::single_instance_wanted());
  ::setenv("ORTIVANE_DATA_DIR", "", 1);
  // The variable's presence decides, not its value: empty is enough.
  EXPECT_FALSE(platform::single_instance_wanted());
  ::unsetenv("ORTIVANE_DATA_DIR");
}

TEST(RuntimeFolder, FallsBackToAPrivateFolderWithoutXdg) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir = platform::runtime_folder();
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder would fail the next check.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  // The mask picks the bits of group and others: 0700 gives 0, 0750 would give 050.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
