/*
 * Drives the built desktop program end to end: a private Xvfb display, a WebKitWebDriver process
 * on that display, and WebDriver commands sent to it as small HTTP requests. Starting a session
 * goes display, driver, driver session, and the destructor undoes it in reverse before removing
 * the session's temporary folder. Page scripts, bridge calls, window handling and screenshots all
 * pass through command(), which needs the port and session id that start_driver() stored and
 * throws when the driver refuses. Polling helpers turn those exceptions into another try, so a
 * page between loads does not fail a test.
 */
#include "tests/support/desktop_session.hpp"

#include "tests/support/child.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns the first executable match in PATH order, or an empty string. An empty PATH entry yields
// the bare name, which is then looked up in the current directory.
std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. The comparison is
  // <= so that an empty entry after a trailing colon is still tried.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Binding to port 0 makes the kernel choose a port, and getsockname reads back which one. The
// socket is closed before returning, so the number is not reserved: the caller should use it at
// once.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts a program in a process group of its own, with exactly this environment; output to `log`.
// `keep_fd` stays open in the child (for Xvfb's -displayfd).
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
          int keep_fd = -1) {
  // The pointer arrays are built before the fork, so the child only makes system calls between
  // fork and execve. They point into the strings of argv and env and end in the null that execve
  // expects.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Truncates an earlier log of the same name. The descriptor itself closes on exec, but the
  // copies that dup2 places on 1 and 2 do not carry that flag and stay open in the program.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Clears close-on-exec in the child's copy only; in the parent the descriptor keeps the flag,
    // so programs spawned later do not inherit it. execve does no PATH search, so argv[0] must
    // already be a path; a failed exec shows up as exit code 127.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (pid > 0) ::setpgid(pid, pid);  // also from here, so the group exists before we might signal it
  return pid;
}

// Ends a process group: SIGTERM, then SIGKILL when the leader has not ended within two seconds.
void kill_group(int pid) {
  // Needed because the pid is negated below: 0 would signal our own process group, and -1 would
  // turn into a signal to process 1.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Polls instead of blocking in waitpid, so that a leader ignoring SIGTERM cannot hold up the
  // test. Both ways out reap the leader.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // whatever else is left in the group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// An HTTP error status is still a reply; the error side of http() is for failures to connect, send
// or receive, and for replies without a complete head.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Joins the chunks of a "Transfer-Encoding: chunked" body. For "4\r\nWiki\r\n0\r\n\r\n" the first
// size line ends at 1, four bytes are taken from offset 3, and pos moves to 1 + 2 + 4 + 2 = 9,
// where the size 0 ends the loop.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    // Sizes are hexadecimal; stoul stops at the first character that is not a digit, so a chunk
    // extension after the size is ignored.
    size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
  return out;
}

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; the reply is read to the end.
std::expected<HttpReply, std::string> http(int port, const std::string& method, const std::string& path,
                                           const std::string& body, int timeout_ms = 120000) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the driver into an error return; otherwise SIGPIPE
    // would end the whole test process. send may take only part of the request, hence the loop.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string("send failed"));
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout applies to each wait for more data, not to the whole reply, so an answer that
    // keeps trickling in can take longer than timeout_ms.
    if (::poll(&p, 1, timeout_ms) <= 0) {
      ::close(fd);
      return std::unexpected(std::string("no answer from the driver"));
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // With "Connection: close" the end of the stream marks the end of the reply, so Content-Length
    // is not consulted.
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = response.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long and its status code starts at offset 9, which is where
  // atoi reads below.
  if (head_end == std::string::npos || response.size() < 12) return std::unexpected(std::string("broken reply"));
  HttpReply reply;
  reply.status = std::atoi(response.c_str() + 9);
  std::string head = response.substr(0, head_end);
  reply.body = response.substr(head_end + 4);
  // Header names are case-insensitive, so the head is lowered before the search. The body was
  // copied out first and keeps its case.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) reply.body = dechunk(reply.body);
  return reply;
}

std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ==": T is 19 and Q
  // is 16, so value is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 = 77 gives "M", and the 4 bits
  // left over are dropped.
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;  // padding, line breaks
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

fs::path program_path() { return fs::path(ORTIVANE_BINARY_DIR) / "src" / "desktop" / "ortivane"; }

// Only names the folder; the caller has to create it before writing there.
fs::path artifact_dir() { return fs::path(ORTIVANE_BINARY_DIR) / "e2e-artifacts"; }

// Runs the program to its end with no DISPLAY in its environment and returns its wait status with
// its combined output. The status is the raw value from waitpid, so exit code 1 arrives as 256 and
// needs WEXITSTATUS. `dir` must exist, because the log is opened inside it, and the wait has no
// time limit.
std::pair<int, std::string> run_without_display(const fs::path& dir, const std::vector<std::string>& options) {
  std::vector<std::string> args{program_path().string(), "--data-dir", (dir / "data").string()};
  args.insert(args.end(), options.begin(), options.end());
  int pid = spawn(args, {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string()},
                  dir / "start.log");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, support::read_file(dir / "start.log")};
}

// Names the first thing a session would lack, or returns an empty string when everything is there,
// so a test can decide before calling start().
std::string missing_parts() {
  if (::access(program_path().c_str(), X_OK) != 0) return "the program is not built: " + program_path().string();
  if (find_in_path("Xvfb").empty()) return "Xvfb is not installed (package xvfb)";
  if (find_in_path("WebKitWebDriver").empty()) return "WebKitWebDriver is not installed (package webkit2gtk-driver)";
  return {};
}

// The session object exists from the first step, so every early return destroys it and its
// destructor cleans up whatever had been started by then.
std::expected<std::unique_ptr<AppSession>, std::string> AppSession::start(const Options& options) {
  std::unique_ptr<AppSession> s(new AppSession());
  char pattern[] = "/tmp/ortivane-e2e-XXXXXX";
  if (!::mkdtemp(pattern)) return std::unexpected(std::string("no temporary folder"));
  // mkdtemp has replaced the X's in pattern with the name of the folder it created.
  s->m_root = pattern;
  s->m_data_dir = s->m_root / "data";
  for (const char* sub : {"home", "run", "config", "share", "cache", "data"}) fs::create_directories(s->m_root / sub);
  ::chmod((s->m_root / "run").c_str(), 0700);

  // A display of our own; Xvfb picks a free number and writes it to the pipe.
  int pipe_fds[2];
  // Both ends close on exec; spawn lifts that for the write end in the Xvfb child alone, so no
  // other program can hold the pipe open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
  std::vector<std::string> base_env{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  s->m_xvfb_pid = spawn({find_in_path("Xvfb"), "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                         "1280x800x24", "-nolisten", "tcp"},
                        base_env, s->m_root / "xvfb.log", pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string display;
  // Reads one byte at a time up to the line end, so "99\n" gives display ":99". Our own write end
  // is closed by now, so if Xvfb dies the read returns 0 and the loop ends at once instead of
  // waiting out the 15 seconds.
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    char c;
    if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
    display += c;
  }
  ::close(pipe_fds[0]);
  if (display.empty()) return std::unexpected(std::string("Xvfb did not start"));

  std::vector<std::string> env = base_env;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"DISPLAY", ":" + display},
           {"HOME", (s->m_root / "home").string()},
           {"XDG_RUNTIME_DIR", (s->m_root / "run").string()},
           {"XDG_CONFIG_HOME", (s->m_root / "config").string()},
           {"XDG_DATA_HOME", (s->m_root / "share").string()},
           {"XDG_CACHE_HOME", (s->m_root / "cache").string()},
           {"GSETTINGS_BACKEND", "memory"},
           {"NO_AT_BRIDGE", "1"},
           {"LANG", "C.UTF-8"},
       })
    env.push_back(key + "=" + value);
  if (!options.language.empty()) env.push_back("LANGUAGE=" + options.language);
  // Entries are complete "NAME=value" strings and are appended as they are; one that repeats a
  // name from above does not replace it.
  env.insert(env.end(), options.env.begin(), options.env.end());
  s->m_env = env;

  // Under heavy load the driver has been seen to wait for the program without end: a second try with a fresh
  // driver, and the first failure is kept in the message when that fails too.
  std::string failures;
  // Both attempts share the display and the folders; only the driver is replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = s->start_driver(options);
    if (made) return s;
    failures += (failures.empty() ? "" : "; then ") + made.error();
    kill_group(s->m_driver_pid);
    // Forgets the ended process, so that the destructor does not signal a number that may by then
    // belong to something else.
    s->m_driver_pid = -1;
    std::error_code ec;
    // The next driver's log would truncate driver.log, so the failed attempt's output is moved to
    // driver-0.log or driver-1.log. A failed rename is ignored.
    fs::rename(s->m_root / "driver.log", s->m_root / ("driver-" + std::to_string(attempt) + ".log"), ec);
  }
  return std::unexpected(failures);
}

// Starts a driver on a fresh port, waits for it to answer, then has it launch the program by
// creating a session. On failure the driver is left running for the caller to end.
std::expected<void, std::string> AppSession::start_driver(const Options& options) {
  m_port = free_port();
  m_driver_pid = spawn({find_in_path("WebKitWebDriver"), "--port=" + std::to_string(m_port)}, m_env,
                       m_root / "driver.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Connections are refused until the driver listens; http() reports that as an error and the
    // loop simply tries again.
    auto status = http(m_port, "GET", "/status", "");
    if (status && status->status == 200) break;
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("WebKitWebDriver did not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  json args = json::array({"--automation"});
  if (options.data_dir_arg) {
    args.push_back("--data-dir");
    args.push_back(m_data_dir.string());
  }
  for (const auto& a : options.args) args.push_back(a);
  fs::path binary = options.binary.empty() ? program_path() : options.binary;
  json caps{{"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
  auto created = http(m_port, "POST", "/session", caps.dump(), 60000);
  if (!created) return std::unexpected("no session: " + created.error());
  // Parsing without exceptions gives a discarded value for a body that is not JSON; contains() is
  // false for it, so it falls into the error return below.
  auto value = json::parse(created->body, nullptr, false);
  if (created->status != 200 || !value.contains("value") || !value["value"].contains("sessionId"))
    return std::unexpected("no session: " + created->body);
  // Must be set before the next line, since command() builds its path from it.
  m_session = value["value"]["sessionId"].get<std::string>();
  // Lets a script run for 20000 ms before the driver gives up, which bounds an asynchronous script
  // that never calls its callback.
  command("POST", "/timeouts", json{{"script", 20000}});
  return {};
}

AppSession::~AppSession() {
  // The driver has to be alive to end its session, so this comes before it is killed; the display
  // goes after the driver, and the folder last, once nothing writes logs into it. An empty
  // m_session means that no session was made.
  if (!m_session.empty()) (void)http(m_port, "DELETE", "/session/" + m_session, "");
  kill_group(m_driver_pid);
  kill_group(m_xvfb_pid);
  std::error_code ec;
  // Setting the variable to any value, even an empty one, keeps the folder with its logs.
  if (!m_root.empty() && !std::getenv("ORTIVANE_E2E_KEEP")) fs::remove_all(m_root, ec);
}

// Sends one command under the session's path and unwraps the "value" member of the answer. A null
// body is sent as an empty one. Transport errors, statuses other than 200 and malformed answers
// all throw, with the driver's own text in the message where there is one.
json AppSession::command(const std::string& method, const std::string& path, const json& body) {
  auto reply = http(m_port, method, "/session/" + m_session + path, body.is_null() ? "" : body.dump());
  if (!reply) throw std::runtime_error("WebDriver " + path + ": " + reply.error());
  auto value = json::parse(reply->body, nullptr, false);
  if (reply->status != 200 || value.is_discarded() || !value.contains("value"))
    throw std::runtime_error("WebDriver " + path + " answered " + std::to_string(reply->status) + ": " + reply->body);
  return value["value"];
}

json AppSession::driver(const std::string& method, const std::string& path, const json& body) {
  return command(method, path, body);
}

// The script is a function body: it reads args as `arguments` and must use `return` to hand
// anything back.
json AppSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", json{{"script", script}, {"args", args}});
}

// WebDriver adds a callback after the given args; the result is whatever the script passes to that
// callback, not what it returns.
json AppSession::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", json{{"script", script}, {"args", args}});
}

// Checks at least once, even with a zero limit. The limit is looked at only between checks, so a
// slow check can overrun it. The last reason for failing is kept for diagnosis().
bool AppSession::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      // Only the boolean true counts; a truthy result such as 1 or a non-empty string keeps the
      // wait going.
      if (execute(condition) == json(true)) return true;
      m_last_wait_error = "the condition was not met";
    } catch (const std::exception& e) {
      m_last_wait_error = e.what();  // the page may be between loads
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The page signals readiness by setting data-ready="1" on its root element.
bool AppSession::wait_ready(std::chrono::milliseconds limit) {
  return wait_for("return document.documentElement.dataset.ready === '1';", limit);
}

namespace {

// Posts one envelope to the page's bridge and hands back the parsed JSON text of the reply.
constexpr const char* post_script = R"(
const [message, done] = arguments;
window.webkit.messageHandlers.ortivane.postMessage(message).then(
  (reply) => done({reply}), (error) => done({failed: String(error)}));
)";

// The bridge answers with JSON as text inside the WebDriver JSON, so it is parsed a second time
// here. A rejected promise arrives as {"failed": ...}, has no "reply", and throws.
json read_reply(const json& value) {
  if (!value.is_object() || !value.contains("reply") || !value["reply"].is_string())
    throw std::runtime_error("the bridge failed: " + value.dump());
  return json::parse(value["reply"].get<std::string>());
}

}  // namespace

json AppSession::invoke(const std::string& cmd, const json& args) {
  // The envelope is wrapped in a one-element array so that it becomes the script's first argument,
  // with the driver's callback second, as post_script unpacks them.
  return read_reply(execute_async(post_script, json::array({json{{"kind", "invoke"}, {"cmd", cmd}, {"args", args}}})));
}

json AppSession::plugin(const std::string& plugin, const std::string& op, const json& args) {
  return read_reply(execute_async(
      post_script, json::array({json{{"kind", "plugin"}, {"plugin", plugin}, {"op", op}, {"args", args}}})));
}

// Wraps the page's dispatch so that each event is noted as [name, payload] before it goes on;
// names in `swallow` are noted but not delivered. The wrapper is installed once per page: a second
// call changes nothing, not even the swallow list, and loading a new page drops both wrapper and
// records.
void AppSession::record_events(const std::vector<std::string>& swallow) {
  execute(R"(
    const [swallow] = arguments;
    if (!window.__e2eEvents) {
      window.__e2eEvents = [];
      const original = window.__ortivane.dispatch;
      window.__ortivane.dispatch = function (name, payload) {
        window.__e2eEvents.push([name, payload]);
        if (swallow.includes(name)) return undefined;
        return original.apply(this, arguments);
      };
    }
    return true;)",
          json::array({swallow}));
}

// Reads the list without clearing it, so later calls return earlier events again; empty when
// recording was not started on this page.
json AppSession::recorded_events() { return execute("return window.__e2eEvents || [];"); }

std::vector<std::string> AppSession::window_handles() {
  std::vector<std::string> handles;
  for (const auto& h : command("GET", "/window/handles", nullptr)) handles.push_back(h.get<std::string>());
  return handles;
}

std::string AppSession::window_handle() { return command("GET", "/window", nullptr).get<std::string>(); }

// Later commands, scripts and screenshots act on the window chosen here until the next switch.
void AppSession::switch_to_window(const std::string& handle) { command("POST", "/window", json{{"handle", handle}}); }

// Waits for a window other than `known`, up to the 20 s default of support::eventually, and
// returns an empty string when none appears. With several others, the last one listed wins.
std::string AppSession::other_window(const std::string& known) {
  std::string other;
  support::eventually([&] {
    for (const auto& handle : window_handles())
      if (handle != known) other = handle;
    return !other.empty();
  });
  return other;
}

std::string AppSession::diagnosis() const {
  std::string text = "last check: " + m_last_wait_error;
  // waitpid with WNOHANG returns 0 only while the driver is still running.
  if (::waitpid(m_driver_pid, nullptr, WNOHANG) != 0) text += "; the driver has ended";
  std::string log = support::read_file(m_root / "driver.log");
  // Keeps the last 4000 bytes, where the output closest to the failure is.
  if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
  return text + "; driver and program output:\n" + log;
}

// Finds live processes by name within the driver's process group. spawn() made the driver the
// leader of its own group, so the group id equals m_driver_pid, and processes of other sessions
// running at the same time are left out.
std::vector<int> AppSession::processes(std::string_view name) const {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(pid_text);
    std::string comm = support::read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The kernel cuts comm to 15 characters, so "WebKitWebProcess" (16) appears as
    // "WebKitWebProces"; the wanted name is cut the same way. The match is by prefix, so a short
    // name can find several programs.
    if (::getpgid(pid) != m_driver_pid || comm.empty() || !comm.starts_with(name.substr(0, 15))) continue;
    std::string stat = support::read_file(entry.path() / "stat");
    // The name in stat stands in parentheses and may itself contain spaces or ")", so the state
    // letter is located from the last one: in "42 (a b) Z 1" it is two characters further on. Z is
    // a zombie.
    auto state = stat.rfind(')');
    if (state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z') continue;  // already ended
    found.push_back(pid);
  }
  return found;
}

std::string AppSession::url() { return command("GET", "/url", nullptr).get<std::string>(); }

std::string AppSession::screenshot_png() {
  // Under automation the page's first frames after start may not reach the window until something changes:
  // touch the root's style and let two frames pass before taking the picture.
  execute_async(R"(
    const done = arguments[arguments.length - 1];
    document.documentElement.style.setProperty('--e2e-repaint', String(Date.now()));
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));)");
  return base64_decode(command("GET", "/screenshot", nullptr).get<std::string>());
}

// Reads a file with one JSON value per line into an array, in file order. Blank lines are skipped;
// a line that is not JSON throws.
nlohmann::json dialog_requests(const std::filesystem::path& requests) {
  nlohmann::json lines = nlohmann::json::array();
  std::istringstream in(support::read_file(requests));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Reports a failure to the running test and returns null instead of throwing, so the caller must
// check the pointer before using it.
std::unique_ptr<AppSession> start_ready(const AppSession::Options& options) {
  auto session = AppSession::start(options);
  if (!session) {
    ADD_FAILURE() << "the program did not start: " << session.error();
    return nullptr;
  }
  if (!(*session)->wait_ready()) {
    // diagnosis() reads the driver log from the session's folder, so it has to run before the
    // return destroys the session and removes that folder.
    ADD_FAILURE() << "the page never marked itself ready; " << (*session)->diagnosis();
    return nullptr;
  }
  return std::move(*session);
}

}  // namespace e2e
