/*
 * Turns fields into big-endian SFTP packets and back, and words errors for display. Writer gathers
 * a body field by field, and packet() puts length and type in front. Reader consumes a body from
 * the front; after the first short read it stays failed and yields zeros or empty strings, so a
 * caller can read a whole reply and check ok() once at the end.
 */
#include "src/sftp/protocol.hpp"

#include <cstring>

namespace sftp {

std::string error_text(const Error& error) {
  switch (error.kind) {
    case Error::Kind::status: {
      static const char* const names[] = {"Ok",           "Eof",           "No such file",    "Permission denied",
                                          "Failure",      "Bad message",   "No connection",   "Connection lost",
                                          "Operation unsupported"};
      // Codes 0 to 8 index the table, so its order must match StatusCode: 2 gives "No such file:
      // ...", 11 gives "Status 11: ...".
      std::string name = error.code < 9 ? names[error.code] : "Status " + std::to_string(error.code);
      return name + ": " + error.detail;
    }
    case Error::Kind::io: return "I/O: " + error.detail;
    case Error::Kind::timeout: return "Timeout";
    case Error::Kind::limit: return "Limit exceeded: " + error.detail;
    case Error::Kind::unexpected_packet: return "Unexpected packet";
    case Error::Kind::unexpected: return error.detail;
    case Error::Kind::cancelled: return "Cancelled";
  }
  return error.detail;
}

Writer& Writer::u8(std::uint8_t v) {
  m_bytes.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  m_bytes.append(b, 4);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Writer& Writer::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  m_bytes.append(s);
  return *this;
}

std::string Writer::packet(std::uint8_t type) const {
  std::string out;
  out.reserve(m_bytes.size() + 5);
  Writer head;
  // The length counts the type byte but not its own four bytes: a 4-byte body gives length 5, 9
  // bytes in all.
  head.u32(static_cast<std::uint32_t>(m_bytes.size() + 1)).u8(type);
  out = head.m_bytes;
  out += m_bytes;
  return out;
}

bool Reader::take(std::size_t n) {
  if (!m_ok || m_rest.size() < n) {
    m_ok = false;
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!take(1)) return 0;
  auto v = static_cast<std::uint8_t>(m_rest[0]);
  m_rest.remove_prefix(1);
  return v;
}

std::uint32_t Reader::u32() {
  if (!take(4)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(m_rest.data());
  std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  m_rest.remove_prefix(4);
  return v;
}

std::uint64_t Reader::u64() {
  std::uint64_t high = u32();
  return (high << 32) | u32();
}

std::string_view Reader::str_view() {
  std::uint32_t n = u32();
  // A length beyond the remaining bytes fails the reader. The view returned on success points into
  // the caller's buffer and must not outlive it.
  if (!take(n)) return {};
  auto v = m_rest.substr(0, n);
  m_rest.remove_prefix(n);
  return v;
}

std::string Reader::str() { return std::string(str_view()); }

Attrs Reader::attrs() {
  Attrs a;
  std::uint32_t flags = u32();
  if (flags & attr_size) a.size = u64();
  // Owner ids are not kept, but must be consumed to reach the fields behind them.
  if (flags & attr_uidgid) u32(), u32();
  if (flags & attr_permissions) a.permissions = u32();
  if (flags & attr_acmodtime) {
    u32();
    a.mtime = u32();
  }
  if (flags & attr_extended) {
    std::uint32_t count = u32();
    // The count comes off the wire; checking m_ok ends the loop as soon as the bytes run out,
    // however large the count.
    for (std::uint32_t i = 0; i < count && m_ok; ++i) str_view(), str_view();
  }
  return a;
}

}  // namespace sftp
