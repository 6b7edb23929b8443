#include "src/ssh/keepalive.hpp"

#include <libssh/server.h>  // ssh_send_keepalive (a client may send it too)
#include <linux/tcp.h>  // the kernel's tcp_info, with tcpi_bytes_received
#include <sys/socket.h>

namespace ssh {

std::uint64_t tcp_received_bytes(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, 6 /* IPPROTO_TCP */, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

std::uint64_t received_bytes(const ConnectedSession& session) {
  // Through a jump host the stream is a socket pair: count what the last hop delivered into it.
  if (!session.jumps.empty()) return session.jumps.back()->delivered();
  return session.handle ? tcp_received_bytes(session.handle->stream_fd()) : 0;
}

Keepalive::Keepalive(const ConnectedSession& session, std::chrono::milliseconds interval, int limit)
    : Keepalive(session.get(), [&session] { return received_bytes(session); }, interval, limit) {}

Keepalive::Keepalive(ssh_session session, Counter received, std::chrono::milliseconds interval, int limit)
    : m_session(session), m_received(std::move(received)), m_interval(interval), m_limit(limit) {
  m_seen = m_received();
  m_deadline = Clock::now() + m_interval;
}

bool Keepalive::tick() {
  auto now = Clock::now();
  if (now < m_deadline) return true;
  std::uint64_t seen = m_received();
  if (seen != m_seen) {
    m_seen = seen;
    m_unanswered = 0;
  } else if (m_unanswered >= m_limit) {
    return false;
  }
  // Asks the server for a reply (keepalive@openssh.com); the reply shows up as received bytes. libssh waits
  // for the reply in blocking mode and, while an earlier request is still open, only collects its reply
  // instead of sending: so the call runs non-blocking, twice (the second sends when the first collected).
  bool blocking = ssh_is_blocking(m_session);
  if (blocking) ssh_set_blocking(m_session, 0);
  ssh_send_keepalive(m_session);
  ssh_send_keepalive(m_session);
  if (blocking) ssh_set_blocking(m_session, 1);
  ++m_unanswered;
  m_deadline = now + m_interval;
  return true;
}

}  // namespace ssh
