#pragma once
// The server side of a SOCKS version 5 handshake (no authentication, CONNECT only), fed with whatever bytes the
// client has sent so far. It never reads past a declared length and keeps at most one request's bytes.
//
//   Socks5Handshake handshake;
//   on bytes: auto step = handshake.feed(bytes);
//     send step.reply (may be empty);
//     need_more: wait for more bytes (an end of input now closes without a reply);
//     reject: close once the reply is out;
//     done: open the channel to step.destination, then send socks5_reply(0x00 or 0x05); step.rest is client
//           data that came with the request and belongs to the forwarded stream.
#include <cstdint>
#include <string>
#include <string_view>

namespace forward {

struct Socks5Destination {
  std::string host;  // dotted IPv4, RFC 5952 IPv6 text or the domain name as received
  std::uint16_t port = 0;
};

struct Socks5Step {
  enum class Kind { need_more, done, reject };
  Kind kind = Kind::need_more;
  std::string reply;  // bytes to send to the client now
  Socks5Destination destination;  // done
  std::string rest;               // done: bytes after the request
};

// Reply codes of a request reply.
inline constexpr std::uint8_t socks5_succeeded = 0x00;
inline constexpr std::uint8_t socks5_refused = 0x05;
inline constexpr std::uint8_t socks5_bad_command = 0x07;
inline constexpr std::uint8_t socks5_bad_address_type = 0x08;

// The 10-byte reply to a request: VER 5, REP, RSV 0, ATYP 1, address 0.0.0.0, port 0.
std::string socks5_reply(std::uint8_t rep);

class Socks5Handshake {
 public:
  // Takes the next bytes from the client. After done or reject, further calls give reject with no reply.
  Socks5Step feed(std::string_view bytes);

 private:
  enum class Stage { greeting, request, finished };
  Socks5Step take_greeting();
  Socks5Step take_request();
  Stage m_stage = Stage::greeting;
  std::string m_buffer;  // bytes of the current stage not yet decided on
};

// The RFC 5952 text of a 16-byte IPv6 address (IPv4-mapped ones as "::ffff:a.b.c.d").
std::string ipv6_text(const unsigned char (&bytes)[16]);
// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace forward
