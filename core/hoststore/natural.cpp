#include "core/hoststore/natural.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/archive/text.hpp"

namespace hoststore {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The full lower-case mapping of one character on its own (locale-independent); up to three characters.
std::u32string lower_of(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= 'A' && c <= 'Z' ? c + 32 : c);
  UChar in[2] = {0, 0};
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, static_cast<UChar32>(c), error);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || error) return std::u32string(1, c);
  std::u32string result;
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(out, i, n, cp);
    result += static_cast<char32_t>(cp);
  }
  return result;
}

}  // namespace

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (true) {
    if (i >= a.size() && j >= b.size()) return a.compare(b) <=> 0;
    if (i >= a.size()) return std::strong_ordering::less;
    if (j >= b.size()) return std::strong_ordering::greater;
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::size_t is = i, js = j;
      while (is < ie && a[is] == '0') ++is;
      while (js < je && b[js] == '0') ++js;
      std::size_t la = ie - is, lb = je - js;
      if (la != lb) return la <=> lb;
      int c = a.substr(is, la).compare(b.substr(js, lb));
      if (c != 0) return c <=> 0;
      i = ie;
      j = je;
      continue;
    }
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      char32_t la = ca >= 'A' && ca <= 'Z' ? ca + 32 : ca;
      char32_t lb = cb >= 'A' && cb <= 'Z' ? cb + 32 : cb;
      if (la != lb) return la <=> lb;
      ++i;
      ++j;
      continue;
    }
    char32_t x = archive::next_code_point(a, i);
    char32_t y = archive::next_code_point(b, j);
    if (x == y) continue;
    std::u32string lx = lower_of(x), ly = lower_of(y);
    if (lx != ly) return lx.compare(ly) <=> 0;
  }
}

std::u32string natural_key(std::string_view a) {
  // Tokens: a digit run is 0x30, the count of its significant digits and those digits (0x30 stands for every
  // digit when facing another character, since no lower-case form of a non-digit lies in '0'..'9'); any
  // other character is its lower-case form followed by 0. Then 0 and the raw bytes for the final tie-break.
  std::u32string key;
  key.reserve(a.size() * 2 + 2);
  std::size_t i = 0;
  while (i < a.size()) {
    if (is_digit(a[i])) {
      std::size_t end = i;
      while (end < a.size() && is_digit(a[end])) ++end;
      std::size_t start = i;
      while (start < end && a[start] == '0') ++start;
      key += U'0';
      key += static_cast<char32_t>(end - start);
      for (std::size_t k = start; k < end; ++k) key += static_cast<char32_t>(a[k]);
      i = end;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(a[i]);
    if (b < 0x80) {
      key += static_cast<char32_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
    } else {
      key += lower_of(archive::next_code_point(a, i));
    }
    key += U'\0';
  }
  key += U'\0';
  for (char c : a) key += static_cast<char32_t>(static_cast<unsigned char>(c));
  return key;
}

bool connection_order(const archive::Connection& a, const archive::Connection& b) {
  auto c = natural_cmp(a.name, b.name);
  if (c != 0) return c < 0;
  return a.id < b.id;  // the order of their texts
}

}  // namespace hoststore
