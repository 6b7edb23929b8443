#pragma once
// Reading large JSON arguments straight from their text. The JSON library builds a tree of maps for a whole
// archive (tens of thousands of allocations) before the record rules read it; this reader takes the usual shape
// directly, and leaves everything else (every error among it) to the library and the rules, so that the outcome
// and the messages are theirs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace archive {

// A position in JSON text. Each reading step answers false for anything it does not take: text that is not
// JSON, and JSON that the library reads otherwise or refuses (it is never more lenient than the library).
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : m_s(text) {}

  std::size_t at() const { return m_i; }
  // Skips white space; true when the text ends here.
  bool at_end();
  // Takes one punctuation character after white space.
  bool take(char c);
  // A string, decoded into `out` (appended) when given.
  bool string(std::string* out);
  // A number: exactly one of the three is set, as the library sets its kinds (negative integers, other integers,
  // then floating point for fractions, exponents and integers out of range).
  struct Number {
    enum class Kind { integer, unsigned_integer, floating } kind = Kind::integer;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
  };
  bool number(Number& out);
  // Any value, checked and passed over; `depth` counts the arrays and objects around it.
  bool skip(std::size_t depth);
  // Any value, as the library's tree (a repeated key: the later value, as the library keeps it).
  bool value(nlohmann::json& out, std::size_t depth);
  // The literal null.
  bool null();
  // The texts of the elements of the array at the cursor, found by following only strings and brackets, and the
  // cursor moved past it; none when no array ends there. Each element still has to be read: in text that is no
  // JSON the cuts may fall anywhere.
  std::optional<std::vector<std::string_view>> elements();
  // An array (`open` '[') or an object (`open` '{') from its opening to its close: `each` reads one element (for an
  // object, its key and colon too) and says whether it was right.
  template <class Each>
  bool list(char open, Each each) {
    const char close = open == '{' ? '}' : ']';
    if (!take(open)) return false;
    if (take(close)) return true;
    do {
      if (!each()) return false;
    } while (take(','));
    return take(close);
  }

 private:
  bool word(std::string_view w);
  bool hex4(unsigned& out);

  std::string_view m_s;
  std::size_t m_i = 0;
};

// Appends the escape of `c`, a byte a JSON string cannot hold as it is (the quote, the backslash, a control
// character), as the JSON library writes it.
inline void append_json_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
  }
}

// Arrays and objects nested deeper than this are left to the library (and the depth rules of its readers).
inline constexpr std::size_t json_cursor_depth = 100;

// One member of an object: its key and the text of its value.
struct JsonMember {
  std::string key;
  std::string_view value;
};

// The members of the object that is the whole text, in order (repeated keys kept), each value checked; none when
// the text is anything else or anything the cursor leaves to the library.
std::optional<std::vector<JsonMember>> json_object_members(std::string_view text);

}  // namespace archive
