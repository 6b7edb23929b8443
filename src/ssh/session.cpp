#include "src/ssh/session.hpp"

#include "src/ssh/channel.hpp"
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

namespace {

// Reads what has already arrived and is unread, without waiting: closing a TCP socket with unread bytes makes
// the kernel reset the connection and drop what is still queued to go, our disconnect message among it.
void drain_unread(int fd) {
  char buffer[16384];
  // A peer still streaming is not waited for: at most 1 MiB is read.
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

// libssh writes again only once its own poll has seen the socket writable after its last write: without such a
// round, a message queued since (a channel's close, the disconnect) stays in its buffer and is lost. Waits at
// most 100 ms for a socket that is full.
void let_pending_writes_out(ssh_session session) {
  std::unique_ptr<ssh_event_struct, decltype(&ssh_event_free)> event(ssh_event_new(), ssh_event_free);
  if (!event || ssh_event_add_session(event.get(), session) != SSH_OK) return;
  ssh_event_dopoll(event.get(), 0);
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) {
    pollfd writable{ssh_get_fd(session), POLLOUT, 0};
    if (::poll(&writable, 1, 100) > 0) ssh_event_dopoll(event.get(), 0);
  }
  ssh_event_remove_session(event.get(), session);
}

}  // namespace

void StreamCutter::operator()() const {
  if (!m_state) return;
  std::lock_guard lock(m_state->mutex);
  if (m_state->fd >= 0) ::shutdown(m_state->fd, SHUT_RDWR);
}

std::unique_ptr<Session> Session::create(Socket stream) {
  std::unique_ptr<Session> s(new Session());
  s->m_session = ssh_new();
  if (!s->m_session) return nullptr;
  s->m_lib_fd = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
  if (s->m_lib_fd < 0) return nullptr;
  s->m_stream = std::move(stream);
  s->m_cutter.m_state = std::make_shared<StreamCutter::State>();
  s->m_cutter.m_state->fd = s->m_stream.fd();
  socket_t fd = s->m_lib_fd;
  ssh_options_set(s->m_session, SSH_OPTIONS_FD, &fd);
  ssh_set_counters(s->m_session, &s->m_stream_count, &s->m_packet_count);
  return s;
}

int Session::connect() {
  m_connect_called = true;
  return ssh_connect(m_session);
}

void Session::disconnect(std::string_view description) {
  std::string text(description);
  end(&text);
}

void Session::close() { end(nullptr); }

Session::~Session() { close(); }

void Session::end(const std::string* description) {
  if (!m_session) return;
  if (m_cutter.m_state) {
    std::lock_guard lock(m_cutter.m_state->mutex);
    m_cutter.m_state->fd = -1;  // a late abort() must not reach a descriptor number that may be reused
  }
  ssh_set_blocking(m_session, 0);  // nothing below waits for the peer
  // libssh holds its duplicate exactly while it reports it: before ssh_connect it has not taken it, and on an
  // error it has closed it already.
  bool lib_holds = m_connect_called && m_lib_fd >= 0 && ssh_get_fd(m_session) == m_lib_fd;
  if (description && lib_holds && ssh_is_connected(m_session)) {
    let_pending_writes_out(m_session);
    ssh_session_set_disconnect_message(m_session, description->c_str());
    ssh_disconnect(m_session);
    // With a descriptor handed over by us, ssh_disconnect sends the message and forgets the descriptor
    // without closing it.
    ::close(m_lib_fd);
  } else if (!m_connect_called && m_lib_fd >= 0) {
    ::close(m_lib_fd);
  }
  // Frees every channel, and closes libssh's duplicate while it still holds it.
  ssh_free(m_session);
  m_session = nullptr;
  m_lib_fd = -1;
  if (m_stream) {
    ::shutdown(m_stream.fd(), SHUT_WR);
    drain_unread(m_stream.fd());
    m_stream.reset();
  }
}

JumpHop::JumpHop(std::unique_ptr<Session> session, ssh_channel channel, Socket local)
    : m_session(std::move(session)), m_channel(channel), m_local(std::move(local)) {}

void JumpHop::start(std::function<std::uint64_t()> received) {
  m_thread = std::jthread([this, received = std::move(received)](std::stop_token stop) {
    pump(stop, received);
    std::lock_guard lock(m_done_mutex);
    m_done = true;
    m_done_cv.notify_all();
  });
}

JumpHop::~JumpHop() { close(); }

void JumpHop::close() {
  if (m_thread.joinable()) {
    // The next hop has closed its end by now: the pump passes on its last bytes and ends by itself.
    {
      std::unique_lock lock(m_done_mutex);
      m_done_cv.wait_for(lock, std::chrono::seconds(2), [this] { return m_done; });
    }
    m_thread.request_stop();
    m_thread.join();
  }
  if (m_channel) {
    if (m_session && m_session->get()) {
      ssh_set_blocking(m_session->get(), 0);
      ssh_channel_free(m_channel);
    }
    m_channel = nullptr;
  }
  if (m_session) m_session->close();
  m_local.reset();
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
  const ssh_counter_struct& taken_in = m_session->packet_count();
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
    // Not libssh's write-pending flag: through a download it stays set, the wait below returned at once on the
    // writable socket and the tunnel spun. Packets the flush took in are served before waiting.
    auto packets = taken_in.in_packets;
    bool write_pending = output_waits(session);
    bool took_in = taken_in.in_packets != packets;
    // The next hop has closed its stream and all it wrote is on its way: nobody needs the tunnel any more.
    if (local_eof && to_channel_off == to_channel.size() && !write_pending) break;
    if (local_eof && channel_eof) break;
    if (more_from_channel || took_in) continue;
    // Input is waited for only while it would be taken: with bytes still for the next hop (or the channel at its
    // end), the session reads nothing more and a readable socket would make the wait return at once.
    short session_events = 0;
    if (to_local_off == to_local.size() && !channel_eof) session_events |= POLLIN;
    if (write_pending) session_events |= POLLOUT;
    short local_events = 0;
    if (to_local_off < to_local.size()) local_events |= POLLOUT;
    if (to_channel_off == to_channel.size() && !local_eof) local_events |= POLLIN;
    pollfd fds[3]{{ssh_get_fd(session), session_events, 0}, {local, local_events, 0}, {wake.fd(), POLLIN, 0}};
    // The session's own buffered input (already read from the socket) is handled without waiting.
    auto until_keepalive =
        std::chrono::ceil<std::chrono::milliseconds>(keepalive.deadline() - Clock::now()).count();
    int timeout = static_cast<int>(std::clamp<long long>(until_keepalive, 0, 1 << 30));
    // A full channel window opens again with a message the session takes in on its next round.
    if (to_channel_off < to_channel.size()) timeout = std::min(timeout, 50);
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
  }
done:
  ::shutdown(local, SHUT_RDWR);
}

ConnectedSession::~ConnectedSession() { close(); }

ConnectedSession& ConnectedSession::operator=(ConnectedSession&& other) noexcept {
  if (this != &other) {
    close();
    serverId = std::move(other.serverId);
    handle = std::move(other.handle);
    jumps = std::move(other.jumps);
  }
  return *this;
}

void ConnectedSession::disconnect(std::string_view description) {
  if (handle) handle->disconnect(description);
  close();
}

void ConnectedSession::close() {
  if (handle) handle->close();
  // Last hop first: each one carries the stream of the hop after it.
  while (!jumps.empty()) {
    jumps.back()->close();
    jumps.pop_back();
  }
}

}  // namespace ssh
