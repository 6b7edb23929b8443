#include "src/ssh/session.hpp"

#include "src/ssh/keepalive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>

namespace ssh {

std::unique_ptr<Session> Session::create(Socket stream) {
  std::unique_ptr<Session> s(new Session());
  s->m_session = ssh_new();
  if (!s->m_session) return nullptr;
  s->m_lib_fd = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
  if (s->m_lib_fd < 0) return nullptr;
  s->m_stream = std::move(stream);
  socket_t fd = s->m_lib_fd;
  ssh_options_set(s->m_session, SSH_OPTIONS_FD, &fd);
  return s;
}

int Session::connect() {
  m_connect_called = true;
  return ssh_connect(m_session);
}

void Session::disconnect() {
  if (!m_session || m_disconnected || !m_connect_called) return;
  if (ssh_is_connected(m_session)) {
    ssh_disconnect(m_session);
    m_disconnected = true;
  }
}

void Session::abort() const {
  if (m_stream) ::shutdown(m_stream.fd(), SHUT_RDWR);
}

Session::~Session() {
  if (m_session) ssh_free(m_session);
  // Once ssh_connect ran, freeing the session closes libssh's duplicate, unless a disconnect handed the
  // descriptor back to us.
  if (m_lib_fd >= 0 && (!m_connect_called || m_disconnected)) ::close(m_lib_fd);
}

JumpHop::JumpHop(std::unique_ptr<Session> session, ssh_channel channel, Socket local)
    : m_session(std::move(session)), m_channel(channel), m_local(std::move(local)) {}

void JumpHop::start(std::function<std::uint64_t()> received) {
  m_thread = std::jthread([this, received = std::move(received)](std::stop_token stop) { pump(stop, received); });
}

JumpHop::~JumpHop() {
  if (m_thread.joinable()) {
    m_thread.request_stop();
    m_thread.join();
  }
  if (m_channel) {
    ssh_channel_free(m_channel);
    m_channel = nullptr;
  }
  m_session.reset();
}

void JumpHop::pump(std::stop_token stop, std::function<std::uint64_t()> received) {
  ssh_session session = m_session->get();
  ssh_set_blocking(session, 0);
  int local = m_local.fd();
  ::fcntl(local, F_SETFL, ::fcntl(local, F_GETFL) | O_NONBLOCK);
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [fd = wake.fd()] {
    std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {}
  });
  // Bytes read from one side and not yet taken by the other.
  std::string to_local, to_channel;
  size_t to_local_off = 0, to_channel_off = 0;
  bool local_eof = false, channel_eof = false;
  char buffer[65536];
  Keepalive keepalive(session, std::move(received));
  while (!stop.stop_requested()) {
    if (!keepalive.tick()) break;
    // Takes in whatever the socket holds, so that a readable socket never makes the wait below spin.
    int avail = ssh_channel_poll(m_channel, 0);
    if (avail == SSH_ERROR) break;
    // Channel -> local.
    if (to_local_off == to_local.size() && !channel_eof) {
      to_local.clear();
      to_local_off = 0;
      if (avail > 0) {
        int n = ssh_channel_read(m_channel, buffer, static_cast<uint32_t>(std::min<int>(avail, sizeof buffer)), 0);
        if (n == SSH_ERROR) break;
        if (n > 0) to_local.assign(buffer, static_cast<size_t>(n));
        avail -= std::max(n, 0);
      } else if (avail == SSH_EOF || !ssh_channel_is_open(m_channel)) {
        channel_eof = true;
        ::shutdown(local, SHUT_WR);
      }
    }
    while (to_local_off < to_local.size()) {
      ssize_t w = ::send(local, to_local.data() + to_local_off, to_local.size() - to_local_off, MSG_NOSIGNAL);
      if (w > 0) {
        to_local_off += static_cast<size_t>(w);
        m_delivered.fetch_add(static_cast<std::uint64_t>(w), std::memory_order_relaxed);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
      goto done;  // the next hop's session is gone
    }
    bool more_from_channel = to_local_off == to_local.size() && !channel_eof && avail > 0;
    // Local -> channel.
    if (to_channel_off == to_channel.size() && !local_eof) {
      to_channel.clear();
      to_channel_off = 0;
      ssize_t n = ::recv(local, buffer, sizeof buffer, 0);
      if (n > 0) {
        to_channel.assign(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        local_eof = true;
        ssh_channel_send_eof(m_channel);
      } else if (errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (to_channel_off < to_channel.size()) {
      int w = ssh_channel_write(m_channel, to_channel.data() + to_channel_off,
                                static_cast<uint32_t>(to_channel.size() - to_channel_off));
      if (w == SSH_ERROR) break;
      if (w > 0) to_channel_off += static_cast<size_t>(w);
    }
    if (local_eof && channel_eof) break;
    if (more_from_channel) continue;
    short session_events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) session_events |= POLLOUT;
    short local_events = 0;
    if (to_local_off < to_local.size()) local_events |= POLLOUT;
    if (to_channel_off == to_channel.size() && !local_eof) local_events |= POLLIN;
    pollfd fds[3]{{ssh_get_fd(session), session_events, 0}, {local, local_events, 0}, {wake.fd(), POLLIN, 0}};
    // The session's own buffered input (already read from the socket) is handled without waiting.
    auto until_keepalive =
        std::chrono::ceil<std::chrono::milliseconds>(keepalive.deadline() - Clock::now()).count();
    int timeout = static_cast<int>(std::clamp<long long>(until_keepalive, 0, 1 << 30));
    if (to_channel_off < to_channel.size()) timeout = std::min(timeout, 50);
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
  }
done:
  ::shutdown(local, SHUT_RDWR);
}

ConnectedSession::~ConnectedSession() {
  handle.reset();
  while (!jumps.empty()) jumps.pop_back();
}

void disconnect(ConnectedSession& session) {
  if (session.handle) session.handle->disconnect();
}

}  // namespace ssh
