#pragma once
// Sockets for the connect pipeline: an owning descriptor, a wait that a stop request interrupts, and the TCP
// connect with its per-address time limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "src/lib/command_error.hpp"

namespace ssh {

// Owns one file descriptor and closes it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  int fd() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset();

 private:
  int m_fd = -1;
};

using Clock = std::chrono::steady_clock;

enum class WaitResult { ready, timeout, stopped };

// Waits until `fd` has one of `events` (POLLIN/POLLOUT; errors and hang-ups count as ready), the deadline
// passes (none: no limit) or `stop` is requested.
WaitResult wait_fd(int fd, short events, std::optional<Clock::time_point> deadline, std::stop_token stop);

// Time limit of one TCP connect attempt (per resolved address).
inline constexpr std::chrono::seconds tcp_connect_limit{10};

// Resolves `host` and connects to each address in the resolver's order, 10 s each; the connected socket is
// blocking with TCP_NODELAY set. Blocks; a stop request ends it early with the last error.
std::expected<Socket, lib::CommandError> tcp_connect(const std::string& host, std::uint16_t port, std::stop_token stop);

// Writes everything, waiting while the socket is full; false on an error, a stop or the deadline.
bool write_all(int fd, const void* data, size_t size, std::optional<Clock::time_point> deadline, std::stop_token stop);

}  // namespace ssh
