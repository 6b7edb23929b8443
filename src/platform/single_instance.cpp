/*
 * Decides by a file lock which process serves an identifier, and uses a Unix socket only to carry
 * later starts to it. acquire() either wins the lock, binds the socket and starts a thread in
 * listen_loop(), or connects and sends its arguments as one JSON object through hand_over(). The
 * sender closes its writing side to mark the end of the message, then waits for the reply "ok".
 * Both ends compare the peer's user id before exchanging data. release() undoes the setup in a
 * fixed order, with the lock given up last.
 */
#include "src/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/archive/read_file.hpp"

namespace platform {
namespace {

constexpr size_t kMaxMessage = 1 << 20;                       // a command line is far smaller
constexpr int kIoTimeoutMs = 3000;                            // a peer that stalls longer is dropped
constexpr auto kConnectPatience = std::chrono::seconds(3);    // the running instance may still be binding

std::string errno_text(const char* what, int err = errno) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// A folder that only this user can enter.
bool private_folder(const std::filesystem::path& dir) {
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // at a private folder. Mode 0700 passes (0700 & 077 is 0), while 0750 leaves 050 and is refused.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& text = path.native();
  // sun_path must also hold the closing zero byte: with Linux's 108-byte array a path of 107 bytes
  // fits and one of 108 is refused rather than cut short.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// True for error and hang-up events too; the send or recv that follows then reports them. The
// limit holds for one wait, not for a whole message, and a signal restarts it.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to the end of the stream; fails on a stall, an error or more than `cap` bytes.
std::optional<std::string> read_all(int fd, size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return std::nullopt;
  }
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Connects to the running instance; none when nobody listens (yet).
std::expected<std::optional<int>, std::string> connect_running(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return std::unexpected(std::string("socket path too long"));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd.release();
  int err = errno;
  if (err == ENOENT || err == ECONNREFUSED || err == EINTR) return std::nullopt;
  return std::unexpected(errno_text("connect", err));
}

// Takes ownership of the connected descriptor and closes it on return. Success means the other
// side has read and accepted the message, not that its handler has run.
std::expected<void, std::string> hand_over(int connected, const ForwardedStart& start) {
  Fd fd(connected);
  if (!peer_is_same_user(fd.fd)) return std::unexpected(std::string("the running instance belongs to another user"));
  nlohmann::json message{{"args", start.args}, {"cwd", start.cwd}};
  // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; here they
  // are replaced by U+FFFD.
  if (!write_all(fd.fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
    return std::unexpected(errno_text("send"));
  ::shutdown(fd.fd, SHUT_WR);
  auto reply = read_all(fd.fd, 16);
  if (!reply || *reply != "ok") return std::unexpected(std::string("the running instance did not answer"));
  return {};
}

// All or nothing: a single argument that is not a string rejects the whole message. parse is told
// not to throw, and its discarded value fails is_object().
std::optional<ForwardedStart> read_start(std::string_view bytes) {
  if (!archive::json_depth_within(bytes)) return std::nullopt;
  auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object() || !value.contains("args") || !value.contains("cwd")) return std::nullopt;
  const auto& args = value["args"];
  const auto& cwd = value["cwd"];
  if (!args.is_array() || !cwd.is_string()) return std::nullopt;
  ForwardedStart start;
  for (const auto& a : args) {
    if (!a.is_string()) return std::nullopt;
    start.args.push_back(a.get<std::string>());
  }
  start.cwd = cwd.get<std::string>();
  return start;
}

}  // namespace

bool single_instance_wanted() { return std::getenv("ORTIVANE_DATA_DIR") == nullptr; }

std::expected<std::filesystem::path, std::string> runtime_folder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    std::filesystem::path dir(xdg);
    if (private_folder(dir)) return dir;
  }
  // No usable runtime folder (root in CI has none): a private folder of ours.
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  auto dir = base / ("ortivane-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir"));
  if (!private_folder(dir)) return std::unexpected("unsafe runtime folder " + dir.string());
  return dir;
}

std::expected<std::variant<SingleInstance::Primary, SingleInstance::HandedOver>, std::string> SingleInstance::acquire(
    const std::string& identifier, const ForwardedStart& start, Handler on_start) {
  if (identifier.empty() || identifier.find('/') != std::string::npos)
    return std::unexpected("unusable identifier " + identifier);
  auto dir = runtime_folder();
  if (!dir) return std::unexpected(dir.error());
  auto socket_path = *dir / (identifier + ".sock");
  auto lock_path = *dir / (identifier + ".lock");

  // The lock belongs to this open file, so the kernel drops it when the process dies, and an old
  // lock file left on disk means nothing. O_CLOEXEC keeps a started program from holding the lock
  // on after its parent.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return std::unexpected(errno_text("open lock"));
  // The running instance holds the lock for as long as it runs, but listens only a moment after taking it, and
  // gives it up a moment after it stopped listening: between those moments, try both again.
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text("flock"));
    auto connected = connect_running(socket_path);
    if (!connected) return std::unexpected(connected.error());
    if (*connected) {
      if (auto sent = hand_over(**connected, start); !sent) return std::unexpected(sent.error());
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(std::string("the running instance does not listen"));
    ::usleep(20'000);
  }

  // We are the running instance; a socket left by one that died is stale.
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return std::unexpected(std::string("socket path too long"));
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return std::unexpected(errno_text("socket"));
  // bind fails on a path that exists, which is why the old socket file goes first. Holding the
  // lock makes that removal right: no other holder can be listening there.
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno_text("bind"));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.fd, 16) != 0) return std::unexpected(errno_text("listen"));

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  if (::pipe2(instance->m_wake, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  instance->m_socket_path = socket_path;
  instance->m_lock_fd = lock.release();
  instance->m_listen_fd = listener.release();
  instance->m_on_start = std::move(on_start);
  // Started last, since listen_loop() reads the descriptors and the handler without a lock. The
  // raw pointer stays valid when the unique_ptr moves, and release() joins the thread before the
  // object goes.
  instance->m_thread = std::thread([raw = instance.get()] { raw->listen_loop(); });
  return Primary{std::move(instance)};
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) continue;
    if (!peer_is_same_user(conn.fd)) continue;  // only this user's own starts are heard
    auto bytes = read_all(conn.fd, kMaxMessage);
    if (!bytes) continue;
    auto start = read_start(*bytes);
    if (!start) continue;
    // Answered before the handler runs, so the sender can end without waiting for it. The handler
    // runs on this thread: no further start is read until it returns, and it must not call
    // release(), which would join the thread from within.
    write_all(conn.fd, "ok");
    ::close(conn.release());
    if (m_on_start) m_on_start(std::move(*start));
  }
}

void SingleInstance::release() {
  // A byte in the pipe ends the endless poll in listen_loop(). The join comes before the
  // descriptors are closed because the thread still uses them; afterwards joinable() is false and
  // a second call skips this.
  if (m_thread.joinable()) {
    char c = 1;
    (void)!::write(m_wake[1], &c, 1);
    m_thread.join();
  }
  if (m_listen_fd >= 0) {
    ::close(m_listen_fd);
    m_listen_fd = -1;
    ::unlink(m_socket_path.c_str());
  }
  // Must come last: with the lock free earlier, a new process could bind its own socket and the
  // unlink above would then remove it.
  if (m_lock_fd >= 0) {
    ::close(m_lock_fd);  // gives up the lock
    m_lock_fd = -1;
  }
  for (int& fd : m_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace platform
