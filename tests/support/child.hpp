#pragma once
// Small helpers for fixtures that run real programs: a child process, a private temporary folder, a free
// loopback port and a readiness wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ortivane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Runs `body` in a forked copy of this process: its return value as the exit code, 128 + the signal when it was
// killed by one (a crash), or none when it had not ended within `limit` (it is then killed). For code that may
// wait forever or crash, and for code behind a cache that a process fills once.
std::optional<int> run_forked(const std::function<int()>& body, std::chrono::milliseconds limit);

// A running program. The destructor ends it (SIGTERM, then SIGKILL after 2 s) and reaps it.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    bool capture_output = false;             // stdout and stderr into a pipe read by output_line()
    std::optional<std::filesystem::path> log;  // otherwise stdout and stderr go to this file (or /dev/null)
  };
  // Starts argv[0] (a path or a name looked up in PATH); null when it cannot be started.
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, Options options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return m_pid; }
  int pidfd() const { return m_pidfd; }  // readable once the program has ended
  // True while the program runs.
  bool alive();
  // The next line of captured output (without its line end), waiting up to `limit`; none at the end of the
  // output or when the limit passes.
  std::optional<std::string> output_line(std::chrono::milliseconds limit);
  // Ends the program now (as the destructor does).
  void stop();

 private:
  Child() = default;
  int m_pid = -1;
  int m_pidfd = -1;
  int m_out = -1;
  std::string m_buffer;
  bool m_reaped = false;
};

// Runs a program to its end and returns its exit status (-1 when it could not run); output is discarded
// unless `output` is given. `input` is written to its standard input.
int run(const std::vector<std::string>& argv, std::string* output = nullptr, const std::string& input = {},
        const std::map<std::string, std::string>& env = {});

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
std::uint16_t free_port();

// A port on 127.0.0.1 that refuses every connection for as long as this lives: bound, never listening, so that
// nothing else can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // 0 when no port could be held.
  std::uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds or `child` ends or `limit` passes.
bool wait_for_port(std::uint16_t port, Child& child, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls `condition` every 20 ms until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether a program is found in PATH (or at the given absolute path).
bool have_program(const std::string& name);

// Writes a file with the given mode (creating or truncating it, and its missing folders).
void write_file(const std::filesystem::path& path, const std::string& text, unsigned mode = 0600);
std::string read_file(const std::filesystem::path& path);

}  // namespace support
