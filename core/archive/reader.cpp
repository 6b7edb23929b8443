// The strict reader of host and archive files and of archive arguments: one JSON tokenizer that keeps
// duplicate keys and positions, and one set of record rules applied to its tree.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/archive/json_text.hpp"
#include "core/archive/read_file.hpp"
#include "core/archive/records.hpp"
#include "core/archive/text.hpp"
#include "core/archive/timestamp.hpp"

namespace archive {

namespace {

// A place in the text, counted in bytes already read. Column 0 means nothing has been read on the
// line, so an error raised just after reading a character gives that character's column counted
// from 1: in `[1,]` the bracket that closes too early is column 4.
struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

// One parsed JSON value. `kind` tells which of the other fields counts; the rest keep their
// defaults. A number written without a minus sign is an unsigned_integer, so 22 is unsigned and
// -22 is integer. The strings are copies, so the tree does not need the text to stay alive.
struct Node {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;  // in document order, repeated keys kept
  // Filled in step with `members`: both have one entry per member at the same index, and
  // NodeMembers relies on it.
  std::vector<Pos> key_ends;                          // where each member's key ended
  Pos end;                                            // where the value ended
};

struct Member {
  std::string key;
  Node value;
};

struct Failure {
  std::string message;
  Pos pos;
};

constexpr std::size_t max_depth = max_json_depth;

// ---- tokenizer

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : m_s(s) {}

  // Reads exactly one value with nothing but white space around it. The position is not reset, so
  // one tokenizer serves one call. Empty or blank text fails as an unexpected end, and `1 2` fails
  // at column 3.
  std::expected<Node, Failure> document() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    auto node = value(0);
    if (!node) return node;
    skip_ws();
    if (!at_end()) {
      advance();
      return fail("trailing characters");
    }
    return node;
  }

 private:
  bool at_end() const { return m_i >= m_s.size(); }
  char peek() const { return m_s[m_i]; }
  // Requires that the end is not reached. Every step forward goes through here, so that the index
  // and the line and column stay together; a byte skipped in another way would shift all later
  // positions.
  void advance() {
    if (m_s[m_i] == '\n') {
      ++m_pos.line;
      m_pos.column = 0;
    } else {
      ++m_pos.column;
    }
    ++m_i;
  }
  std::unexpected<Failure> fail(std::string message) const { return std::unexpected(Failure{std::move(message), m_pos}); }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  // Reads one value by recursion. `depth` is the number of containers around it: the top value has
  // 0, and an opening bracket at depth 127 is still accepted as the 128th level, while one at 128
  // is refused before anything inside is read. That bounds the recursion here and in whatever
  // walks the tree later.
  std::expected<Node, Failure> value(std::size_t depth) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    Node node;
    switch (c) {
      case '{': {
        if (depth + 1 > max_depth) {
          advance();
          return fail("recursion limit exceeded");
        }
        advance();
        node.kind = Node::Kind::object;
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
          advance();
          break;
        }
        while (true) {
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (peek() != '"') {
            // advance() has passed the character, so peek_was looks back at it. An empty object
            // was settled above, so a closing brace here can only follow a comma: `{"a":1,}` gets
            // the trailing comma message, `{1:2}` the one about the key.
            advance();
            return fail(peek_was('}') ? "trailing comma" : "key must be a string");
          }
          auto key = string_token();
          if (!key) return std::unexpected(key.error());
          // Taken right after the closing quotation mark, before the colon and the value, because
          // a repeated key is reported at its own end: in `{"version":1,"version":2}` that is
          // column 22.
          Pos key_end = m_pos;
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (peek() != ':') {
            advance();
            return fail("expected `:`");
          }
          advance();
          auto member = value(depth + 1);
          if (!member) return member;
          node.members.push_back(Member{std::move(*key), std::move(*member)});
          node.key_ends.push_back(key_end);
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (peek() == ',') {
            advance();
            continue;
          }
          if (peek() == '}') {
            advance();
            break;
          }
          advance();
          return fail("expected `,` or `}`");
        }
        break;
      }
      case '[': {
        if (depth + 1 > max_depth) {
          advance();
          return fail("recursion limit exceeded");
        }
        advance();
        node.kind = Node::Kind::array;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') {
          advance();
          break;
        }
        while (true) {
          skip_ws();
          // Without this check value() would meet the bracket and answer `expected value`, which
          // hides the real cause.
          if (!at_end() && peek() == ']') {
            advance();
            return fail("trailing comma");
          }
          auto item = value(depth + 1);
          if (!item) return item;
          node.items.push_back(std::move(*item));
          skip_ws();
          if (at_end()) return fail("EOF while parsing a list");
          if (peek() == ',') {
            advance();
            continue;
          }
          if (peek() == ']') {
            advance();
            break;
          }
          advance();
          return fail("expected `,` or `]`");
        }
        break;
      }
      case '"': {
        auto s = string_token();
        if (!s) return std::unexpected(s.error());
        node.kind = Node::Kind::string;
        node.text = std::move(*s);
        break;
      }
      case 't':
        if (!ident("true")) return fail("expected ident");
        node.kind = Node::Kind::boolean;
        node.boolean = true;
        break;
      case 'f':
        if (!ident("false")) return fail("expected ident");
        node.kind = Node::Kind::boolean;
        break;
      case 'n':
        if (!ident("null")) return fail("expected ident");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = number(node);
          if (!n) return std::unexpected(n.error());
          break;
        }
        advance();
        return fail("expected value");
    }
    // Set last, after the closing bracket, quotation mark or digit, since the record rules report
    // a wrong value at its end.
    node.end = m_pos;
    return node;
  }

  bool peek_was(char c) const { return m_i > 0 && m_s[m_i - 1] == c; }

  // Consumes the word letter by letter and, on a mismatch, the wrong character too, so `trux`
  // fails at column 4. What follows a complete word is left to the caller: in `nullx` the x is
  // refused as trailing characters.
  bool ident(std::string_view word) {
    for (char w : word) {
      if (at_end() || peek() != w) {
        if (!at_end()) advance();
        return false;
      }
      advance();
    }
    return true;
  }

  // Called with a minus sign or a digit next. The JSON grammar is checked by hand first, because
  // the strto functions would also accept forms JSON forbids; only the checked stretch is then
  // converted.
  std::expected<void, Failure> number(Node& node) {
    std::size_t start = m_i;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') {
        advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') {
        advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string text(m_s.substr(start, m_i - start));
    if (!is_float) {
      // These functions report overflow only through errno and never clear it, so an older error
      // would otherwise look like one. An integer that does not fit its 64-bit type falls through
      // to the floating conversion: 18446744073709551615 stays exact, 18446744073709551616 becomes
      // a double.
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          node.kind = Node::Kind::integer;
          node.integer = v;
          return {};
        }
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          node.kind = Node::Kind::unsigned_integer;
          node.unsigned_integer = v;
          return {};
        }
      }
    }
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return fail("number out of range");
    node.kind = Node::Kind::floating;
    node.floating = d;
    return {};
  }

  std::expected<unsigned, Failure> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      advance();
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  std::expected<std::string, Failure> string_token() {
    advance();  // the opening quotation mark
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) return fail("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            char32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end() || peek() != '\\') return fail("unexpected end of hex escape");
              advance();
              if (at_end() || peek() != 'u') return fail("unexpected end of hex escape");
              advance();
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      // A multi-byte character must be valid UTF-8.
      std::size_t probe = m_i;
      char32_t cp = next_code_point(m_s, probe);
      // next_code_point answers 0xFFFD for bytes it cannot decode, but that character may also
      // stand in the text itself. Only its own three bytes EF BF BD tell the two cases apart.
      if (cp == 0xFFFD && !(probe - m_i == 3 && m_s.substr(m_i, 3) == "\xEF\xBF\xBD")) {
        advance();
        return fail("invalid unicode code point");
      }
      out.append(m_s.substr(m_i, probe - m_i));
      while (m_i < probe) advance();
    }
  }

  std::string_view m_s;
  std::size_t m_i = 0;
  Pos m_pos;
};

// ---- the two trees the record rules read: the tokenizer's nodes (files) and argument values (nlohmann, no
// positions, no repeated keys). Argument values are read in place: a copy into nodes would cost a large archive
// as much again in memory.

using Kind = Node::Kind;

// The accessors below come in pairs with one name, one for each tree, which lets Reader state a
// rule once for files and arguments. Those that fetch a value expect the matching kind, so kind_of
// is asked first.
Kind kind_of(const Node& n) { return n.kind; }
Kind kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::number_integer: return Kind::integer;
    case nlohmann::json::value_t::number_unsigned: return Kind::unsigned_integer;
    case nlohmann::json::value_t::number_float: return Kind::floating;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

bool boolean_of(const Node& n) { return n.boolean; }
bool boolean_of(const nlohmann::json& v) { return v.get<bool>(); }
std::int64_t integer_of(const Node& n) { return n.integer; }
std::int64_t integer_of(const nlohmann::json& v) { return v.get<std::int64_t>(); }
std::uint64_t unsigned_of(const Node& n) { return n.unsigned_integer; }
std::uint64_t unsigned_of(const nlohmann::json& v) { return v.get<std::uint64_t>(); }
double floating_of(const Node& n) { return n.floating; }
double floating_of(const nlohmann::json& v) { return v.get<double>(); }
const std::string& text_of(const Node& n) { return n.text; }
const std::string& text_of(const nlohmann::json& v) { return v.get_ref<const std::string&>(); }
Pos end_of(const Node& n) { return n.end; }
Pos end_of(const nlohmann::json&) { return {}; }
const std::vector<Node>& items_of(const Node& n) { return n.items; }
const nlohmann::json::array_t& items_of(const nlohmann::json& v) { return v.get_ref<const nlohmann::json::array_t&>(); }

// A known key of a connection record: the text field it fills (if it is one) and its bit in the set of keys
// seen; bit 0 for a key of `extra`.
std::pair<std::string*, unsigned> known_field(std::string_view key, Connection& c) {
  // The bits must stay distinct, since one unsigned collects them, and fast_connection picks its
  // branch by the shifts 6 to 9, so a renumbering has to be made there too. The returned pointer
  // leads into `c` and holds only as long as that object stays where it is.
  if (key == "name") return {&c.name, 1u << 0};
  if (key == "host") return {&c.host, 1u << 1};
  if (key == "username") return {&c.username, 1u << 2};
  if (key == "keyPath") return {&c.keyPath, 1u << 3};
  if (key == "folder") return {&c.folder, 1u << 4};
  if (key == "notes") return {&c.notes, 1u << 5};
  if (key == "id") return {nullptr, 1u << 6};
  if (key == "port") return {nullptr, 1u << 7};
  if (key == "auth") return {nullptr, 1u << 8};
  if (key == "requireBiometrics") return {nullptr, 1u << 9};
  if (key == "modified") return {nullptr, 1u << 10};
  return {nullptr, 0};
}

// One member as both kinds of tree hand it out. Key and value refer into the tree, so copies of
// this struct are cheap but must not outlive it.
template <class V>
struct MemberRef {
  const std::string& key;
  const V& value;
  Pos key_end;
};

// The members of an object in order, with where each key ended.
class NodeMembers {
 public:
  explicit NodeMembers(const Node& n) : m_n(n) {}
  struct It {
    const Node* n;
    std::size_t k;
    MemberRef<Node> operator*() const { return {n->members[k].key, n->members[k].value, n->key_ends[k]}; }
    It& operator++() { return ++k, *this; }
    bool operator!=(const It& o) const { return k != o.k; }
  };
  It begin() const { return {&m_n, 0}; }
  It end() const { return {&m_n, m_n.members.size()}; }
  std::size_t size() const { return m_n.members.size(); }

 private:
  const Node& m_n;
};

// The same interface over the library's map. get_ref throws if the value is not an object, so
// callers check the kind before asking for members. A map cannot hold a key twice, so the
// duplicate checks of the record rules never fire on this tree, and the key position is left at
// its default.
class JsonMembers {
 public:
  explicit JsonMembers(const nlohmann::json& v) : m_o(v.get_ref<const nlohmann::json::object_t&>()) {}
  struct It {
    nlohmann::json::object_t::const_iterator i;
    MemberRef<nlohmann::json> operator*() const { return {i->first, i->second, {}}; }
    It& operator++() { return ++i, *this; }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {m_o.begin()}; }
  It end() const { return {m_o.end()}; }
  std::size_t size() const { return m_o.size(); }

 private:
  const nlohmann::json::object_t& m_o;
};

NodeMembers members_of(const Node& n) { return NodeMembers(n); }
JsonMembers members_of(const nlohmann::json& v) { return JsonMembers(v); }

// An argument nested deeper than the file reader allows is refused: what is read here is written to host files,
// which must read back.
bool too_deep(const nlohmann::json& v, std::size_t depth = 0) {
  // Scalars add no level, so the count matches the tokenizer's: 128 nested brackets pass and the
  // 129th is refused. Stopping there also bounds this function's own recursion.
  if (!v.is_array() && !v.is_object()) return false;
  if (depth + 1 > max_depth) return true;
  for (const auto& item : v)
    if (too_deep(item, depth + 1)) return true;
  return false;
}

nlohmann::json to_json(const nlohmann::json& v) { return v; }

nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return n.boolean;
    case Node::Kind::integer: return n.integer;
    case Node::Kind::unsigned_integer: return n.unsigned_integer;
    case Node::Kind::floating: return n.floating;
    case Node::Kind::string: return n.text;
    case Node::Kind::array: {
      auto a = nlohmann::json::array();
      for (const auto& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::object: {
      auto o = nlohmann::json::object();
      for (const auto& [key, value] : n.members) o[key] = to_json(value);  // a repeated key: the later wins
      return o;
    }
  }
  return nullptr;
}

// ---- record rules

template <class V>
std::string unexpected_text(const V& n) {
  switch (kind_of(n)) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return std::string("boolean `") + (boolean_of(n) ? "true" : "false") + "`";
    case Node::Kind::integer: return "integer `" + std::to_string(integer_of(n)) + "`";
    case Node::Kind::unsigned_integer: return "integer `" + std::to_string(unsigned_of(n)) + "`";
    case Node::Kind::floating: {
      std::string t = nlohmann::json(floating_of(n)).dump();
      if (t.find_first_of(".eE") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Node::Kind::string:
      // dump() adds the quotation marks and escapes. Argument text may hold bytes that are not
      // UTF-8, on which the default handler would throw; replacing them keeps that from happening
      // while an error is being reported.
      return "string " + nlohmann::json(text_of(n)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

// The record rules, over either tree.
template <class V>
class Reader {
 public:
  explicit Reader(bool from_file) : m_file(from_file) {}

  // Walks the members in order and stops at the first one that breaks a rule. No key is required:
  // an absent one leaves the default of its field, so `{}` is accepted. Of the known keys only
  // `archiveID` takes null, which leaves the default too but still counts as seen.
  std::expected<Archive, Failure> archive(const V& n) {
    if (kind_of(n) != Kind::object) return type_error(n, "struct Archive");
    Archive a;
    std::set<std::string_view> seen;
    for (const auto& [key, v, key_end] : members_of(n)) {
      bool known = key == "version" || key == "archiveID" || key == "connections" || key == "folders" ||
                   key == "folderDates" || key == "deleted";
      if (!known) {
        // Unknown keys are kept rather than refused and skip the duplicate check: the later of two
        // replaces the earlier.
        a.extra[key] = to_json(v);
        continue;
      }
      if (!seen.insert(key).second) return std::unexpected(Failure{"duplicate field `" + key + "`", key_end});
      if (key == "version") {
        auto x = i64(v);
        if (!x) return std::unexpected(x.error());
        a.version = *x;
      } else if (key == "archiveID") {
        if (kind_of(v) == Kind::null) continue;
        if (kind_of(v) != Kind::string) return type_error(v, "a string");
        a.archiveID = text_of(v);
      } else if (key == "connections") {
        if (kind_of(v) != Kind::array) return type_error(v, "a sequence");
        a.connections.reserve(items_of(v).size());
        for (const auto& item : items_of(v)) {
          auto c = connection(item);
          if (!c) return std::unexpected(c.error());
          a.connections.push_back(std::move(*c));
        }
      } else if (key == "folders") {
        if (kind_of(v) != Kind::array) return type_error(v, "a sequence");
        for (const auto& item : items_of(v)) {
          if (kind_of(item) != Kind::string) return type_error(item, "a string");
          a.folders.push_back(text_of(item));
        }
      } else if (key == "folderDates") {
        if (kind_of(v) != Kind::object) return type_error(v, "a map");
        // A repeated path is no error: the later date replaces the earlier.
        for (const auto& [path, at, end] : members_of(v)) {
          auto t = timestamp(at);
          if (!t) return std::unexpected(t.error());
          a.folderDates[path] = *t;
        }
      } else {
        if (kind_of(v) != Kind::array) return type_error(v, "a sequence");
        for (const auto& item : items_of(v)) {
          auto t = tombstone(item);
          if (!t) return std::unexpected(t.error());
          a.deleted.push_back(std::move(*t));
        }
      }
    }
    return a;
  }

  std::expected<Connection, Failure> connection(const V& n) {
    if (kind_of(n) != Kind::object) return type_error(n, "struct Connection");
    Connection c;
    // Each known key at most once (bits in the order of the checks below).
    unsigned seen = 0;
    for (const auto& [key, v, key_end] : members_of(n)) {
      // For a text field the pointer leads straight into `c`, so six keys share one branch; the
      // other known keys come back with a null pointer and are told apart by name.
      auto [text_field, bit] = known_field(key, c);
      if (bit == 0) {
        c.extra[key] = to_json(v);
        continue;
      }
      if (seen & bit) return std::unexpected(Failure{"duplicate field `" + key + "`", key_end});
      seen |= bit;
      if (text_field) {
        if (kind_of(v) != Kind::string) return type_error(v, "a string");
        *text_field = text_of(v);
      } else if (key == "id") {
        if (kind_of(v) != Kind::string) return type_error(v, "a UUID string");
        auto id = Uuid::parse(trim(text_of(v)));
        if (!id) return std::unexpected(Failure{"id non valido: " + text_of(v), end_of(v)});
        c.id = *id;
      } else if (key == "port") {
        auto x = i64(v);
        if (!x) return std::unexpected(x.error());
        c.port = *x;
      } else if (key == "auth") {
        auto kind = auth(v);
        if (!kind) return std::unexpected(kind.error());
        c.auth = *kind;
      } else if (key == "requireBiometrics") {
        if (kind_of(v) != Kind::boolean) return type_error(v, "a boolean");
        c.requireBiometrics = boolean_of(v);
      } else {
        // What remains is `modified`. Null leaves the default, but its bit is already set, so a
        // second `modified` still counts as a duplicate.
        if (kind_of(v) == Kind::null) continue;
        auto t = timestamp(v);
        if (!t) return std::unexpected(t.error());
        c.modified = *t;
      }
    }
    // A connection without "id" keeps the fresh random id it was made with.
    return c;
  }

 private:
  // Reports the end of the wrong value: a file holding `{"version": "1"}` gives the message:
  // invalid type: string "1", expected i64, at column 15.
  std::unexpected<Failure> type_error(const V& v, std::string_view expected) const {
    return std::unexpected(Failure{"invalid type: " + unexpected_text(v) + ", expected " + std::string(expected), end_of(v)});
  }

  // Numbers in floating form are refused, even 22.0. The unsigned value is compared before the
  // cast, as 9223372036854775808 would turn negative afterwards; 9223372036854775807 is the
  // largest accepted.
  std::expected<std::int64_t, Failure> i64(const V& v) const {
    if (kind_of(v) == Kind::integer) return integer_of(v);
    if (kind_of(v) == Kind::unsigned_integer) {
      if (unsigned_of(v) <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsigned_of(v));
      return std::unexpected(
          Failure{"invalid value: integer `" + std::to_string(unsigned_of(v)) + "`, expected i64", end_of(v)});
    }
    return type_error(v, "i64");
  }

  std::expected<std::int64_t, Failure> timestamp(const V& v) const {
    if (kind_of(v) != Kind::string) return type_error(v, "a string");
    auto t = read_timestamp(text_of(v));
    if (!t) return std::unexpected(Failure{t.error(), end_of(v)});
    return *t;
  }

  // Accepts a kind in two forms: the plain name, as in "agent", or an object with that name as its
  // only key and null as its value, as in {"agent": null}.
  std::expected<AuthKind, Failure> auth(const V& v) const {
    static const std::string expected = "one of `password`, `keyboardInteractive`, `privateKey`, `agent`";
    if (kind_of(v) == Kind::string) {
      auto kind = auth_kind_from_text(text_of(v));
      if (!kind)
        return std::unexpected(Failure{"unknown variant `" + text_of(v) + "`, expected " + expected, end_of(v)});
      return *kind;
    }
    if (kind_of(v) == Kind::object) {
      auto members = members_of(v);
      // Checked before begin() is dereferenced, which an empty object would not allow. Files count
      // repeated keys separately, so a name given twice is refused here as well.
      if (members.size() != 1) return std::unexpected(Failure{"invalid type: map, expected enum AuthKind", end_of(v)});
      const auto& [name, value, key_end] = *members.begin();
      auto kind = auth_kind_from_text(name);
      if (!kind) return std::unexpected(Failure{"unknown variant `" + name + "`, expected " + expected, end_of(v)});
      if (kind_of(value) != Kind::null) return type_error(value, "unit variant");
      return *kind;
    }
    return type_error(v, "enum AuthKind");
  }

  // Accepts an array of key and time, in that order, or an object with `key` and `at`. Both parts
  // are required, unlike the fields of an archive or a connection.
  std::expected<Tombstone, Failure> tombstone(const V& v) const {
    Tombstone t;
    if (kind_of(v) == Kind::array) {
      const auto& items = items_of(v);
      if (items.size() < 2)
        return std::unexpected(Failure{"invalid length " + std::to_string(items.size()) +
                                           ", expected struct Tombstone with 2 elements",
                                       end_of(v)});
      if (items.size() > 2) {
        if (m_file) return std::unexpected(Failure{"trailing characters", end_of(items[2])});
        return std::unexpected(
            Failure{"invalid length " + std::to_string(items.size()) + ", expected fewer elements in array", end_of(v)});
      }
      if (kind_of(items[0]) != Kind::string) return type_error(items[0], "a string");
      t.key = text_of(items[0]);
      auto at = timestamp(items[1]);
      if (!at) return std::unexpected(at.error());
      t.at = *at;
      return t;
    }
    if (kind_of(v) != Kind::object) return type_error(v, "struct Tombstone");
    bool has_key = false, has_at = false;
    for (const auto& [key, value, key_end] : members_of(v)) {
      if (key == "key") {
        if (has_key) return std::unexpected(Failure{"duplicate field `key`", key_end});
        if (kind_of(value) != Kind::string) return type_error(value, "a string");
        t.key = text_of(value);
        has_key = true;
      } else if (key == "at") {
        if (has_at) return std::unexpected(Failure{"duplicate field `at`", key_end});
        auto at = timestamp(value);
        if (!at) return std::unexpected(at.error());
        t.at = *at;
        has_at = true;
      }
    }
    // The flags record presence, not content, so an empty string is accepted as a key.
    if (!has_key) return std::unexpected(Failure{"missing field `key`", end_of(v)});
    if (!has_at) return std::unexpected(Failure{"missing field `at`", end_of(v)});
    return t;
  }

  bool m_file;
};

// ---- archive arguments of the usual shape, straight from their text

// An integer field as the record rules take it (i64); none for anything they would refuse.
std::optional<std::int64_t> fast_i64(JsonCursor& c) {
  JsonCursor::Number n;
  if (!c.number(n)) return std::nullopt;
  if (n.kind == JsonCursor::Number::Kind::integer) return n.integer;
  if (n.kind == JsonCursor::Number::Kind::unsigned_integer && n.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(n.unsigned_integer);
  return std::nullopt;
}

std::optional<std::int64_t> fast_timestamp(JsonCursor& c) {
  std::string text;
  if (!c.string(&text)) return std::nullopt;
  auto t = read_timestamp(text);
  if (!t) return std::nullopt;
  return *t;
}

// One connection; none for anything that is not plainly right (a repeated field, a wrong type, an odd form).
std::optional<Connection> fast_connection(JsonCursor& c, const Connection& blank) {
  // Starts from a copy of `blank`, whose id is the same for each connection, so it must be
  // replaced before returning.
  Connection conn = blank;
  unsigned seen = 0;
  std::string key;
  bool read = c.list('{', [&] {
    key.clear();
    if (!c.string(&key) || !c.take(':')) return false;
    auto [text_field, bit] = known_field(key, conn);
    if (bit == 0) {
      // An unknown value is kept as in connection(). It lies inside three containers, the archive,
      // the list and the connection, which is also the depth the tokenizer would give it; at the
      // top level of the archive the number is 1.
      nlohmann::json v;
      if (!c.value(v, 3)) return false;
      conn.extra[key] = std::move(v);
      return true;
    }
    if (seen & bit) return false;
    seen |= bit;
    if (text_field) return c.string(text_field);
    if (bit == 1u << 6) {
      std::string id;
      if (!c.string(&id)) return false;
      auto parsed = Uuid::parse(trim(id));
      if (!parsed) return false;
      conn.id = *parsed;
    } else if (bit == 1u << 7) {
      auto port = fast_i64(c);
      if (!port) return false;
      conn.port = *port;
    } else if (bit == 1u << 8) {
      // Only the plain name is taken here. The object form makes this reading fail and is left to
      // the record rules.
      std::string name;
      if (!c.string(&name)) return false;
      auto kind = auth_kind_from_text(name);
      if (!kind) return false;
      conn.auth = *kind;
    } else if (bit == 1u << 9) {
      nlohmann::json v;
      if (!c.value(v, 3) || !v.is_boolean()) return false;
      conn.requireBiometrics = v.get<bool>();
    } else if (!c.null()) {
      // Only `modified` reaches this branch, and only when it is not null; a null leaves the field
      // as in `blank`.
      auto t = fast_timestamp(c);
      if (!t) return false;
      conn.modified = *t;
    }
    return true;
  });
  if (!read) return std::nullopt;
  // A connection without "id" gets a fresh random id, as the record rules give it.
  if (!(seen & (1u << 6))) conn.id = Uuid::random();
  return conn;
}

// The connections, each read on its own (through `spread` when given): a large archive is mostly its hosts.
bool fast_connections(JsonCursor& c, const Connection& blank, const Spread& spread, std::vector<Connection>& out) {
  auto elements = c.elements();
  if (!elements) return false;
  // One slot per element, made in advance: calls that run at the same time write to different
  // slots, and the connections keep their order whatever finishes first.
  std::vector<std::optional<Connection>> read(elements->size());
  std::atomic<bool> refused{false};
  auto read_one = [&](std::size_t i) {
    // Once one element is refused the whole result is thrown away, so the others stop early. A
    // late view of the flag only costs some wasted work, hence the relaxed order.
    if (refused.load(std::memory_order_relaxed)) return;
    JsonCursor element((*elements)[i]);
    read[i] = fast_connection(element, blank);
    if (!read[i] || !element.at_end()) refused.store(true, std::memory_order_relaxed);
  };
  spread_or_loop(spread, read.size(), read_one);
  // Relies on spread_or_loop returning only after the last call has finished. Past this line each
  // slot is filled, since an empty one would have set the flag, and so may be dereferenced.
  if (refused.load()) return false;
  out.reserve(out.size() + read.size());
  for (auto& conn : read) out.push_back(std::move(*conn));
  return true;
}

// A shortcut for arguments that hold no surprises. An empty result is not an error but a request
// to read the text again by the library and the record rules, which also produce the message. So
// this path may refuse anything, but whatever it accepts must give the same archive as the long
// way, and a rule changed in Reader must be changed here too.
std::optional<Archive> fast_archive(std::string_view text, const Spread& spread) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  JsonCursor c(text);
  Archive a;
  unsigned seen = 0;
  std::string key;
  // Made once: a connection's own default id would cost a call to the system's random source each.
  const Connection blank;
  bool read = c.list('{', [&] {
    key.clear();
    if (!c.string(&key) || !c.take(':')) return false;
    unsigned bit = key == "version" ? 1u : key == "archiveID" ? 2u : key == "connections" ? 4u : key == "folders" ? 8u
                   : key == "folderDates" ? 16u : key == "deleted" ? 32u : 0u;
    if (bit != 0 && (seen & bit)) return false;
    seen |= bit;
    switch (bit) {
      case 1u: {
        auto v = fast_i64(c);
        if (!v) return false;
        a.version = *v;
        return true;
      }
      case 2u: {
        if (c.null()) return true;
        std::string id;
        if (!c.string(&id)) return false;
        a.archiveID = std::move(id);
        return true;
      }
      case 4u:
        return fast_connections(c, blank, spread, a.connections);
      case 8u:
        return c.list('[', [&] {
          std::string folder;
          if (!c.string(&folder)) return false;
          a.folders.push_back(std::move(folder));
          return true;
        });
      case 16u:
        return c.list('{', [&] {
          std::string path;
          if (!c.string(&path) || !c.take(':')) return false;
          auto t = fast_timestamp(c);
          if (!t) return false;
          a.folderDates[path] = *t;  // a repeated path: the later, as the library keeps it
          return true;
        });
      case 32u:
        // A single tombstone therefore sends the whole text, connections included, through the
        // long way.
        return c.take('[') && c.take(']');  // tombstones are left to the record rules
      default: {
        nlohmann::json v;
        if (!c.value(v, 1)) return false;
        a.extra[key] = std::move(v);
        return true;
      }
    }
  });
  // Text after the closing brace also counts as a refusal. A partly filled archive is dropped with
  // it.
  if (!read || !c.at_end()) return std::nullopt;
  return a;
}

std::string with_position(const Failure& f) {
  return f.message + " at line " + std::to_string(f.pos.line) + " column " + std::to_string(f.pos.column);
}

}  // namespace

// Reads a file in two passes: the whole text becomes a tree first, then the record rules go over
// it, so a syntax error near the end is reported before a wrong field near the start. A leading
// byte order mark is cut off beforehand and does not count in the columns.
std::expected<Archive, std::string> parse_archive(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto tree = Tokenizer(bytes).document();
  if (!tree) return std::unexpected(with_position(tree.error()));
  auto a = Reader<Node>(true).archive(*tree);
  if (!a) return std::unexpected(with_position(a.error()));
  return std::move(*a);
}

std::expected<Archive, std::string> archive_from_json(const nlohmann::json& value) {
  // Comes before the record rules, which copy unknown members by recursion.
  if (too_deep(value)) return std::unexpected(std::string("recursion limit exceeded"));
  auto a = Reader<nlohmann::json>(false).archive(value);
  if (!a) return std::unexpected(a.error().message);
  return std::move(*a);
}

// Tries the shortcut, then parses with exceptions turned off, so bad text gives a discarded value
// instead of a throw. A repeated known key makes the shortcut refuse, but the library keeps the
// later one: {"version":1,"version":2} gives version 2 here, while parse_archive refuses it as a
// duplicate field.
std::expected<Archive, std::string> archive_from_text(std::string_view text, const Spread& spread) {
  if (auto a = fast_archive(text, spread)) return std::move(*a);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("the argument is not JSON"));
  return archive_from_json(value);
}

// Applies the same record rules to a single connection outside an archive; a repeated key cannot
// show up, as the value is already a map.
std::expected<Connection, std::string> connection_from_json(const nlohmann::json& value) {
  if (too_deep(value)) return std::unexpected(std::string("recursion limit exceeded"));
  auto c = Reader<nlohmann::json>(false).connection(value);
  if (!c) return std::unexpected(c.error().message);
  return std::move(*c);
}

}  // namespace archive
