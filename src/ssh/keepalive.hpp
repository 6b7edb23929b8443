#pragma once
// The keepalive rule, run by whoever drives a session (libssh has none that reports replies): after each
// interval without any byte from the server a keepalive request is sent; when three intervals in a row pass
// without a byte, the connection counts as lost.
//
//   ssh::Keepalive keepalive(session);
//   loop: poll(..., until keepalive.deadline()); ...; if (!keepalive.tick()) -> connection lost
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "src/ssh/net.hpp"
#include "src/ssh/session.hpp"

namespace ssh {

inline constexpr std::chrono::seconds keepalive_interval{30};
inline constexpr int keepalive_unanswered_limit = 3;

// Bytes that have arrived on a session's stream so far (any thread).
std::uint64_t received_bytes(const ConnectedSession& session);
// Bytes that have arrived on a TCP socket so far (0 for other sockets).
std::uint64_t tcp_received_bytes(int fd);

class Keepalive {
 public:
  using Counter = std::function<std::uint64_t()>;
  // For a connected session; used from the session's own thread.
  explicit Keepalive(const ConnectedSession& session, std::chrono::milliseconds interval = keepalive_interval,
                     int limit = keepalive_unanswered_limit);
  Keepalive(ssh_session session, Counter received, std::chrono::milliseconds interval = keepalive_interval,
            int limit = keepalive_unanswered_limit);

  // When the owner's wait must end for the next step.
  Clock::time_point deadline() const { return m_deadline; }
  // Runs the rule when the deadline has passed (does nothing before it). The session may be in blocking or
  // non-blocking mode. False: the connection counts as lost.
  bool tick();

 private:
  ssh_session m_session;
  Counter m_received;
  std::chrono::milliseconds m_interval;
  int m_limit;
  std::uint64_t m_seen = 0;
  int m_unanswered = 0;
  Clock::time_point m_deadline;
};

}  // namespace ssh
