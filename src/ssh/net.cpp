/*
 * Socket work that a stop request can interrupt. tcp_connect resolves a name on a detached thread,
 * then tries the addresses one after another with non-blocking connects; wait_fd does the waiting
 * both there and in write_all. wait_fd sleeps in poll on the caller's descriptor plus an eventfd
 * that the stop callback writes to, so a stop wakes it. The resolver thread and the connecting
 * thread share one Resolution, guarded by its mutex.
 */
#include "src/ssh/net.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <memory>

#include "src/ssh/messages.hpp"

namespace ssh {

void Socket::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

WaitResult wait_fd(int fd, short events, std::optional<Clock::time_point> deadline, std::stop_token stop) {
  if (stop.stop_requested()) return WaitResult::stopped;
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake && stop.stop_possible()) {
    int wfd = wake.fd();
    // If the stop arrives after the check above, emplace runs the callback right here and poll
    // then returns at once. on_stop is declared after wake, so it is destroyed first, and its
    // destructor waits for a callback still running on another thread: the write never hits a
    // closed descriptor.
    on_stop.emplace(stop, std::function<void()>([wfd] {
                      std::uint64_t one = 1;
                      if (::write(wfd, &one, sizeof one) < 0) {}
                    }));
  }
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left still waits 1 ms; rounding down would give 0 and report the
      // timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return WaitResult::timeout;
      // The cap of 2^30 ms (about 12 days) keeps the value within an int; a longer wait just goes
      // round the loop again.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2]{{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::ready;  // let the caller's own call report the error
    }
    if (stop.stop_requested()) return WaitResult::stopped;
    if (n == 0) continue;  // recheck the deadline
    if (fds[0].revents) return WaitResult::ready;
  }
}

bool write_all(int fd, const void* data, size_t size, std::optional<Clock::time_point> deadline, std::stop_token stop) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_DONTWAIT keeps even a blocking socket from stalling here, so the waiting happens in
    // wait_fd, where stop and deadline apply. MSG_NOSIGNAL turns a closed peer into an EPIPE error
    // instead of a SIGPIPE signal. When the result is false, part of the data may already be sent.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_fd(fd, POLLOUT, deadline, stop) != WaitResult::ready) return false;
      continue;
    }
    return false;
  }
  return true;
}

namespace {

// One name resolution, shared by the waiting connect and the thread that runs it.
struct Resolution {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  bool done = false;
  int rc = EAI_SYSTEM;
  int error = 0;  // errno for EAI_SYSTEM
  // Owned here until tcp_connect takes it; if the wait was stopped, the destructor frees the list
  // once the last shared_ptr goes.
  addrinfo* found = nullptr;
  ~Resolution() {
    if (found) ::freeaddrinfo(found);
  }
};

void run_resolution(Resolution& r, const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  int error = rc == EAI_SYSTEM ? errno : 0;
  if (rc == EAI_BADFLAGS || (rc != 0 && rc != EAI_SYSTEM)) {
    // Without AI_ADDRCONFIG (a machine with only loopback configured refuses names otherwise).
    hints.ai_flags = 0;
    if (found) ::freeaddrinfo(found);
    found = nullptr;
    int rc2 = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // A failed retry leaves the first error code in rc, so that is the reason reported.
    if (rc2 == 0) rc = 0;
  }
  std::lock_guard lock(r.mutex);
  r.rc = rc;
  r.error = error;
  r.found = rc == 0 ? found : nullptr;
  if (rc != 0 && found) ::freeaddrinfo(found);
  r.done = true;
  r.done_cv.notify_all();
}

}  // namespace

std::expected<Socket, lib::CommandError> tcp_connect(const std::string& host, std::uint16_t port, std::stop_token stop) {
  std::string service = std::to_string(port);
  // The system resolver cannot be interrupted: it runs on a thread of its own, which finishes in the
  // background when a stop ends the wait.
  auto resolution = std::make_shared<Resolution>();
  try {
    // host and service are captured by value and the Resolution through its shared_ptr, since the
    // thread may outlive this call.
    std::thread([resolution, host, service] { run_resolution(*resolution, host, service); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(lib::CommandError{msg::host_not_found, host, e.what()});
  }
  addrinfo* found = nullptr;
  {
    std::unique_lock lock(resolution->mutex);
    if (!resolution->done_cv.wait(lock, stop, [&] { return resolution->done; }))
      return std::unexpected(lib::CommandError{msg::cannot_connect, host + ":" + service, "interrotto"});
    if (resolution->rc != 0) {
      std::string reason =
          resolution->rc == EAI_SYSTEM ? std::strerror(resolution->error) : ::gai_strerror(resolution->rc);
      return std::unexpected(lib::CommandError{msg::host_not_found, host, reason});
    }
    // Leaves null behind so that ~Resolution does not free the list a second time.
    found = std::exchange(resolution->found, nullptr);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string last_error = "connessione non riuscita";
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    if (stop.stop_requested()) break;
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s) {
      last_error = std::strerror(errno);
      continue;
    }
    // A fresh deadline for each address: three silent addresses can take 30 s in total.
    auto deadline = Clock::now() + tcp_connect_limit;
    int c = ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen);
    if (c != 0 && errno != EINPROGRESS) {
      last_error = std::strerror(errno);
      continue;
    }
    if (c != 0) {
      auto w = wait_fd(s.fd(), POLLOUT, deadline, stop);
      if (w == WaitResult::timeout) {
        last_error = "timeout (10 s)";
        continue;
      }
      if (w == WaitResult::stopped) {
        last_error = "interrotto";
        break;
      }
      // Ready just means the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_error = std::strerror(err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = ::fcntl(s.fd(), F_GETFL);
    ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
    return s;
  }
  return std::unexpected(lib::CommandError{msg::cannot_connect, host + ":" + std::to_string(port), last_error});
}

}  // namespace ssh
