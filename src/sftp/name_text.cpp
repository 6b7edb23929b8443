#include "src/sftp/name_text.hpp"

#include <cstdint>

namespace sftp {

namespace {

constexpr std::uint32_t escape_first = 0xF780;  // U+F780..U+F7FF stand for the bytes 0x80..0xFF
constexpr std::uint32_t escape_last = 0xF7FF;

// The length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when there is none.
std::size_t sequence(std::string_view s, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t extra;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) extra = 1, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) extra = 2, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) extra = 3, min = 0x10000, cp = c & 0x07;
  else return 0;
  if (s.size() <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto next = static_cast<unsigned char>(s[k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

void escape(std::string& out, unsigned char byte) {
  std::uint32_t cp = escape_first + (byte - 0x80u);  // three UTF-8 bytes: EF, 9E or 9F, then the low six bits
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

std::string name_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::uint32_t cp = 0;
    std::size_t n = sequence(bytes, cp);
    if (n == 0) {
      escape(out, static_cast<unsigned char>(bytes[0]));
      n = 1;
    } else if (cp >= escape_first && cp <= escape_last) {
      for (std::size_t k = 0; k < n; ++k) escape(out, static_cast<unsigned char>(bytes[k]));
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string name_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t cp = 0;
    std::size_t n = sequence(text, cp);
    if (n == 0) {
      // Not from name_text (which gives only UTF-8): kept as it is.
      out += text[0];
      n = 1;
    } else if (cp >= escape_first && cp <= escape_last) {
      out += static_cast<char>(cp - escape_first + 0x80);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

lib::CommandError shown_error(lib::CommandError error) {
  if (error.arg) error.arg = name_text(*error.arg);
  if (error.arg2) error.arg2 = name_text(*error.arg2);
  return error;
}

}  // namespace sftp
