#include "src/forward/task.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "src/forward/socks5.hpp"
#include "src/ssh/channel.hpp"
#include "src/ssh/connect.hpp"

namespace forward {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What waits for the client socket when it is full: one read of the channel. 32 KiB is the largest packet the
// server sends; 8 KiB buffers made four reads of one and reached only 0.6-0.7 of OpenSSH's throughput
// (bench/forward_bench).
constexpr std::size_t kBuffer = 32768;
// What one read of the client takes, at most, when the channel's window admits it: a few packets' worth, written
// in one call, so that libssh sends them in one go (32 KiB reads made a short second packet and a wait for the
// socket per read). Bytes read while the window is shut (at most kBuffer), or that the window did not admit,
// wait in the connection's buffer, which is allocated only then.
constexpr std::size_t kChunk = 131072;
// The receive window of a channel whose client keeps up, as wide as OpenSSH's own: the server may send this much
// ahead while the loop is busy elsewhere. libssh alone keeps 0.6-1.25 MB, which held downloads about 15% lower
// on a busy machine (bench/forward_bench). A client that stops reading stops the widening, so what libssh holds
// for a connection stays within this.
constexpr std::uint32_t kWideWindow = 2u << 20;
// How often the session's liveness is checked.
constexpr auto kTick = 1s;
constexpr int kBacklog = 128;
// Rounds of one connection's pump per turn of the loop, so that one busy connection cannot starve the others.
constexpr int kPumpRounds = 4;
// Reads of the session socket per turn (libssh takes in a few KiB per read).
constexpr int kSessionRounds = 64;

struct Buffer {
  explicit Buffer(std::size_t capacity) : capacity(capacity) {}
  std::size_t capacity;
  std::unique_ptr<char[]> data;
  std::size_t begin = 0, end = 0;
  bool empty() const { return begin == end; }
  std::size_t size() const { return end - begin; }
  void clear() { begin = end = 0; }
  void ensure() {
    if (!data) data = std::make_unique<char[]>(capacity);
  }
  void reserve(std::size_t size) {  // only while it is empty
    if (size > capacity) {
      capacity = size;
      data.reset();
    }
    ensure();
  }
  void append(std::string_view bytes) {  // only while it is empty or holds a few handshake bytes
    if (bytes.empty()) return;
    ensure();
    if (begin == end) begin = end = 0;
    bytes = bytes.substr(0, capacity - end);
    std::memcpy(data.get() + end, bytes.data(), bytes.size());
    end += bytes.size();
  }
};

enum class Phase {
  socks,      // a dynamic rule's client is telling where to go
  opening,    // the channel open request is out
  pumping,    // bytes flow both ways
  abandoned,  // the client is gone while the open request was out: the answer is awaited, then the channel closed
};

// One accepted connection.
struct Forwarded {
  ssh::Socket socket;
  std::uint16_t peer_port = 0;
  Phase phase = Phase::opening;
  bool dynamic = false;
  std::optional<Socks5Handshake> socks;
  Clock::time_point socks_deadline{};
  Socks5Destination destination;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::uint64_t packets_seen = ~std::uint64_t{0};  // the session's packet count when the open was last checked

  Buffer to_socket{kBuffer}, to_channel{kChunk};
  bool socket_readable = false;  // poll said so; cleared when a read would block
  bool channel_data = false;     // the channel may hold data (its callbacks say so)
  std::size_t taken = 0;         // bytes taken from the channel since its window was last widened
  bool channel_closed = false;   // the server closed the channel
  bool socket_eof = false;       // the client has finished sending
  bool eof_sent = false;         // ... and the channel's end-of-file went out
  bool channel_done = false;     // the server has finished sending
  bool socket_shut = false;      // ... and the socket's sending half is shut
  bool close_when_flushed = false;
  bool dead = false;
};

// Data goes straight from the channel's buffer to the client socket as far as the socket takes it now (one copy
// fewer than reading the channel into our buffer); the rest stays in the channel's buffer until the socket has
// room, and the window follows what is taken.
int on_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<Forwarded*>(user);
  c->channel_data = true;
  if (is_stderr || c->phase != Phase::pumping || !c->to_socket.empty() || c->dead || !c->socket) return 0;
  ssize_t n = ::send(c->socket.fd(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c->dead = true;
    return 0;
  }
  if (static_cast<std::uint32_t>(n) == len) c->channel_data = false;
  c->taken += static_cast<std::size_t>(n);
  return static_cast<int>(n);
}
void on_channel_eof(ssh_session, ssh_channel, void* user) { static_cast<Forwarded*>(user)->channel_data = true; }
void on_channel_close(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Forwarded*>(user);
  c->channel_data = true;
  c->channel_closed = true;
}

void detach_callbacks(Forwarded& c) {
  if (c.channel) ssh_remove_channel_callbacks(c.channel, &c.callbacks);
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// The listener: IPv4 loopback only.
std::expected<ssh::Socket, int> listen_loopback(std::uint16_t port) {
  ssh::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(errno);
  // A stopped rule can start again at once, while its old connections sit in TIME_WAIT. On Linux this never
  // lets two listeners share a port.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::unexpected(errno);
  if (::listen(s.fd(), kBacklog) != 0) return std::unexpected(errno);
  return s;
}

class Task {
 public:
  Task(RegistryHandle registry, std::string rule_id, std::uint64_t number, ssh::Forward rule,
       archive::Connection connection, std::stop_token cancel, TaskOptions options)
      : m_registry(std::move(registry)),
        m_rule_id(std::move(rule_id)),
        m_number(number),
        m_rule(std::move(rule)),
        m_connection(std::move(connection)),
        m_cancel(std::move(cancel)),
        m_options(options) {}

  void run();

 private:
  ForwardState serve(ssh::ConnectedSession& connected, ssh::Socket& listener);
  void accept_all(int listener, Clock::time_point now);
  void service(Forwarded& c, Clock::time_point now);
  void take_socks(Forwarded& c);
  void check_open(Forwarded& c);
  void pump(Forwarded& c);
  void widen_window(Forwarded& c);
  bool flush_socket(Forwarded& c);
  void finish(Forwarded& c);
  bool has_work(const Forwarded& c) const;

  RegistryHandle m_registry;
  std::string m_rule_id;
  std::uint64_t m_number;
  ssh::Forward m_rule;
  archive::Connection m_connection;
  std::stop_token m_cancel;
  TaskOptions m_options;

  ssh_session m_session = nullptr;
  const ssh_counter_struct* m_received = nullptr;  // packets taken in by the session
  // Bytes for the server wait in libssh: clients are not read meanwhile, so that libssh's buffer stays bounded.
  bool m_write_pending = false;
  std::unique_ptr<char[]> m_chunk = std::make_unique<char[]>(kChunk);  // one read of a client on its way out
  std::unique_ptr<char[]> m_wide;  // kWideWindow bytes: the read that widens a window may return that much
  std::list<Forwarded> m_forwarded;
  Clock::time_point m_listener_rest{};
};

void Task::run() {
  ForwardState outcome = ForwardState::stopped();
  {
    ForwardPrompter prompter(m_registry, m_rule_id, m_number);
    auto connected = ssh::connect(m_connection, prompter, m_cancel);
    if (m_cancel.stop_requested()) {
      outcome = ForwardState::stopped();
    } else if (!connected) {
      outcome = ForwardState::failed(connected.error());
    } else {
      auto listener = listen_loopback(m_rule.localPort);
      if (!listener) {
        outcome = ForwardState::failed(
            {"Impossibile usare la porta %lld: %@", port_text(m_rule.localPort), system_error_text(listener.error())});
      } else {
        set_task_state(m_registry, m_rule_id, m_number, ForwardState::active());
        outcome = serve(*connected, *listener);
        // Every forwarded connection ends with the session; its channel goes with the session.
        for (auto& c : m_forwarded) {
          detach_callbacks(c);
          c.socket.reset();
        }
        ssh::disconnect(*connected);
        m_forwarded.clear();
      }
    }
  }  // listener, session (with its jump hosts) and prompter are gone here

  std::optional<CancelSender> cancel;
  std::optional<ssh::PromptRequest> prompt;
  {
    std::lock_guard lock(m_registry->entries_mutex);
    auto it = m_registry->entries.find(m_rule_id);
    if (it != m_registry->entries.end() && it->second.task == m_number) {
      cancel = std::exchange(it->second.cancel, std::nullopt);
      prompt = std::exchange(it->second.prompt, std::nullopt);
    }
  }
  set_task_state(m_registry, m_rule_id, m_number, outcome);
}

ForwardState Task::serve(ssh::ConnectedSession& connected, ssh::Socket& listener) {
  m_session = connected.get();
  ssh_set_blocking(m_session, 0);
  m_received = &connected.handle->packet_count();

  std::unique_ptr<ssh_event_struct, decltype(&ssh_event_free)> event(ssh_event_new(), ssh_event_free);
  if (!event || ssh_event_add_session(event.get(), m_session) != SSH_OK)
    return ForwardState::failed({"Connessione SSH interrotta."});
  struct Detach {
    ssh_event event;
    ssh_session session;
    ~Detach() { ssh_event_remove_session(event, session); }
  } detach{event.get(), m_session};

  ssh::Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_cancel(m_cancel, [fd = wake.fd()] {
    std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {}
  });
  ssh::Keepalive keepalive(connected, m_options.keepalive_interval);
  auto next_tick = Clock::now() + kTick;
  const ForwardState lost = ForwardState::failed({"Connessione SSH interrotta."});
  auto session_gone = [this] {
    return !ssh_is_connected(m_session) || (ssh_get_status(m_session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  };

  std::vector<pollfd> fds;
  std::vector<Forwarded*> polled;
  bool more = true;  // work is left over from the last turn: look again without waiting
  for (;;) {
    if (m_cancel.stop_requested()) return ForwardState::stopped();
    auto packets = m_received->in_packets;
    m_write_pending = ssh::output_waits(m_session);
    if (m_received->in_packets != packets) more = true;  // the flush took in packets: serve them first
    auto now = Clock::now();

    // The wait: until the nearest deadline, or not at all when work is left.
    auto deadline = std::min(next_tick, keepalive.deadline());
    if (m_listener_rest > now) deadline = std::min(deadline, m_listener_rest);
    for (const auto& c : m_forwarded)
      if (c.phase == Phase::socks) deadline = std::min(deadline, c.socks_deadline);
    int timeout = more ? 0 : static_cast<int>(std::clamp<long long>(
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 0, 1000));
    fds.clear();
    polled.clear();
    fds.push_back({wake.fd(), POLLIN, 0});
    fds.push_back({ssh_get_fd(m_session), static_cast<short>(POLLIN | (m_write_pending ? POLLOUT : 0)), 0});
    fds.push_back({m_listener_rest > now ? -1 : listener.fd(), POLLIN, 0});
    for (auto& c : m_forwarded) {
      short events = 0;
      if (!c.to_socket.empty()) events |= POLLOUT;
      if (c.phase == Phase::socks && !c.close_when_flushed) events |= POLLIN;
      if (c.phase == Phase::pumping && c.to_channel.empty() && !c.socket_eof && !m_write_pending) events |= POLLIN;
      // A socket with nothing asked of it is left out: its hang-up would otherwise wake every wait.
      fds.push_back({events && c.socket ? c.socket.fd() : -1, events, 0});
      polled.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return lost;
    if (m_cancel.stop_requested()) return ForwardState::stopped();
    now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) polled[i]->socket_readable = true;

    // Take in what the server sent (and flush what waits to go out).
    if (fds[1].revents || more) {
      // Each round reads at most 4 KiB (libssh's read size); a round that found nothing ends the turn.
      for (int round = 0; round < kSessionRounds; ++round) {
        int rc = ssh_event_dopoll(event.get(), 0);
        if (rc == SSH_ERROR || rc == SSH_AGAIN) break;
      }
    }
    if (session_gone()) return lost;

    if (fds[2].revents & POLLIN) accept_all(listener.fd(), now);

    // Serve every connection; a pass that took in packets may have answered an open or a window: pass again.
    for (int pass = 0; pass < 4; ++pass) {
      auto packets = m_received->in_packets;
      for (auto& c : m_forwarded) service(c, now);
      for (auto it = m_forwarded.begin(); it != m_forwarded.end();) {
        if (it->dead) {
          finish(*it);
          it = m_forwarded.erase(it);
        } else {
          ++it;
        }
      }
      if (m_received->in_packets == packets) break;
    }
    if (session_gone()) return lost;

    if (now >= next_tick) {
      next_tick = now + kTick;
      if (session_gone()) return lost;
    }
    if (!keepalive.tick()) return lost;

    more = false;
    for (const auto& c : m_forwarded) more = more || has_work(c);
  }
}

void Task::accept_all(int listener, Clock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        m_listener_rest = now + m_options.accept_rest;
        return;
      }
      continue;  // the client gave up before it was taken (and the like): go on
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto& c = m_forwarded.emplace_back();
    c.socket = ssh::Socket(fd);
    if (peer.ss_family == AF_INET) c.peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    c.dynamic = m_rule.kind == "dynamic";
    if (c.dynamic) {
      c.phase = Phase::socks;
      c.socks.emplace();
      c.socks_deadline = now + m_options.socks_limit;
    } else {
      c.destination = {m_rule.remoteHost, m_rule.remotePort};
      c.phase = Phase::opening;
    }
  }
}

bool Task::flush_socket(Forwarded& c) {
  while (!c.to_socket.empty()) {
    ssize_t n = ::send(c.socket.fd(), c.to_socket.data.get() + c.to_socket.begin, c.to_socket.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.to_socket.begin += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    c.dead = true;
    return false;
  }
  c.to_socket.clear();
  if (c.close_when_flushed) c.dead = true;
  return !c.dead;
}

void Task::service(Forwarded& c, Clock::time_point now) {
  if (c.dead) return;
  switch (c.phase) {
    case Phase::socks:
      if (now >= c.socks_deadline) {
        c.dead = true;
        return;
      }
      if (!flush_socket(c)) return;
      if (c.socket_readable && !c.close_when_flushed) take_socks(c);
      if (!c.dead && c.phase == Phase::opening) check_open(c);
      return;
    case Phase::opening:
    case Phase::abandoned:
      if (!c.to_socket.empty() && !flush_socket(c)) return;
      check_open(c);
      if (c.phase == Phase::pumping) pump(c);
      return;
    case Phase::pumping:
      pump(c);
      return;
  }
}

void Task::take_socks(Forwarded& c) {
  char bytes[512];
  ssize_t n = ::recv(c.socket.fd(), bytes, sizeof bytes, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    c.socket_readable = false;
    return;
  }
  if (n <= 0) {  // the client ended or failed before its request was complete: no reply
    c.dead = true;
    return;
  }
  auto step = c.socks->feed({bytes, static_cast<std::size_t>(n)});
  c.to_socket.append(step.reply);
  switch (step.kind) {
    case Socks5Step::Kind::need_more: break;
    case Socks5Step::Kind::reject:
      c.close_when_flushed = true;
      break;
    case Socks5Step::Kind::done:
      c.destination = std::move(step.destination);
      c.to_channel.append(step.rest);
      c.socks.reset();
      c.phase = Phase::opening;
      break;
  }
  flush_socket(c);
}

void Task::check_open(Forwarded& c) {
  if (!c.channel) {
    c.channel = ssh_channel_new(m_session);
    if (!c.channel) {
      c.dead = true;
      return;
    }
    c.callbacks.userdata = &c;
    c.callbacks.channel_data_function = on_channel_data;
    c.callbacks.channel_eof_function = on_channel_eof;
    c.callbacks.channel_close_function = on_channel_close;
    ssh_callbacks_init(&c.callbacks);
    ssh_set_channel_callbacks(c.channel, &c.callbacks);
  } else if (m_received->in_packets == c.packets_seen) {
    return;  // nothing has come from the server since the last look
  }
  c.packets_seen = m_received->in_packets;
  int rc = ssh_channel_open_forward(c.channel, c.destination.host.c_str(), c.destination.port, "127.0.0.1",
                                    c.peer_port);
  if (rc == SSH_AGAIN) return;
  if (c.phase == Phase::abandoned) {
    c.dead = true;
    return;
  }
  if (rc != SSH_OK) {
    if (c.dynamic) {
      c.to_socket.append(socks5_reply(socks5_refused));
      c.close_when_flushed = true;
      flush_socket(c);
    } else {
      c.dead = true;  // closed without a byte
    }
    return;
  }
  c.phase = Phase::pumping;
  if (c.dynamic) {
    c.to_socket.append(socks5_reply(socks5_succeeded));
    flush_socket(c);
  }
}

void Task::pump(Forwarded& c) {
  for (int round = 0; round < kPumpRounds && !c.dead; ++round) {
    bool progress = false;
    // Server to client: one buffer at a time, read from the channel only when the socket took the last one.
    if (!flush_socket(c)) return;
    widen_window(c);
    if (c.dead) return;
    if (c.to_socket.empty() && !c.channel_done && c.channel_data) {
      c.to_socket.ensure();
      int n = ssh_channel_read_nonblocking(c.channel, c.to_socket.data.get(), kBuffer, 0);
      if (n > 0) {
        c.to_socket.begin = 0;
        c.to_socket.end = static_cast<std::size_t>(n);
        c.taken += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < kBuffer) c.channel_data = false;
        progress = true;
        if (!flush_socket(c)) return;
      } else if (n == SSH_EOF) {
        c.channel_done = true;
      } else if (n == SSH_ERROR) {
        c.dead = true;
        return;
      } else {
        c.channel_data = false;
      }
    }
    if (!c.channel_done && c.to_socket.empty() && ssh_channel_is_eof(c.channel)) c.channel_done = true;
    if (c.channel_done && c.to_socket.empty() && !c.socket_shut) {
      ::shutdown(c.socket.fd(), SHUT_WR);
      c.socket_shut = true;
      progress = true;
    }

    // Client to server: what the channel's window admits now; the rest waits for the server's window.
    if (!c.to_channel.empty() && ssh_channel_window_size(c.channel) > 0) {
      int n = ssh_channel_write(c.channel, c.to_channel.data.get() + c.to_channel.begin,
                                static_cast<std::uint32_t>(c.to_channel.size()));
      if (n < 0) {
        c.dead = true;
        return;
      }
      c.to_channel.begin += static_cast<std::size_t>(n);
      if (c.to_channel.empty()) c.to_channel.clear();
      progress = progress || n > 0;
    }
    m_write_pending = ssh::output_waits(m_session);
    if (c.to_channel.empty() && !c.socket_eof && c.socket_readable && !m_write_pending) {
      std::size_t window = ssh_channel_window_size(c.channel);
      ssize_t n = ::recv(c.socket.fd(), m_chunk.get(), window > 0 ? std::min(window, kChunk) : kBuffer, 0);
      if (n > 0) {
        progress = true;
        std::size_t written = 0;
        if (window > 0) {
          int w = ssh_channel_write(c.channel, m_chunk.get(), static_cast<std::uint32_t>(n));
          if (w < 0) {
            c.dead = true;
            return;
          }
          written = static_cast<std::size_t>(w);
        }
        c.to_channel.append({m_chunk.get() + written, static_cast<std::size_t>(n) - written});
      } else if (n == 0) {
        c.socket_eof = true;
        progress = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        c.socket_readable = false;
      } else {
        c.dead = true;
        return;
      }
    }
    if (c.socket_eof && c.to_channel.empty() && !c.eof_sent) {
      if (ssh_channel_send_eof(c.channel) == SSH_ERROR) {
        c.dead = true;
        return;
      }
      c.eof_sent = true;
      progress = true;
    }

    // Done both ways; or the server closed the channel and its last bytes are out, so nothing more can pass.
    if ((c.socket_shut && c.eof_sent) || (c.channel_closed && c.socket_shut)) {
      c.dead = true;
      return;
    }
    if (!progress) return;
  }
}

// Once half the wide window has been taken by a client that keeps up (nothing waits for its socket or in the
// channel), the window is topped up to kWideWindow: a read with that count widens it (libssh has no other call
// for it) and returns what arrived meanwhile, which goes out first.
void Task::widen_window(Forwarded& c) {
  if (c.taken < kWideWindow / 2 || !c.to_socket.empty() || c.channel_data || c.channel_done || c.channel_closed)
    return;
  c.taken = 0;
  if (!m_wide) m_wide = std::make_unique<char[]>(kWideWindow);
  int n = ssh_channel_read_timeout(c.channel, m_wide.get(), kWideWindow, 0, 0);
  if (n <= 0) return;  // an error or the end shows in the calls that follow
  c.to_socket.reserve(static_cast<std::size_t>(n));
  std::memcpy(c.to_socket.data.get(), m_wide.get(), static_cast<std::size_t>(n));
  c.to_socket.begin = 0;
  c.to_socket.end = static_cast<std::size_t>(n);
  flush_socket(c);
}

bool Task::has_work(const Forwarded& c) const {
  switch (c.phase) {
    case Phase::socks: return false;
    case Phase::opening:
    case Phase::abandoned: return m_received->in_packets != c.packets_seen;
    case Phase::pumping:
      return (c.channel_data && c.to_socket.empty() && !c.channel_done) ||
             (c.socket_readable && c.to_channel.empty() && !c.socket_eof && !m_write_pending);
  }
  return false;
}

void Task::finish(Forwarded& c) {
  c.socket.reset();
  if (!c.channel) return;
  detach_callbacks(c);
  if (c.phase == Phase::opening) {
    // The server has not answered the open yet: keep the channel until it does, then close it.
    auto& kept = m_forwarded.emplace_back();
    kept.phase = Phase::abandoned;
    kept.channel = std::exchange(c.channel, nullptr);
    kept.destination = c.destination;
    kept.peer_port = c.peer_port;
    kept.packets_seen = c.packets_seen;
    return;
  }
  ssh_channel_free(std::exchange(c.channel, nullptr));  // closes it when still open
}

}  // namespace

std::string system_error_text(int error) {
  char buffer[256];
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

void start_rule(const RegistryHandle& registry, const archive::Connection& connection, const std::string& rule_id,
                TaskOptions options) {
  auto rule = find_rule(connection, rule_id);
  if (!rule) {
    set_state(registry, rule_id, ForwardState::failed({"Regola non trovata."}));
    return;
  }
  std::stop_source stop;
  std::uint64_t number;
  std::optional<ForwardEntry> replaced;  // released outside the lock (its cancel sender ends an old task)
  {
    std::lock_guard lock(registry->entries_mutex);
    auto it = registry->entries.find(rule_id);
    if (it != registry->entries.end() && it->second.state.busy()) return;
    {
      std::lock_guard tasks(registry->tasks_mutex);
      if (registry->closing) return;
      number = registry->next_task++;
    }
    auto& entry = registry->entries[rule_id];
    replaced.emplace(std::move(entry));
    entry = ForwardEntry{CancelSender(stop), std::nullopt, ForwardState::starting(), number};
  }
  replaced.reset();
  set_task_state(registry, rule_id, number, ForwardState::starting());

  auto task = std::make_shared<Task>(registry, rule_id, number, std::move(*rule), ssh::clone_connection(connection),
                                     stop.get_token(), options);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(registry->tasks_mutex);
  // Threads of finished tasks are joined here, so the list holds only live ones.
  std::erase_if(registry->tasks, [](detail::Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  registry->tasks.push_back(detail::Task{std::thread([task, done] {
                                           task->run();
                                           done->store(true);
                                         }),
                                         stop, done});
}

}  // namespace forward
