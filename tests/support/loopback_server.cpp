/*
 * Serves many loopback connections from one poll() thread, and provides a client burst that checks
 * echoes. start() sets mode, size, port and body before the thread begins, so loop() reads them
 * without a lock; the open-connection count is atomic because it changes while the thread runs.
 * Each connection keeps its own buffers and flags: input fills or completes the reply, the reply
 * is drained, the sending side is shut, and the socket is closed once the client has ended too.
 * The destructor wakes the thread through a pipe.
 */
#include "tests/support/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace support {

std::unique_ptr<LoopbackServer> LoopbackServer::start(Mode mode, bool ipv6, std::uint64_t size) {
  auto server = std::unique_ptr<LoopbackServer>(new LoopbackServer());
  server->m_mode = mode;
  server->m_size = size;
  server->m_listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Large enough for either address family, and zeroed, so the port is 0 and the kernel picks a
  // free one; getsockname reads it back below.
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (server->m_listener < 0 || ::bind(server->m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(server->m_listener, 1024) != 0)
    return nullptr;
  ::getsockname(server->m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  server->m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  server->m_body = std::string("hello from ") + (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(server->m_port);
  if (::pipe2(server->m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // The thread keeps a plain pointer to the server, which holds because the destructor joins the
  // thread before any member goes.
  server->m_thread = std::thread([s = server.get()] { s->loop(); });
  return server;
}

LoopbackServer::~LoopbackServer() {
  // On a failed start no thread exists, and only the descriptors that were opened are closed.
  // Otherwise the join must come before the closing, since loop() still polls these descriptors.
  if (m_thread.joinable()) {
    if (::write(m_wake[1], "x", 1) < 0) {}
    m_thread.join();
  }
  for (int fd : {m_listener, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

void LoopbackServer::loop() {
  struct Peer {
    std::string in, out;
    // Both stay 0 in the other modes, so the test that everything was sent holds there from the
    // start.
    std::uint64_t to_send = 0, sent = 0;  // source
    bool input_ended = false;
    bool replied = false;  // the whole reply is queued
    bool shut = false;
  };
  std::map<int, Peer> peers;
  std::vector<char> buffer(256 * 1024);
  // The 23 spare bytes let a full chunk start at any phase of the pattern. After one full send of
  // 262144 bytes the next starts at 262144 % 23 = 13, and the furthest read ends at 22 + 262144,
  // still inside.
  std::vector<char> pattern_bytes(buffer.size() + 23);
  for (std::size_t k = 0; k < pattern_bytes.size(); ++k) pattern_bytes[k] = pattern(k);
  for (;;) {
    // Slot 0 is the wake pipe, slot 1 the listener, and peers follow from 2. Connections accepted
    // in this round are not in the list and get their turn in the next.
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
    for (auto& [fd, p] : peers) {
      short events = 0;
      // An ended input stays readable and an idle socket stays writable, so asking for either
      // without need would make poll return at once, over and over.
      if (!p.input_ended) events |= POLLIN;
      if (!p.out.empty() || p.sent < p.to_send) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto& p = peers[fd];
        ++m_open;
        // A source has its whole reply pending from the start, whatever the client sends.
        if (m_mode == Mode::source) {
          p.to_send = m_size;
          p.replied = true;
        }
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      auto it = peers.find(fd);
      if (it == peers.end() || !fds[i].revents) continue;
      auto& p = it->second;
      bool failed = false;
      // Hang-ups and errors are read too, so that recv tells whether the input ended or the
      // connection failed.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          if (m_mode == Mode::echo) {
            p.out.append(buffer.data(), static_cast<std::size_t>(n));
          } else if (m_mode == Mode::http && !p.replied) {
            // The request may come in pieces, so the search runs over all that was gathered, and a
            // blank line split between two reads is still found.
            p.in.append(buffer.data(), static_cast<std::size_t>(n));
            if (p.in.find("\r\n\r\n") != std::string::npos) {
              p.out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + m_body;
              p.replied = true;
            }
          }
        } else if (n == 0) {
          p.input_ended = true;
          // Echoed bytes may still wait in the out buffer; the shutdown below holds back until it
          // is empty.
          if (m_mode == Mode::echo) p.replied = true;
          if (m_mode == Mode::sink && !p.replied) {
            p.out = "done";
            p.replied = true;
          }
        } else if (errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      // Sends until the socket takes no more; the rest waits for POLLOUT. MSG_NOSIGNAL turns a
      // vanished client into an error instead of a SIGPIPE that would end the process.
      while (!failed && !p.out.empty()) {
        ssize_t n = ::send(fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) failed = true;
        if (n <= 0) break;
        p.out.erase(0, static_cast<std::size_t>(n));
      }
      while (!failed && p.out.empty() && p.sent < p.to_send) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), p.to_send - p.sent));
        ssize_t n = ::send(fd, pattern_bytes.data() + p.sent % 23, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) failed = true;
        if (n <= 0) break;
        p.sent += static_cast<std::uint64_t>(n);
      }
      if (!failed && p.replied && p.out.empty() && p.sent == p.to_send && !p.shut) {
        ::shutdown(fd, SHUT_WR);
        p.shut = true;
      }
      // A healthy connection closes only when both directions have ended, since closing with
      // unread input can reset it and lose the end of the reply.
      if (failed || (p.shut && p.input_ended)) {
        ::close(fd);
        peers.erase(fd);
        --m_open;
      }
    }
  }
  for (auto& [fd, p] : peers) ::close(fd);
}

int echo_burst(std::uint16_t port, int count, std::size_t size, const std::string& preface,
               const std::string& reply_prefix) {
  struct Client {
    int fd = -1;
    std::string out, in;
    std::size_t sent = 0;
    bool shut = false, ended = false;
  };
  std::vector<Client> clients(static_cast<std::size_t>(count));
  // The fixed seed gives the same bytes in each run, while the one generator running on across
  // clients gives each its own stretch.
  std::mt19937 random(7);
  for (auto& k : clients) {
    k.out = preface;
    for (std::size_t i = 0; i < size; ++i) k.out.push_back(static_cast<char>(random()));
    k.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A non-blocking connect normally reports EINPROGRESS; any other error retires the client with
    // nothing received.
    if (::connect(k.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) k.ended = true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<char> buffer(65536);
  for (;;) {
    std::vector<pollfd> fds;
    bool open = false;
    for (auto& k : clients) {
      // poll skips a negative descriptor, so ended clients keep their slot and fds[i] still
      // belongs to clients[i].
      fds.push_back({k.ended ? -1 : k.fd, static_cast<short>(POLLIN | (k.shut ? 0 : POLLOUT)), 0});
      open = open || !k.ended;
    }
    if (!open || std::chrono::steady_clock::now() >= deadline) break;
    ::poll(fds.data(), fds.size(), 1000);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& k = clients[i];
      if (k.ended || !fds[i].revents) continue;
      if (!k.shut && (fds[i].revents & POLLOUT)) {
        ssize_t n = ::send(k.fd, k.out.data() + k.sent, k.out.size() - k.sent, MSG_NOSIGNAL);
        if (n > 0) k.sent += static_cast<std::size_t>(n);
        if (k.sent == k.out.size()) {
          ::shutdown(k.fd, SHUT_WR);  // a half-close: the echo still comes back
          k.shut = true;
        }
      }
      // Replies are read while sending goes on; otherwise a peer with bounded buffers could stall
      // against a client that only writes.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(k.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) k.in.append(buffer.data(), static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) k.ended = true;
      }
    }
  }
  int exact = 0;
  for (auto& k : clients) {
    // The length is checked first, which keeps the compare offsets in range. With a 10-byte
    // preface, a 2-byte reply prefix and size 100, 102 bytes must have come, and those from 2 on
    // must equal the sent ones from 10 on.
    exact += k.in.size() == reply_prefix.size() + size && k.in.compare(0, reply_prefix.size(), reply_prefix) == 0 &&
             k.in.compare(reply_prefix.size(), std::string::npos, k.out, preface.size()) == 0;
    ::close(k.fd);
  }
  return exact;
}

}  // namespace support
