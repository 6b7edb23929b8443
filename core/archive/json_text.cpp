/*
 * Checks JSON by recursive descent over one forward position, decoding only where the caller wants
 * values. value() and skip() choose by the first character and hand over to string(), number(),
 * word() or list(), whose callback recurses one level deeper. json_object_members() uses the same
 * steps to cut an object into member texts without building a tree, while elements() cuts an array
 * by quotes and brackets alone. A failed read may leave the position partway through a token and
 * the output partly filled, so the caller has to give up on both.
 */
#include "core/archive/json_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/archive/text.hpp"

namespace archive {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at `i` (lead byte 0x80 or above), 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // b() does not check the end of the text, so cont() has to pass for a byte before b() looks at
  // it.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // is overlong.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;  // overlong, above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool JsonCursor::at_end() {
  while (m_i < m_s.size() && is_ws(m_s[m_i])) ++m_i;
  return m_i >= m_s.size();
}

bool JsonCursor::take(char c) {
  if (at_end() || m_s[m_i] != c) return false;
  ++m_i;
  return true;
}

// Compares at the exact position, without skipping white space or looking at what follows: "nullx"
// passes here and the stray x fails at the caller's next take() or at_end().
bool JsonCursor::word(std::string_view w) {
  if (m_s.substr(m_i, w.size()) != w) return false;
  m_i += w.size();
  return true;
}

bool JsonCursor::null() { return !at_end() && word("null"); }

std::optional<std::vector<std::string_view>> JsonCursor::elements() {
  if (!take('[')) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t start = m_i;
  std::size_t depth = 0;
  bool blank = true;  // only white space since the last cut
  for (; m_i < m_s.size(); ++m_i) {
    const char c = m_s[m_i];
    // Strings are passed over whole, so that a comma or bracket inside one never cuts; the
    // character after a backslash is skipped, so that \" does not end the string.
    if (c == '"') {
      for (++m_i; m_i < m_s.size() && m_s[m_i] != '"'; ++m_i)
        if (m_s[m_i] == '\\') ++m_i;
      if (m_i >= m_s.size()) return std::nullopt;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // Depth counts both kinds of bracket together without matching them; only the one that
      // closes the array itself has to be ']'.
      if (depth == 0) {
        if (c != ']') return std::nullopt;
        if (!blank || !out.empty()) out.push_back(m_s.substr(start, m_i - start));  // "[]" has none, "[1,]" an empty one
        ++m_i;
        return out;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      // Cuts keep their white space: [1, [2,3]] gives "1" and " [2,3]", the inner comma standing
      // at depth 1.
      out.push_back(m_s.substr(start, m_i - start));
      start = m_i + 1;
      blank = true;
      continue;
    }
    if (!is_ws(c)) blank = false;
  }
  return std::nullopt;
}

bool JsonCursor::hex4(unsigned& out) {
  if (m_i + 4 > m_s.size()) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = m_s[m_i++];
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

bool JsonCursor::string(std::string* out) {
  if (at_end() || m_s[m_i] != '"') return false;
  // `run` is the start of the plain bytes not yet copied; they are appended in one piece at an
  // escape or at the closing quote.
  std::size_t run = ++m_i;
  auto flush = [&] {
    if (out) out->append(m_s.data() + run, m_i - run);
  };
  while (m_i < m_s.size()) {
    unsigned char c = static_cast<unsigned char>(m_s[m_i]);
    if (c == '"') {
      flush();
      ++m_i;
      return true;
    }
    if (c == '\\') {
      flush();
      if (++m_i >= m_s.size()) return false;
      char e = m_s[m_i++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp = 0;
          // A low surrogate may only come second in a pair, and a high one needs its partner's
          // escape directly after it.
          if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          // Restarts after the escape, or the next flush would copy its raw text as well.
          run = m_i;
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
      run = m_i;
      continue;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++m_i;
      continue;
    }
    std::size_t n = utf8_length(m_s, m_i);
    if (n == 0) return false;
    m_i += n;
  }
  return false;
}

bool JsonCursor::number(Number& out) {
  if (at_end()) return false;
  std::size_t start = m_i;
  bool negative = m_s[m_i] == '-';
  if (negative) ++m_i;
  if (m_i >= m_s.size()) return false;
  // A leading zero stands alone: of "01" only the 0 is taken, and the 1 left behind fails the
  // caller's next step.
  if (m_s[m_i] == '0') {
    ++m_i;
  } else if (m_s[m_i] >= '1' && m_s[m_i] <= '9') {
    while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
  } else {
    return false;
  }
  bool floating = false;
  if (m_i < m_s.size() && m_s[m_i] == '.') {
    floating = true;
    if (++m_i >= m_s.size() || !is_digit(m_s[m_i])) return false;
    while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
  }
  if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
    floating = true;
    ++m_i;
    if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
    if (m_i >= m_s.size() || !is_digit(m_s[m_i])) return false;
    while (m_i < m_s.size() && is_digit(m_s[m_i])) ++m_i;
  }
  // The strto functions need a terminated string, which a view into larger text does not give; at
  // most 63 characters fit.
  char buffer[64];
  std::size_t length = m_i - start;
  if (length >= sizeof buffer) return false;  // left to the library
  m_s.copy(buffer, length, start);
  buffer[length] = '\0';
  if (!floating) {
    // Success does not clear errno, so an old error would look like overflow. An integer out of
    // range falls through to strtod: 18446744073709551616, one above the unsigned limit, becomes
    // floating point.
    errno = 0;
    if (negative) {
      long long v = std::strtoll(buffer, nullptr, 10);
      if (errno == 0) {
        out = {Number::Kind::integer, v, 0, 0};
        return true;
      }
    } else {
      unsigned long long v = std::strtoull(buffer, nullptr, 10);
      if (errno == 0) {
        out = {Number::Kind::unsigned_integer, 0, v, 0};
        return true;
      }
    }
  }
  double d = std::strtod(buffer, nullptr);
  if (!std::isfinite(d)) return false;  // the library refuses it
  out = {Number::Kind::floating, 0, 0, d};
  return true;
}

bool JsonCursor::skip(std::size_t depth) {
  if (at_end()) return false;
  char c = m_s[m_i];
  if (c == '"') return string(nullptr);
  if (c == '{' || c == '[') {
    // Refused before recursing, which bounds the stack that nested input can use.
    if (depth + 1 > json_cursor_depth) return false;
    return list(c, [&] { return (c == '[' || (string(nullptr) && take(':'))) && skip(depth + 1); });
  }
  if (c == 't') return word("true");
  if (c == 'f') return word("false");
  if (c == 'n') return word("null");
  Number n;
  return number(n);
}

bool JsonCursor::value(nlohmann::json& out, std::size_t depth) {
  if (at_end()) return false;
  char c = m_s[m_i];
  if (c == '"') {
    std::string text;
    if (!string(&text)) return false;
    out = std::move(text);
    return true;
  }
  if (c == '{' || c == '[') {
    if (depth + 1 > json_cursor_depth) return false;
    if (c == '{') {
      out = nlohmann::json::object();
      return list('{', [&] {
        std::string key;
        nlohmann::json item;
        if (!string(&key) || !take(':') || !value(item, depth + 1)) return false;
        // Stored only once its value has been read whole; assigning through the key replaces an
        // earlier member of the same name.
        out[key] = std::move(item);
        return true;
      });
    }
    out = nlohmann::json::array();
    return list('[', [&] {
      nlohmann::json item;
      if (!value(item, depth + 1)) return false;
      out.push_back(std::move(item));
      return true;
    });
  }
  if (c == 't' || c == 'f') {
    bool truth = c == 't';
    if (!word(truth ? "true" : "false")) return false;
    out = truth;
    return true;
  }
  if (c == 'n') {
    if (!word("null")) return false;
    out = nullptr;
    return true;
  }
  Number n;
  if (!number(n)) return false;
  // Assigning the field of the matching type keeps the library's number kind: 5 is stored as
  // unsigned, -5 as signed and 5.0 as floating point.
  switch (n.kind) {
    case Number::Kind::integer: out = n.integer; break;
    case Number::Kind::unsigned_integer: out = n.unsigned_integer; break;
    case Number::Kind::floating: out = n.floating; break;
  }
  return true;
}

std::optional<std::vector<JsonMember>> json_object_members(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the library skips a byte-order mark
  JsonCursor c(text);
  std::vector<JsonMember> members;
  bool read = c.list('{', [&] {
    JsonMember m;
    // at_end() is called here also to skip the white space before the value, so that `start` falls
    // on its first character.
    if (!c.string(&m.key) || !c.take(':') || c.at_end()) return false;
    std::size_t start = c.at();
    // Depth starts at 1 because the value already lies inside the outer object.
    if (!c.skip(1)) return false;
    // A view into `text`, not a copy: the caller's buffer has to outlive the members. From {"a":
    // 12 } it is "12", since skip() stops right after the value.
    m.value = text.substr(start, c.at() - start);
    members.push_back(std::move(m));
    return true;
  });
  // After the closing brace only white space may follow.
  if (!read || !c.at_end()) return std::nullopt;
  return members;
}

}  // namespace archive
