/*
 * Asks a running SSH agent which identities it holds: agent_identities connects, sends one fixed
 * request and parses one length-prefixed reply. A single deadline and stop token cover the write
 * and both reads, so a slow agent cannot stretch the exchange step by step. Failing to connect is
 * reported as an error, while a later failure yields an empty list.
 */
#include "src/ssh/agent.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/ssh/net.hpp"

namespace ssh {

namespace {

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
// Largest reply accepted from an agent.
constexpr std::uint32_t kMaxReply = 256 * 1024;

// True only once exactly n bytes have arrived. It reads first and waits only when the socket is
// empty; a stop, the deadline, an error or the peer closing early gives false.
bool read_all(int fd, char* out, size_t n, Clock::time_point deadline, std::stop_token stop) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_fd(fd, POLLIN, deadline, stop) != WaitResult::ready) return false;
      continue;
    }
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Big-endian; the caller has already made sure that four bytes exist at pos. Going through uint8_t
// keeps a byte of 0x80 or more from sign-extending over its neighbours.
std::uint32_t get_u32(const std::string& b, size_t pos) {
  return (std::uint32_t(std::uint8_t(b[pos])) << 24) | (std::uint32_t(std::uint8_t(b[pos + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[pos + 2])) << 8) | std::uint32_t(std::uint8_t(b[pos + 3]));
}

bool get_string(const std::string& b, size_t& pos, std::string& out) {
  if (b.size() - pos < 4) return false;
  std::uint32_t len = get_u32(b, pos);
  pos += 4;
  if (b.size() - pos < len) return false;
  out = b.substr(pos, len);
  pos += len;
  return true;
}

}  // namespace

bool AgentIdentity::certificate() const { return type.ends_with("-cert-v01@openssh.com"); }

std::string agent_socket_path() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  return path ? path : "";
}

std::expected<Socket, std::string> agent_connect(const std::string& socket_path) {
  if (socket_path.empty()) return std::unexpected(std::string("SSH_AUTH_SOCK non impostata"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero, which the memcpy below copies as well.
  if (socket_path.size() >= sizeof addr.sun_path) return std::unexpected(std::string("percorso troppo lungo"));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Non-blocking: a listener whose queue is full refuses at once instead of holding the connect.
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return s;
}

std::expected<std::vector<AgentIdentity>, std::string> agent_identities(const std::string& socket_path,
                                                                       std::stop_token stop) {
  auto connected = agent_connect(socket_path);
  if (!connected) return std::unexpected(connected.error());
  const Socket& s = *connected;
  auto deadline = Clock::now() + agent_limit;
  const char request[5] = {0, 0, 0, 1, static_cast<char>(kRequestIdentities)};
  std::vector<AgentIdentity> out;
  if (!write_all(s.fd(), request, sizeof request, deadline, stop)) return out;
  char head[4];
  if (!read_all(s.fd(), head, 4, deadline, stop)) return out;
  std::uint32_t len = get_u32(std::string(head, 4), 0);
  // The length is bounded before the buffer is allocated, and zero would leave no type byte to
  // check.
  if (len == 0 || len > kMaxReply) return out;
  std::string body(len, '\0');
  if (!read_all(s.fd(), body.data(), len, deadline, stop)) return out;
  if (std::uint8_t(body[0]) != kIdentitiesAnswer || body.size() < 5) return out;
  std::uint32_t count = get_u32(body, 1);
  size_t pos = 5;
  for (std::uint32_t i = 0; i < count; ++i) {
    AgentIdentity id;
    // After a truncated entry the start of the next one is unknown, so the whole list is dropped.
    // A count larger than the body can hold ends here too.
    if (!get_string(body, pos, id.blob) || !get_string(body, pos, id.comment)) return std::vector<AgentIdentity>{};
    size_t p = 0;
    // The key type is the first string inside the blob; a blob without one is skipped and the rest
    // of the list still counts.
    if (!get_string(id.blob, p, id.type)) continue;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace ssh
