/*
 * Runs a private D-Bus session bus with a gnome-keyring-daemon on it, both living in one temporary
 * folder. The order in start() matters: the bus must print its address before the keyring is
 * spawned, because that address goes into the keyring's environment, and a gdbus call then blocks
 * until the secrets name is owned. The half-built object already holds the folder and the process
 * ids, so an early return cleans up through the destructor.
 */
#include "tests/support/keyring.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace testsupport {

namespace {

// Empty PATH entries are skipped. With "/usr/bin:/bin" the first pass cuts at 8 and goes on from
// 9; the second finds no colon, tries "/bin" and stops.
bool executable_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Spawns argv with the environment env; stdin/stdout are optional pipe ends to connect.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd) {
  // Everything the child needs is built before the fork: only async-signal-safe calls after it.
  std::vector<char*> args, envp;
  // The pointers refer into the caller's strings, which stay alive until the child has replaced
  // itself; both arrays must end in a null pointer.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);  // its own group, so nothing it starts outlives the kill below
  // dup2 clears close-on-exec on the copy, so a pipe end made with O_CLOEXEC survives as 0 or 1
  // while the original closes at exec.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(in_fd >= 0 ? in_fd : null, 0);
  ::dup2(out_fd >= 0 ? out_fd : null, 1);
  ::dup2(null, 2);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// The group is signalled first, then the process itself, in case it has not yet reached its
// setpgid. The id is reset to -1, so a second call does nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Reads one line from fd within the time limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Reads one byte at a time, so nothing after the newline is taken from the pipe. End of input
  // before a newline gives none, even if part of a line came.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left is worked out
    // afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::unique_ptr<Keyring> Keyring::start(std::string& why) {
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "gdbus"}) {
    if (!executable_on_path(tool)) {
      why = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<Keyring> ring(new Keyring);
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char templ[] = "/tmp/ortivane-keyring-XXXXXX";
  if (!::mkdtemp(templ)) {
    why = "no temporary folder";
    return nullptr;
  }
  ring->m_home = templ;
  std::filesystem::create_directories(ring->m_home / "run");
  std::filesystem::permissions(ring->m_home / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(ring->m_home / "data");

  // This is the whole environment of the children; a bus address inherited from the desktop never
  // reaches them.
  std::vector<std::string> env = {
      "HOME=" + ring->m_home.string(),
      "XDG_RUNTIME_DIR=" + (ring->m_home / "run").string(),
      "XDG_DATA_HOME=" + (ring->m_home / "data").string(),
      "XDG_CONFIG_HOME=" + (ring->m_home / "config").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
  };

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return nullptr;
  }
  std::string socket = "unix:path=" + (ring->m_home / "bus").string();
  ring->m_bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                       "--address=" + socket},
                      env, -1, out[1]);
  ::close(out[1]);
  // The parent's write end is closed by now, so a daemon that dies early ends the read at once
  // instead of using up the 20 seconds.
  auto address = read_line(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  if (!address || address->empty()) {
    why = "dbus-daemon did not start";
    return nullptr;
  }
  ring->m_address = *address;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + ring->m_address);

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return nullptr;
  }
  ring->m_keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0], -1);
  ::close(in[0]);
  // The size less one leaves out the terminating zero. Closing the pipe afterwards gives the
  // daemon its end of input.
  const char password[] = "ortivane-test\n";
  [[maybe_unused]] auto written = ::write(in[1], password, sizeof password - 1);
  ::close(in[1]);

  // Readiness: gdbus returns as soon as the name is owned (or fails after its time-out).
  pid_t waiter = spawn({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.secrets"}, env, -1, -1);
  int status = 0;
  ::waitpid(waiter, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "gnome-keyring-daemon did not come up on its bus";
    return nullptr;
  }
  return ring;
}

// The keyring goes before the bus it uses, and the folder only after both have been reaped. The
// error code keeps a failed removal from throwing out of the destructor.
Keyring::~Keyring() {
  stop(m_keyring);
  stop(m_bus);
  std::error_code ec;
  if (!m_home.empty()) std::filesystem::remove_all(m_home, ec);
}

void use_session_bus(const Keyring& keyring) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1);
}

}  // namespace testsupport
