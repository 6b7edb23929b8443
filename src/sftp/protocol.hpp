#pragma once
// SFTP version 3 on the wire: packet types, flags, attributes, the client's error and its one-line text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sftp {

enum PacketType : std::uint8_t {
  fxp_init = 1,
  fxp_version = 2,
  fxp_open = 3,
  fxp_close = 4,
  fxp_read = 5,
  fxp_write = 6,
  fxp_lstat = 7,
  fxp_fstat = 8,
  fxp_setstat = 9,
  fxp_fsetstat = 10,
  fxp_opendir = 11,
  fxp_readdir = 12,
  fxp_remove = 13,
  fxp_mkdir = 14,
  fxp_rmdir = 15,
  fxp_realpath = 16,
  fxp_stat = 17,
  fxp_rename = 18,
  fxp_status = 101,
  fxp_handle = 102,
  fxp_data = 103,
  fxp_name = 104,
  fxp_attrs = 105,
  fxp_extended = 200,
  fxp_extended_reply = 201,
};

enum StatusCode : std::uint32_t {
  fx_ok = 0,
  fx_eof = 1,
  fx_no_such_file = 2,
  fx_permission_denied = 3,
  fx_failure = 4,
  fx_bad_message = 5,
  fx_no_connection = 6,
  fx_connection_lost = 7,
  fx_op_unsupported = 8,
};

inline constexpr std::uint32_t fxf_read = 0x01;
inline constexpr std::uint32_t fxf_write = 0x02;
inline constexpr std::uint32_t fxf_creat = 0x08;
inline constexpr std::uint32_t fxf_trunc = 0x10;
inline constexpr std::uint32_t fxf_excl = 0x20;

inline constexpr std::uint32_t attr_size = 0x1;
inline constexpr std::uint32_t attr_uidgid = 0x2;
inline constexpr std::uint32_t attr_permissions = 0x4;
inline constexpr std::uint32_t attr_acmodtime = 0x8;
inline constexpr std::uint32_t attr_extended = 0x80000000;

inline constexpr std::uint32_t mode_type_mask = 0xF000;
inline constexpr std::uint32_t mode_dir = 0x4000;
inline constexpr std::uint32_t mode_regular = 0x8000;
inline constexpr std::uint32_t mode_link = 0xA000;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> mtime;

  std::uint32_t type() const { return permissions ? (*permissions & mode_type_mask) : 0; }
  bool is_dir() const { return type() == mode_dir; }
  bool is_link() const { return type() == mode_link; }
  // A regular file, or an entry whose type the server does not tell.
  bool is_plain_file() const { return !permissions || type() == mode_regular; }
};

// What went wrong with a request.
struct Error {
  enum class Kind { status, io, timeout, limit, unexpected_packet, unexpected, cancelled };
  Kind kind = Kind::unexpected;
  std::uint32_t code = 0;  // status
  std::string detail;      // status: the server's message; io, limit, unexpected: the detail

  static Error status(std::uint32_t code, std::string message) { return {Kind::status, code, std::move(message)}; }
  static Error io(std::string detail) { return {Kind::io, 0, std::move(detail)}; }
  bool is_status(std::uint32_t c) const { return kind == Kind::status && code == c; }
};

template <class T>
using Result = std::expected<T, Error>;

// The one-line description of an error ("No such file: ...", "I/O: ...", "Timeout", ...).
std::string error_text(const Error& error);

// Big-endian writer of one packet's body.
class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& str(std::string_view s);
  // A packet: length, type, this body.
  std::string packet(std::uint8_t type) const;
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Reader over a packet's body; every read fails softly (ok() turns false) past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : m_rest(bytes) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  std::string_view str_view();
  Attrs attrs();
  bool ok() const { return m_ok; }
  bool empty() const { return m_rest.empty(); }

 private:
  bool take(std::size_t n);
  std::string_view m_rest;
  bool m_ok = true;
};

}  // namespace sftp
