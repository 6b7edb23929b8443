// The strict reader of host and archive files and of archive arguments: one JSON tokenizer that keeps
// duplicate keys and positions, and one set of record rules applied to its tree.
#include <cmath>
#include <cstdlib>
#include <set>

#include "core/archive/read_file.hpp"
#include "core/archive/records.hpp"
#include "core/archive/text.hpp"
#include "core/archive/timestamp.hpp"

namespace archive {

namespace {

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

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
            advance();
            return fail(peek_was('}') ? "trailing comma" : "key must be a string");
          }
          auto key = string_token();
          if (!key) return std::unexpected(key.error());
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
    node.end = m_pos;
    return node;
  }

  bool peek_was(char c) const { return m_i > 0 && m_s[m_i - 1] == c; }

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

// ---- nlohmann values as tree nodes (command arguments: no positions, no repeated keys)

// An argument value as a tree, refused when nested deeper than the file reader allows: what is read here is
// written to host files, which must read back.
std::expected<Node, Failure> from_json(const nlohmann::json& v, std::size_t depth = 0) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean: n.kind = Node::Kind::boolean, n.boolean = v.get<bool>(); break;
    case nlohmann::json::value_t::number_integer: n.kind = Node::Kind::integer, n.integer = v.get<std::int64_t>(); break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::unsigned_integer, n.unsigned_integer = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float: n.kind = Node::Kind::floating, n.floating = v.get<double>(); break;
    case nlohmann::json::value_t::string: n.kind = Node::Kind::string, n.text = v.get<std::string>(); break;
    case nlohmann::json::value_t::array:
      if (depth + 1 > max_depth) return std::unexpected(Failure{"recursion limit exceeded", {}});
      n.kind = Node::Kind::array;
      for (const auto& item : v) {
        auto child = from_json(item, depth + 1);
        if (!child) return child;
        n.items.push_back(std::move(*child));
      }
      break;
    case nlohmann::json::value_t::object:
      if (depth + 1 > max_depth) return std::unexpected(Failure{"recursion limit exceeded", {}});
      n.kind = Node::Kind::object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto child = from_json(it.value(), depth + 1);
        if (!child) return child;
        n.members.push_back(Member{it.key(), std::move(*child)});
        n.key_ends.push_back({});
      }
      break;
    default: break;
  }
  return n;
}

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

std::string unexpected_text(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Node::Kind::integer: return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::unsigned_integer: return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case Node::Kind::floating: {
      std::string t = nlohmann::json(n.floating).dump();
      if (t.find_first_of(".eE") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Node::Kind::string: return "string " + nlohmann::json(n.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

class Reader {
 public:
  explicit Reader(bool from_file) : m_file(from_file) {}

  std::expected<Archive, Failure> archive(const Node& n) {
    if (n.kind != Node::Kind::object) return type_error(n, "struct Archive");
    Archive a;
    std::set<std::string_view> seen;
    for (std::size_t k = 0; k < n.members.size(); ++k) {
      const auto& [key, v] = n.members[k];
      bool known = key == "version" || key == "archiveID" || key == "connections" || key == "folders" ||
                   key == "folderDates" || key == "deleted";
      if (!known) {
        a.extra[key] = to_json(v);
        continue;
      }
      if (!seen.insert(key).second) return std::unexpected(Failure{"duplicate field `" + key + "`", n.key_ends[k]});
      if (key == "version") {
        auto x = i64(v);
        if (!x) return std::unexpected(x.error());
        a.version = *x;
      } else if (key == "archiveID") {
        if (v.kind == Node::Kind::null) continue;
        if (v.kind != Node::Kind::string) return type_error(v, "a string");
        a.archiveID = v.text;
      } else if (key == "connections") {
        if (v.kind != Node::Kind::array) return type_error(v, "a sequence");
        for (const auto& item : v.items) {
          auto c = connection(item);
          if (!c) return std::unexpected(c.error());
          a.connections.push_back(std::move(*c));
        }
      } else if (key == "folders") {
        if (v.kind != Node::Kind::array) return type_error(v, "a sequence");
        for (const auto& item : v.items) {
          if (item.kind != Node::Kind::string) return type_error(item, "a string");
          a.folders.push_back(item.text);
        }
      } else if (key == "folderDates") {
        if (v.kind != Node::Kind::object) return type_error(v, "a map");
        for (const auto& [path, at] : v.members) {
          auto t = timestamp(at);
          if (!t) return std::unexpected(t.error());
          a.folderDates[path] = *t;
        }
      } else {
        if (v.kind != Node::Kind::array) return type_error(v, "a sequence");
        for (const auto& item : v.items) {
          auto t = tombstone(item);
          if (!t) return std::unexpected(t.error());
          a.deleted.push_back(std::move(*t));
        }
      }
    }
    return a;
  }

  std::expected<Connection, Failure> connection(const Node& n) {
    if (n.kind != Node::Kind::object) return type_error(n, "struct Connection");
    Connection c;
    bool has_id = false;
    std::set<std::string_view> seen;
    for (std::size_t k = 0; k < n.members.size(); ++k) {
      const auto& [key, v] = n.members[k];
      std::string* text_field = key == "name" ? &c.name
                                : key == "host" ? &c.host
                                : key == "username" ? &c.username
                                : key == "keyPath" ? &c.keyPath
                                : key == "folder" ? &c.folder
                                : key == "notes" ? &c.notes
                                : nullptr;
      bool known = text_field || key == "id" || key == "port" || key == "auth" || key == "requireBiometrics" ||
                   key == "modified";
      if (!known) {
        c.extra[key] = to_json(v);
        continue;
      }
      if (!seen.insert(key).second) return std::unexpected(Failure{"duplicate field `" + key + "`", n.key_ends[k]});
      if (text_field) {
        if (v.kind != Node::Kind::string) return type_error(v, "a string");
        *text_field = v.text;
      } else if (key == "id") {
        if (v.kind != Node::Kind::string) return type_error(v, "a UUID string");
        auto id = Uuid::parse(trim(v.text));
        if (!id) return std::unexpected(Failure{"id non valido: " + v.text, v.end});
        c.id = *id;
        has_id = true;
      } else if (key == "port") {
        auto x = i64(v);
        if (!x) return std::unexpected(x.error());
        c.port = *x;
      } else if (key == "auth") {
        auto kind = auth(v);
        if (!kind) return std::unexpected(kind.error());
        c.auth = *kind;
      } else if (key == "requireBiometrics") {
        if (v.kind != Node::Kind::boolean) return type_error(v, "a boolean");
        c.requireBiometrics = v.boolean;
      } else {
        if (v.kind == Node::Kind::null) continue;
        auto t = timestamp(v);
        if (!t) return std::unexpected(t.error());
        c.modified = *t;
      }
    }
    (void)has_id;  // a connection without "id" keeps the fresh random id it was made with
    return c;
  }

 private:
  std::unexpected<Failure> type_error(const Node& v, std::string_view expected) const {
    return std::unexpected(Failure{"invalid type: " + unexpected_text(v) + ", expected " + std::string(expected), v.end});
  }

  std::expected<std::int64_t, Failure> i64(const Node& v) const {
    if (v.kind == Node::Kind::integer) return v.integer;
    if (v.kind == Node::Kind::unsigned_integer) {
      if (v.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.unsigned_integer);
      return std::unexpected(
          Failure{"invalid value: integer `" + std::to_string(v.unsigned_integer) + "`, expected i64", v.end});
    }
    return type_error(v, "i64");
  }

  std::expected<std::int64_t, Failure> timestamp(const Node& v) const {
    if (v.kind != Node::Kind::string) return type_error(v, "a string");
    auto t = read_timestamp(v.text);
    if (!t) return std::unexpected(Failure{t.error(), v.end});
    return *t;
  }

  std::expected<AuthKind, Failure> auth(const Node& v) const {
    static const std::string expected = "one of `password`, `keyboardInteractive`, `privateKey`, `agent`";
    if (v.kind == Node::Kind::string) {
      auto kind = auth_kind_from_text(v.text);
      if (!kind) return std::unexpected(Failure{"unknown variant `" + v.text + "`, expected " + expected, v.end});
      return *kind;
    }
    if (v.kind == Node::Kind::object) {
      if (v.members.size() != 1) return std::unexpected(Failure{"invalid type: map, expected enum AuthKind", v.end});
      const auto& [name, value] = v.members.front();
      auto kind = auth_kind_from_text(name);
      if (!kind) return std::unexpected(Failure{"unknown variant `" + name + "`, expected " + expected, v.end});
      if (value.kind != Node::Kind::null) return type_error(value, "unit variant");
      return *kind;
    }
    return type_error(v, "enum AuthKind");
  }

  std::expected<Tombstone, Failure> tombstone(const Node& v) const {
    Tombstone t;
    if (v.kind == Node::Kind::array) {
      if (v.items.size() < 2)
        return std::unexpected(Failure{"invalid length " + std::to_string(v.items.size()) +
                                           ", expected struct Tombstone with 2 elements",
                                       v.end});
      if (v.items.size() > 2) {
        if (m_file) return std::unexpected(Failure{"trailing characters", v.items[2].end});
        return std::unexpected(
            Failure{"invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array", v.end});
      }
      if (v.items[0].kind != Node::Kind::string) return type_error(v.items[0], "a string");
      t.key = v.items[0].text;
      auto at = timestamp(v.items[1]);
      if (!at) return std::unexpected(at.error());
      t.at = *at;
      return t;
    }
    if (v.kind != Node::Kind::object) return type_error(v, "struct Tombstone");
    bool has_key = false, has_at = false;
    for (std::size_t k = 0; k < v.members.size(); ++k) {
      const auto& [key, value] = v.members[k];
      if (key == "key") {
        if (has_key) return std::unexpected(Failure{"duplicate field `key`", v.key_ends[k]});
        if (value.kind != Node::Kind::string) return type_error(value, "a string");
        t.key = value.text;
        has_key = true;
      } else if (key == "at") {
        if (has_at) return std::unexpected(Failure{"duplicate field `at`", v.key_ends[k]});
        auto at = timestamp(value);
        if (!at) return std::unexpected(at.error());
        t.at = *at;
        has_at = true;
      }
    }
    if (!has_key) return std::unexpected(Failure{"missing field `key`", v.end});
    if (!has_at) return std::unexpected(Failure{"missing field `at`", v.end});
    return t;
  }

  bool m_file;
};

std::string with_position(const Failure& f) {
  return f.message + " at line " + std::to_string(f.pos.line) + " column " + std::to_string(f.pos.column);
}

}  // namespace

std::expected<Archive, std::string> parse_archive(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto tree = Tokenizer(bytes).document();
  if (!tree) return std::unexpected(with_position(tree.error()));
  auto a = Reader(true).archive(*tree);
  if (!a) return std::unexpected(with_position(a.error()));
  return std::move(*a);
}

std::expected<Archive, std::string> archive_from_json(const nlohmann::json& value) {
  auto tree = from_json(value);
  if (!tree) return std::unexpected(tree.error().message);
  auto a = Reader(false).archive(*tree);
  if (!a) return std::unexpected(a.error().message);
  return std::move(*a);
}

std::expected<Connection, std::string> connection_from_json(const nlohmann::json& value) {
  auto tree = from_json(value);
  if (!tree) return std::unexpected(tree.error().message);
  auto c = Reader(false).connection(*tree);
  if (!c) return std::unexpected(c.error().message);
  return std::move(*c);
}

}  // namespace archive
