#pragma once
// Proxy handshakes: HTTP CONNECT and SOCKS5 (no authentication, host by name). The replies are parsed by
// incremental parsers that never ask for a byte past what the reply declares, so the SSH server's first bytes
// stay in the stream.
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

#include "src/lib/command_error.hpp"
#include "src/ssh/net.hpp"
#include "src/ssh/profile.hpp"

namespace ssh {

// The outcome of feeding a parser: it wants more bytes, it is done, or the reply is refused (with the detail
// of the "Proxy: %@" message).
struct NeedMore {};
struct Done {};
struct Reject {
  std::string detail;
};
using ParseStep = std::variant<NeedMore, Done, Reject>;

// Largest HTTP reply header kept.
inline constexpr size_t http_reply_limit = 16384;

// The request line and Host header for host:port ("[host]" when the host holds a colon).
std::string http_connect_request(const std::string& host, std::uint16_t port);

// Reads an HTTP reply header one byte at a time.
class HttpReplyParser {
 public:
  // How many bytes to read next (always 1 until done).
  size_t wanted() const { return 1; }
  // Feeds bytes; consumes at most wanted() of them (reports how many in `used`).
  ParseStep feed(std::span<const std::uint8_t> bytes, size_t& used);

 private:
  std::string m_buffer;
};

// The SOCKS5 greeting and connect request for host:port; none when the host is over 255 bytes.
std::string socks5_greeting();
std::expected<std::string, std::string> socks5_connect_request(const std::string& host, std::uint16_t port);

// Reads the greeting reply (2 bytes) and then the connect reply (4 bytes and the bound address).
class Socks5ReplyParser {
 public:
  enum class Stage { greeting, connect_head, bound_address, done };
  Stage stage() const { return m_stage; }
  // Bytes still wanted in the current stage.
  size_t wanted() const;
  // Feeds bytes of the current stage; consumes at most wanted(). A finished greeting answers Done (then the
  // caller sends the connect request and feeds the connect reply).
  ParseStep feed(std::span<const std::uint8_t> bytes, size_t& used);

 private:
  Stage m_stage = Stage::greeting;
  std::uint8_t m_head[4]{};
  size_t m_have = 0;
  size_t m_address_left = 0;
  bool m_length_pending = false;
};

// Time limit of the whole proxy exchange.
inline constexpr std::chrono::seconds proxy_limit{15};

// Turns a connection to the proxy into a tunnel to host:port. Blocks up to 15 s.
std::expected<void, lib::CommandError> proxy_handshake(const Socket& stream, const std::string& kind,
                                                       const std::string& host, std::uint16_t port,
                                                       std::stop_token stop);

lib::CommandError proxy_error(std::string detail);

}  // namespace ssh
