/*
 * Works out, from bytes that arrive in pieces of any size, where a SOCKS client wants to be
 * connected, and builds the reply bytes. feed appends to one buffer and runs the parser of the
 * current stage, which answers need_more until its message is whole. An accepted greeting leads
 * straight on into the request; done or a reject finishes the handshake for good. The text helpers
 * turn a raw IPv6 address into host text and keep malformed domain names out.
 */
#include "src/forward/socks5.hpp"

#include <cstdio>

namespace forward {

namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIpv4 = 0x01;
constexpr unsigned char kDomain = 0x03;
constexpr unsigned char kIpv6 = 0x04;

Socks5Step reject(std::string reply = {}) { return {Socks5Step::Kind::reject, std::move(reply), {}, {}}; }

// char may be signed: without the cast a length of 200 would read as -56.
unsigned char byte_at(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

std::string socks5_reply(std::uint8_t rep) {
  // The braces list ten chars, so the zeros are kept as bytes; built from a C string, the text
  // would end at the first zero.
  return std::string{static_cast<char>(kVersion), static_cast<char>(rep), 0, static_cast<char>(kIpv4), 0, 0, 0, 0, 0, 0};
}

Socks5Step Socks5Handshake::feed(std::string_view bytes) {
  if (m_stage == Stage::finished) return reject();
  m_buffer.append(bytes);
  Socks5Step step;
  if (m_stage == Stage::greeting) {
    step = take_greeting();
    if (step.kind != Socks5Step::Kind::done) return step;
    // Method chosen: the request may already be here too.
    std::string method_reply = std::move(step.reply);
    m_stage = Stage::request;
    step = take_request();
    // The method reply goes out even when the request is still to come, because the client waits
    // for it before sending one. If the request came along and is rejected, its own reply follows
    // in the right order.
    step.reply = method_reply + step.reply;
    return step;
  }
  return take_request();
}

Socks5Step Socks5Handshake::take_greeting() {
  if (m_buffer.size() < 2) return {};
  if (byte_at(m_buffer, 0) != kVersion) {
    m_stage = Stage::finished;
    return reject();
  }
  std::size_t methods = byte_at(m_buffer, 1);
  // The greeting 05 02 00 02 announces two methods, so it is whole at 4 bytes. With a count of 0
  // the loop below finds nothing and the client is rejected.
  if (m_buffer.size() < 2 + methods) return {};
  bool no_auth = false;
  for (std::size_t i = 0; i < methods; ++i) no_auth = no_auth || byte_at(m_buffer, 2 + i) == kNoAuthentication;
  if (!no_auth) {
    m_stage = Stage::finished;
    return reject({static_cast<char>(kVersion), static_cast<char>(kNoAcceptableMethod)});
  }
  m_buffer.erase(0, 2 + methods);
  return {Socks5Step::Kind::done, {static_cast<char>(kVersion), static_cast<char>(kNoAuthentication)}, {}, {}};
}

Socks5Step Socks5Handshake::take_request() {
  if (m_buffer.size() < 4) return {};
  if (byte_at(m_buffer, 0) != kVersion || byte_at(m_buffer, 1) != kConnect) {
    m_stage = Stage::finished;
    // A wrong version gets the same reply code as a command other than CONNECT.
    return reject(socks5_reply(socks5_bad_command));
  }
  // The reserved byte is not checked.
  std::size_t address_size;
  std::size_t address_at = 4;
  switch (byte_at(m_buffer, 3)) {
    case kIpv4: address_size = 4; break;
    case kIpv6: address_size = 16; break;
    case kDomain:
      if (m_buffer.size() < 5) return {};
      address_size = byte_at(m_buffer, 4);
      address_at = 5;
      break;
    default:
      m_stage = Stage::finished;
      return reject(socks5_reply(socks5_bad_address_type));
  }
  // The last 2 bytes are the port: IPv4 ends at 4 + 4 + 2 = 10, a domain of 11 bytes at 5 + 11 + 2
  // = 18. Until then nothing is erased, and the next feed parses the request from its start again.
  std::size_t end = address_at + address_size + 2;
  if (m_buffer.size() < end) return {};

  Socks5Step step{Socks5Step::Kind::done, {}, {}, {}};
  // A view into m_buffer, so the host must be copied out before the buffer is cleared.
  auto address = std::string_view(m_buffer).substr(address_at, address_size);
  switch (byte_at(m_buffer, 3)) {
    case kIpv4: {
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", byte_at(m_buffer, 4), byte_at(m_buffer, 5),
                    byte_at(m_buffer, 6), byte_at(m_buffer, 7));
      step.destination.host = text;
      break;
    }
    case kIpv6: {
      unsigned char raw[16];
      for (std::size_t i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(address[i]);
      step.destination.host = ipv6_text(raw);
      break;
    }
    default:
      if (!valid_utf8(address)) {
        m_stage = Stage::finished;
        return reject();
      }
      step.destination.host = std::string(address);
  }
  // High byte first: 01 BB gives 1 * 256 + 187 = 443.
  step.destination.port = static_cast<std::uint16_t>(byte_at(m_buffer, end - 2) << 8 | byte_at(m_buffer, end - 1));
  step.rest = m_buffer.substr(end);
  m_buffer.clear();
  m_stage = Stage::finished;
  return step;
}

std::string ipv6_text(const unsigned char (&bytes)[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  char text[48];
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped && groups[5] == 0xffff) {
    std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_at = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best_at = i, best_len = j - i;
    i = j;
  }
  // A single zero group stays "0". In 2001:db8:0:0:1:0:0:1 both runs have length 2, the first
  // wins, and the text is 2001:db8::1:0:0:1.
  if (best_len < 2) best_at = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t min, cp;
    // min is the smallest code point that needs this many bytes. C0 AF decodes to 0x2F, below
    // 0x80, and is refused below as overlong.
    if ((c & 0xE0) == 0xC0) extra = 1, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) extra = 2, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) extra = 3, min = 0x10000, cp = c & 0x07;
    else return false;
    // i + extra is the index of the sequence's last byte, so a sequence cut off at the end is
    // refused before it is read.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace forward
