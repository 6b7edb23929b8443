/*
 * Runs small loopback TCP endpoints whose failures a test can trigger on demand. Relay and
 * ScriptedServer each own a listener, a wake pipe and one thread that polls both, so another
 * thread can end a poll without timeout by writing a byte. Relay's cut, freeze and destructor set
 * an atomic flag before that write, and the loop acts on the flags, not on the byte's value. Its
 * connection table belongs to the loop thread alone. ScriptedServer serves one client at a time
 * and shares the received text under a mutex.
 */
#include "tests/support/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace support {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0 here, which lets the kernel pick a free one at bind; getsockname then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}


// The thread starts last, once the listener and pipe exist, and may use the raw pointer because
// the destructor joins it. On failure the half-made object is destroyed with some descriptors
// still at -1 and no thread to join.
std::unique_ptr<Relay> Relay::start(std::uint16_t target_port) {
  auto relay = std::unique_ptr<Relay>(new Relay());
  relay->m_target = target_port;
  relay->m_listener = listen_loopback(relay->m_port);
  if (relay->m_listener < 0 || ::pipe2(relay->m_wake, O_CLOEXEC) != 0) return nullptr;
  relay->m_thread = std::thread([r = relay.get()] { r->loop(); });
  return relay;
}

// The flag is set before the wake byte, so the woken loop sees it. Joining comes before the
// closes, because the loop uses these descriptors until it returns.
Relay::~Relay() {
  m_stop = true;
  char c = 's';
  if (::write(m_wake[1], &c, 1) < 0) {}
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listener);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

// Returns before the loop has closed the connections. Calls made before the loop wakes merge into
// one cut.
void Relay::cut() {
  m_cut = true;
  char c = 'c';
  if (::write(m_wake[1], &c, 1) < 0) {}
}

// Nothing resets the flag, so a relay stays frozen until it is destroyed. The wake byte makes the
// loop rebuild its poll list without the connections.
void Relay::freeze() {
  m_frozen = true;
  char c = 'f';
  if (::write(m_wake[1], &c, 1) < 0) {}
}

void Relay::loop() {
  // Each connection is entered twice, client to server and server to client, so a walk over the
  // keys meets each descriptor once.
  std::map<int, int> peer;  // fd -> the other end
  while (!m_stop) {
    // Rebuilt each round: slots 0 and 1 are fixed, relayed sockets start at 2.
    std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (!m_frozen)
      for (const auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents) {
      char buf[16];
      if (::read(m_wake[0], buf, sizeof buf) < 0) {}
      if (m_cut.exchange(false)) {
        for (const auto& [fd, other] : peer) {
          ::shutdown(fd, SHUT_RDWR);
          ::close(fd);
        }
        peer.clear();
        // The list in `fds` still holds the descriptors just closed, so a fresh one is needed; a
        // waiting client shows up again in the next poll.
        continue;
      }
    }
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++m_accepted;
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = connect_loopback(m_target);
        if (server < 0) {
          ::close(client);
        } else {
          peer[client] = server;
          peer[server] = client;
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      // A pair closed earlier in this pass can still have its second descriptor in `fds`; the
      // lookup skips it.
      auto it = peer.find(fd);
      if (it == peer.end()) continue;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // End of stream (0) and errors (-1) both end the pair in both directions; a half-close is
      // not passed on.
      bool done = n <= 0;
      if (!done) {
        ssize_t off = 0;
        // A write may take only part: with n = 1000 and w = 600, the next one sends the 400 bytes
        // from offset 600.
        while (off < n) {
          ssize_t w = ::write(it->second, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) {
        // Copied first, since erasing the entry invalidates `it`.
        int other = it->second;
        ::close(fd);
        ::close(other);
        peer.erase(fd);
        peer.erase(other);
      }
    }
  }
  for (const auto& [fd, other] : peer) ::close(fd);
}

std::unique_ptr<ScriptedServer> ScriptedServer::start(std::string reply, bool read_first) {
  auto server = std::unique_ptr<ScriptedServer>(new ScriptedServer());
  server->m_reply = std::move(reply);
  server->m_read_first = read_first;
  server->m_listener = listen_loopback(server->m_port);
  if (server->m_listener < 0 || ::pipe2(server->m_wake, O_CLOEXEC) != 0) return nullptr;
  server->m_thread = std::thread([s = server.get()] { s->loop(); });
  return server;
}

// Needs no stop flag: the loop never reads the pipe, so any byte there ends it. It looks only
// between clients, so the join waits for the one being served.
ScriptedServer::~ScriptedServer() {
  char c = 's';
  if (::write(m_wake[1], &c, 1) < 0) {}
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listener);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

std::string ScriptedServer::received() {
  std::lock_guard lock(m_mutex);
  return m_received;
}

void ScriptedServer::loop() {
  for (;;) {
    pollfd fds[2]{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (m_read_first) {
      pollfd p{client, POLLIN, 0};
      // After 5 s without data the reply is sent anyway.
      if (::poll(&p, 1, 5000) > 0) {
        char buf[4096];
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(m_mutex);
          m_received.append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (!m_reply.empty() && ::write(client, m_reply.data(), m_reply.size()) < 0) {}
    ::shutdown(client, SHUT_WR);
    // Take what the client still sends until it closes too (bounded), so that it sees an orderly end.
    pollfd p{client, POLLIN, 0};
    // The 2 s limit starts anew after each read. Closing with unread input would make the kernel
    // send a reset, which could cost the client the reply.
    while (::poll(&p, 1, 2000) > 0) {
      char buf[4096];
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(m_mutex);
      m_received.append(buf, static_cast<size_t>(n));
    }
    ::close(client);
  }
}

SilentPeer::SilentPeer() {
  m_fd = listen_loopback(m_port);
  if (m_fd < 0) m_port = 0;
}

SilentPeer::~SilentPeer() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace support
