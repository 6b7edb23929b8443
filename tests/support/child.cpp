/*
 * Starts and supervises the helper programs of the tests and gives them temporary folders, files
 * and loopback ports. A long-running program becomes a Child, which owns its process, pidfd and
 * output pipe and ends the process when destroyed. One-shot commands go through run, which feeds
 * input, gathers output and waits, while run_forked runs a function in a forked copy of the test.
 * Both ways of spawning share the same environment merging and argument building.
 */
#include "tests/support/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace support {

namespace {

// Gives -1 when the call fails; the users of the descriptor check for that.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Starts from this process's variables and lets the extra ones win. The map leaves one entry per
// name, and only the first '=' splits, so "A=b=c" is name A with value "b=c".
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The result points into the given strings, so they must stay alive and unchanged until the spawn
// returns. The closing null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // With an error code the removal does not throw on a file system error, which would end the
  // program in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

// Prepares the descriptors first, then spawns, and returns null if the pipe or the spawn fails.
// Standard input is /dev/null, so a program that tries to read gets end of file instead of the
// runner's terminal.
std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, Options options) {
  std::unique_ptr<Child> child(new Child());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (options.capture_output) {
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 on
    // 1 and 2 lose that flag and stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    std::string target = options.log ? options.log->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added, so 1 must already point at the log when 2 is
    // copied from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a terminal's signals meant for the test runner do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // The spawn wants writable char pointers, so the constant arguments are copied.
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env = merged_env(options.env);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held the write end, output_line would never see end of file after the child's
  // exit.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return nullptr;
  }
  child->m_pid = pid;
  child->m_pidfd = open_pidfd(pid);
  child->m_out = pipe_fds[0];
  return child;
}

Child::~Child() {
  // Must come before the closes, since stop waits on the pidfd.
  stop();
  if (m_pidfd >= 0) ::close(m_pidfd);
  if (m_out >= 0) ::close(m_out);
}

// A finished child is reaped by this very check. Remembering that matters because its pid may then
// be given to another process, which stop must not signal.
bool Child::alive() {
  if (m_reaped) return false;
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
    m_reaped = true;
    return false;
  }
  return true;
}

void Child::stop() {
  if (m_pid <= 0 || m_reaped) return;
  ::kill(m_pid, SIGTERM);
  if (m_pidfd >= 0) {
    pollfd p{m_pidfd, POLLIN, 0};
    // The pidfd becomes readable when the process ends, so a poll result of 0 means two seconds
    // passed after SIGTERM and the child is still there.
    if (::poll(&p, 1, 2000) == 0) ::kill(m_pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_reaped = true;
}

// Returns the next line without its line ending, or nothing on timeout or end of output. The limit
// covers the whole call, not each read, and a partial line stays in the buffer for the next call.
std::optional<std::string> Child::output_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer comes first because one read may bring several lines; those are handed out
    // without touching the pipe or the clock.
    auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (m_out < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n <= 0) {
      // Output that ends without a newline still gives its last text once; the call after that
      // returns nothing.
      if (!m_buffer.empty()) {
        std::string rest = std::move(m_buffer);
        m_buffer.clear();
        return rest;
      }
      return std::nullopt;
    }
    m_buffer.append(buf, static_cast<size_t>(n));
  }
}

// Runs a program to its end and returns its exit code, or -1 if it could not be started or was
// ended by a signal. Standard output and error arrive mixed in one text.
int run(const std::vector<std::string>& argv, std::string* output, const std::string& input,
        const std::map<std::string, std::string>& env_extra) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env = merged_env(env_extra);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return -1;
  }
  // Small inputs only (passwords, key text): they fit in the pipe buffer.
  if (!input.empty()) {
    ssize_t w = ::write(in_pipe[1], input.data(), input.size());
    (void)w;
  }
  ::close(in_pipe[1]);
  // The output is drained before waiting: a child that writes more than the pipe holds would
  // block, and waitpid would then never return. This happens even when the caller wants no output.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a forked child and returns its result, or nothing if the fork fails or the limit
// passes. As an exit status, only the low 8 bits of the result survive: 256 comes back as 0.
std::optional<int> run_forked(const std::function<int()>& body, std::chrono::milliseconds limit) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // _exit skips the exit handlers and static destructors that the child inherited from the test
  // process.
  if (pid == 0) ::_exit(body());
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    ::usleep(5000);
  }
  // The shell's convention: a child ended by SIGSEGV, signal 11, gives 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one it took.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Binds a port but never listens on it, so connections to it are refused while the held socket
// keeps the number from being given out again.
ClosedPort::ClosedPort() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    m_port = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (m_fd >= 0) ::close(m_fd);
}

// Tries to connect until something accepts, the child ends or the limit passes. The alive check
// lets a server that fails at startup end the wait early.
bool wait_for_port(std::uint16_t port, Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    if (!child.alive()) return false;
    // Not listening yet: wait a little for the child to get there, or to end (its pidfd becomes readable).
    pollfd p{child.pidfd(), POLLIN, 0};
    ::poll(&p, p.fd >= 0 ? 1 : 0, 5);
  }
  return false;
}

bool have_program(const std::string& name) {
  // A name with a slash is a path and is checked directly, without searching.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The sbin folders are often missing from an ordinary user's PATH, though servers such as sshd
  // are installed there.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void write_file(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  // A missing folder would otherwise leave no file and no error: the test would check far less than it says.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the text is written out before the mode changes; a
    // mode without write permission therefore does no harm.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace support
