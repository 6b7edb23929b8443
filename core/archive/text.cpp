/*
 * Decodes and encodes UTF-8 one character at a time and trims Unicode white space from both ends
 * of a text. Trimming decodes forward from the start and steps back from the end, testing each
 * character. Its result is a view into the caller's text, so it lives no longer than that text.
 */
#include "core/archive/text.hpp"

#include <unicode/uchar.h>

namespace archive {

// `pos` must be below the size of the text, as the first byte is read unchecked. Every call moves
// `pos` forward, so a loop over broken input still ends.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte gives the length, its own payload bits and the smallest value that needs this
  // length. E2 82 AC starts with 2 and ends as 0x20AC.
  if ((b0 & 0xE0) == 0xC0) len = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, c = b0 & 0x07, min = 0x10000;
  // A length of zero means a stray continuation byte or an impossible lead byte; the second test
  // catches a sequence cut off by the end of the text.
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the minimum of 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  // ASCII is answered without calling ICU: the space and tab through carriage return.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80 && end - first < 4) --first;
    std::size_t probe = first;
    char32_t c = next_code_point(text, probe);
    // The character must end exactly at `end`. A broken tail decodes to U+FFFD, which is not white
    // space, so trimming stops there and keeps the bytes.
    if (probe != end || !is_white_space(c)) break;
    end = first;
  }
  return text.substr(start, end - start);
}

}  // namespace archive
