/*
 * Turns an open stream to a proxy into a tunnel, by HTTP CONNECT or by SOCKS5. The handshake sends
 * a request, then reads only as many bytes as the parser wants and feeds them to it until it
 * answers Done or Reject. The parsers keep their state between calls and never touch the
 * descriptor. One deadline covers every send and read, and each failure of the exchange comes back
 * through proxy_error.
 */
#include "src/ssh/proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "src/ssh/messages.hpp"

namespace ssh {

lib::CommandError proxy_error(std::string detail) { return {msg::proxy, std::move(detail), std::nullopt}; }

std::string http_connect_request(const std::string& host, std::uint16_t port) {
  // A host with a colon is an IPv6 literal: the brackets keep its colons apart from the port's, so
  // "::1" with port 22 becomes "[::1]:22".
  std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

ParseStep HttpReplyParser::feed(std::span<const std::uint8_t> bytes, size_t& used) {
  used = 0;
  if (bytes.empty()) return NeedMore{};
  m_buffer.push_back(static_cast<char>(bytes[0]));
  used = 1;
  // Checked before the end test, so a header of exactly 16384 bytes still passes and one byte more
  // is refused even if it completes the header.
  if (m_buffer.size() > http_reply_limit) return Reject{"risposta non valida"};
  // The header ends at its first empty line. The size test comes first because size() - 4 would
  // wrap around on a shorter buffer.
  if (m_buffer.size() < 4 || m_buffer.compare(m_buffer.size() - 4, 4, "\r\n\r\n") != 0) return NeedMore{};
  std::string text = lossy_utf8(m_buffer);
  std::string status = text.substr(0, text.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  // Fields split at every single blank: "HTTP/1.1  200" has an empty second field.
  size_t first = status.find(' ');
  std::string second;
  if (first != std::string::npos) {
    size_t next = status.find(' ', first + 1);
    // For "HTTP/1.1 407 Denied" the blanks are at 8 and 12, so this takes 3 characters from 9:
    // "407". Without a second blank the rest of the line is taken.
    second = status.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
  }
  if (second == "200") return Done{};
  // The whole status line becomes the detail, so the user sees the proxy's own reason.
  return Reject{status};
}

// The explicit length keeps the final zero byte, where a plain C string would end.
std::string socks5_greeting() { return std::string("\x05\x01\x00", 3); }

std::expected<std::string, std::string> socks5_connect_request(const std::string& host, std::uint16_t port) {
  // The length travels in a single byte, so 255 is the most it can state.
  if (host.size() > 255) return std::unexpected("nome host troppo lungo");
  std::string out("\x05\x01\x00\x03", 4);
  out.push_back(static_cast<char>(host.size()));
  out += host;
  // The port goes high byte first: 443 is sent as 0x01, 0xBB.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

size_t Socks5ReplyParser::wanted() const {
  switch (m_stage) {
    case Stage::greeting: return 2 - m_have;
    case Stage::connect_head: return 4 - m_have;
    case Stage::bound_address: return m_length_pending ? 1 : m_address_left;
    case Stage::done: return 0;
  }
  return 0;
}

// The reply may arrive in pieces of any size, since the stage and the counters carry over to the
// next call.
ParseStep Socks5ReplyParser::feed(std::span<const std::uint8_t> bytes, size_t& used) {
  used = 0;
  while (used < bytes.size() && m_stage != Stage::done) {
    std::uint8_t b = bytes[used++];
    switch (m_stage) {
      case Stage::greeting:
        m_head[m_have++] = b;
        if (m_have == 2) {
          // The connect reply fills m_head from its start again, so the count must go back to
          // zero.
          m_have = 0;
          if (m_head[0] != 0x05 || m_head[1] != 0x00) return Reject{"richiede un'autenticazione non supportata"};
          m_stage = Stage::connect_head;
          return Done{};
        }
        break;
      case Stage::connect_head:
        m_head[m_have++] = b;
        if (m_have == 4) {
          if (m_head[0] != 0x05 || m_head[1] != 0x00)
            return Reject{"connessione rifiutata (codice " + std::to_string(m_head[1]) + ")"};
          m_stage = Stage::bound_address;
          switch (m_head[3]) {
            // What remains is the address and a 2-byte port: 4 + 2 for IPv4, 16 + 2 for IPv6
            // below. A host name states its own length in the next byte.
            case 0x01: m_address_left = 6; break;
            case 0x03: m_length_pending = true; break;
            case 0x04: m_address_left = 18; break;
            default: return Reject{"risposta non valida"};
          }
        }
        break;
      case Stage::bound_address:
        if (m_length_pending) {
          m_length_pending = false;
          // The port's 2 bytes keep this above zero even for an empty name; a length of 9 leaves
          // 11 bytes to read.
          m_address_left = static_cast<size_t>(b) + 2;
        } else {
          --m_address_left;
        }
        if (!m_length_pending && m_address_left == 0) m_stage = Stage::done;
        break;
      case Stage::done: break;
    }
  }
  if (m_stage == Stage::done) return Done{};
  return NeedMore{};
}

namespace {

// Reads exactly `count` bytes (or fewer only on failure); false on the end of the stream, an error, the
// deadline or a stop.
bool read_exact(int fd, std::uint8_t* out, size_t count, Clock::time_point deadline, std::stop_token stop) {
  size_t got = 0;
  while (got < count) {
    // Reads first and waits only when nothing has arrived, so bytes already queued are taken
    // without a poll.
    ssize_t n = ::recv(fd, out + got, count - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (wait_fd(fd, POLLIN, deadline, stop) != WaitResult::ready) return false;
  }
  return true;
}

}  // namespace

std::expected<void, lib::CommandError> proxy_handshake(const Socket& stream, const std::string& kind,
                                                       const std::string& host, std::uint16_t port,
                                                       std::stop_token stop) {
  auto deadline = Clock::now() + proxy_limit;
  int fd = stream.fd();
  auto send_text = [&](const std::string& text) { return write_all(fd, text.data(), text.size(), deadline, stop); };
  if (kind == "http") {
    if (!send_text(http_connect_request(host, port))) return std::unexpected(proxy_error("invio non riuscito"));
    HttpReplyParser parser;
    for (;;) {
      std::uint8_t byte;
      if (!read_exact(fd, &byte, 1, deadline, stop)) return std::unexpected(proxy_error("nessuna risposta"));
      size_t used = 0;
      auto step = parser.feed({&byte, 1}, used);
      if (std::holds_alternative<Done>(step)) return {};
      if (auto* r = std::get_if<Reject>(&step)) return std::unexpected(proxy_error(r->detail));
    }
  }
  if (!send_text(socks5_greeting())) return std::unexpected(proxy_error("invio non riuscito"));
  Socks5ReplyParser parser;
  std::vector<std::uint8_t> buffer;
  // Runs once per reply on the same parser: the first Done ends the greeting, the second the
  // connect reply.
  auto run_stage = [&]() -> std::expected<void, lib::CommandError> {
    for (;;) {
      // Asked anew each round, because the reply reveals its length as it goes: 4 then 6 bytes for
      // IPv4, or 4, 1 and the name's length plus 2.
      size_t want = parser.wanted();
      buffer.resize(want);
      if (!read_exact(fd, buffer.data(), want, deadline, stop)) return std::unexpected(proxy_error("nessuna risposta"));
      size_t used = 0;
      auto step = parser.feed(buffer, used);
      if (std::holds_alternative<Done>(step)) return {};
      if (auto* r = std::get_if<Reject>(&step)) return std::unexpected(proxy_error(r->detail));
    }
  };
  if (auto r = run_stage(); !r) return r;
  auto request = socks5_connect_request(host, port);
  if (!request) return std::unexpected(proxy_error(request.error()));
  if (!send_text(*request)) return std::unexpected(proxy_error("invio non riuscito"));
  return run_stage();
}

}  // namespace ssh
