/*
 * Writes archives and their connections as JSON, and converts ids and auth kinds to and from text.
 * One form builds sorted nlohmann::json values and hands them to sorted_pretty_json. The compact
 * form keeps the declared order and comes either as an ordered_json tree or as text appended
 * straight to a string, so a new field has to go into both writers. Keys held in `extra` go out
 * beside the known fields. Large archives can have their connections written in parallel pieces
 * that are then joined in order.
 */
#include "core/archive/records.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include "core/archive/layout.hpp"
#include "core/archive/timestamp.hpp"

namespace archive {

Uuid Uuid::random() {
  Uuid id;
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `done` until all 16 bytes are filled.
  while (done < id.bytes.size()) {
    ssize_t n = ::getrandom(id.bytes.data() + done, id.bytes.size() - done, 0);
    // Zero counts as failure too, otherwise the loop could spin forever. The process stops here
    // rather than hand out an id with unfilled bytes, which could collide with another.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::fputs("fonte casuale del sistema non disponibile\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xAB in
  // byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit; callers test the sign before using
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only A to Z by hand, so the result does not depend on the process locale.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Uuid> parse_hex(std::string_view s, bool hyphens) {
  Uuid id;
  // Counts hex digits, not characters, so hyphens do not shift the byte being filled.
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These are the hyphen places of the 8-4-4-4-12 layout, counted from the start of the text;
    // callers cut off a brace or prefix first.
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    // The bound on k keeps k / 2 inside the 16 bytes.
    if (v < 0 || k >= 32) return std::nullopt;
    // Even digits fill the high half and odd ones the low half: "4F" gives 0x40, then 0x4F. Or-ing
    // works because the bytes start at zero.
    id.bytes[k / 2] = static_cast<std::uint8_t>(id.bytes[k / 2] | (k % 2 == 0 ? v << 4 : v));
    ++k;
  }
  if (k != 32) return std::nullopt;
  return id;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view s) {
  // The length alone picks the form: 36 plus two braces is 38, and the nine characters of the
  // prefix plus 36 make 45. Nothing is trimmed here, so one stray space makes the text fail.
  switch (s.size()) {
    case 32: return parse_hex(s, false);
    case 36: return parse_hex(s, true);
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      return parse_hex(s.substr(1, 36), true);
    case 45:
      if (!iequals_ascii(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_hex(s.substr(9), true);
    default: return std::nullopt;
  }
}

std::string Uuid::text() const {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

std::string_view auth_kind_text(AuthKind kind) {
  switch (kind) {
    case AuthKind::keyboardInteractive: return "keyboardInteractive";
    case AuthKind::privateKey: return "privateKey";
    case AuthKind::agent: return "agent";
    // Leaves the switch instead of returning, so a value outside the enum also ends up as
    // "password" and the function always returns a text.
    case AuthKind::password: break;
  }
  return "password";
}

// The match is exact, including case. Unknown text gives an empty result instead of a default,
// which leaves the choice to the caller.
std::optional<AuthKind> auth_kind_from_text(std::string_view text) {
  if (text == "password") return AuthKind::password;
  if (text == "keyboardInteractive") return AuthKind::keyboardInteractive;
  if (text == "privateKey") return AuthKind::privateKey;
  if (text == "agent") return AuthKind::agent;
  return std::nullopt;
}

namespace {

// The record's own fields, in declared order (the order matters only for ordered_json).
template <class J>
void put_connection_fields(J& o, const Connection& c) {
  o["id"] = c.id.text();
  o["name"] = c.name;
  o["host"] = c.host;
  o["port"] = c.port;
  o["username"] = c.username;
  o["auth"] = std::string(auth_kind_text(c.auth));
  o["keyPath"] = c.keyPath;
  o["folder"] = c.folder;
  o["notes"] = c.notes;
  o["requireBiometrics"] = c.requireBiometrics;
  // A missing time leaves the key out altogether; it is not written as null.
  if (c.modified) o["modified"] = write_timestamp(*c.modified);
}

}  // namespace

nlohmann::json connection_json(const Connection& c) {
  // Starting from the unknown keys lets the known fields overwrite any of the same name. An
  // `extra` that is not an object is replaced by an empty one, because setting a named key on an
  // array or a number would throw.
  nlohmann::json o = c.extra.is_object() ? c.extra : nlohmann::json::object();
  // A "modified" kept among the unknown keys must not stand in for a missing time.
  if (!c.modified) o.erase("modified");
  put_connection_fields(o, c);
  return o;
}

nlohmann::json archive_json(const Archive& a) {
  nlohmann::json o = a.extra.is_object() ? a.extra : nlohmann::json::object();
  o["version"] = a.version;
  if (a.archiveID) o["archiveID"] = *a.archiveID;
  else o.erase("archiveID");
  auto& connections = o["connections"] = nlohmann::json::array();
  for (const auto& c : a.connections) connections.push_back(connection_json(c));
  o["folders"] = a.folders;
  auto& dates = o["folderDates"] = nlohmann::json::object();
  for (const auto& [path, at] : a.folderDates) dates[path] = write_timestamp(at);
  auto& deleted = o["deleted"] = nlohmann::json::array();
  // Each inner pair begins with a string, so the library reads the nested braces as one object
  // with two entries, not as an array of arrays.
  for (const auto& t : a.deleted) deleted.push_back({{"key", t.key}, {"at", write_timestamp(t.at)}});
  return o;
}

std::string to_value(const Archive& archive) { return sorted_pretty_json(archive_json(archive)); }

namespace {

// Extra keys never shadow the known ones: the readers only put unknown keys there.
void append_extra(nlohmann::ordered_json& o, const nlohmann::json& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!o.contains(it.key())) o[it.key()] = nlohmann::ordered_json(it.value());
}

}  // namespace

nlohmann::ordered_json connection_compact(const Connection& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  put_connection_fields(o, c);
  // ordered_json keeps insertion order, so the extra keys must be added after the known fields to
  // come out behind them.
  append_extra(o, c.extra);
  return o;
}

nlohmann::ordered_json archive_compact(const Archive& a) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["version"] = a.version;
  if (a.archiveID) o["archiveID"] = *a.archiveID;
  // ordered_json stores its entries in a vector, so adding a key can move the earlier ones. This
  // reference, like `dates` and `deleted` below, must not be used once the next key has been added
  // to `o`.
  auto& connections = o["connections"] = nlohmann::ordered_json::array();
  for (const auto& c : a.connections) connections.push_back(connection_compact(c));
  o["folders"] = a.folders;
  auto& dates = o["folderDates"] = nlohmann::ordered_json::object();
  for (const auto& [path, at] : a.folderDates) dates[path] = write_timestamp(at);
  auto& deleted = o["deleted"] = nlohmann::ordered_json::array();
  for (const auto& t : a.deleted) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["key"] = t.key;
    d["at"] = write_timestamp(t.at);
    deleted.push_back(std::move(d));
  }
  append_extra(o, a.extra);
  return o;
}

namespace {

// Ordinary JSON string escaping, as nlohmann's compact writer does it.
void append_plain_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // The whole text is scanned before anything is appended, so handing over to the library never
  // leaves a half-written string in `out`.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      // Anything not ASCII goes through the library writer, which also mends text that is not UTF-8.
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// `first` belongs to one JSON object and is shared by all calls that write its entries; it puts a
// comma before every entry but the first.
void append_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  append_plain_string(out, key);
  out += ':';
}

// Text counterpart of append_extra. There is no tree to ask which keys were already written, so
// the caller passes their names in `known`; a name left out there could appear twice in the
// object.
void append_extra_entries(std::string& out, const nlohmann::json& extra, bool& first,
                          std::initializer_list<std::string_view> known) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    bool shadowed = false;
    for (auto k : known) shadowed = shadowed || it.key() == k;
    if (shadowed) continue;
    append_key(out, it.key(), first);
    out += it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void append_compact_connection(std::string& out, const Connection& c) {
  bool f = true;
  out += '{';
  append_key(out, "id", f);
  // The id, the auth kind and the time go between quotes unescaped, as their texts hold no quote,
  // backslash or control character. The free text fields need append_plain_string.
  out += '"' + c.id.text() + '"';
  append_key(out, "name", f);
  append_plain_string(out, c.name);
  append_key(out, "host", f);
  append_plain_string(out, c.host);
  append_key(out, "port", f);
  out += std::to_string(c.port);
  append_key(out, "username", f);
  append_plain_string(out, c.username);
  append_key(out, "auth", f);
  out += '"' + std::string(auth_kind_text(c.auth)) + '"';
  append_key(out, "keyPath", f);
  append_plain_string(out, c.keyPath);
  append_key(out, "folder", f);
  append_plain_string(out, c.folder);
  append_key(out, "notes", f);
  append_plain_string(out, c.notes);
  append_key(out, "requireBiometrics", f);
  out += c.requireBiometrics ? "true" : "false";
  if (c.modified) {
    append_key(out, "modified", f);
    out += '"' + write_timestamp(*c.modified) + '"';
  }
  // "modified" is listed even when it was not written above, so an unknown key of that name cannot
  // stand in for the missing time.
  append_extra_entries(out, c.extra, f,
                       {"id", "name", "host", "port", "username", "auth", "keyPath", "folder", "notes",
                        "requireBiometrics", "modified"});
  out += '}';
}

}  // namespace

void spread_or_loop(const Spread& spread, std::size_t count, const std::function<void(std::size_t)>& each) {
  if (spread) {
    spread(count, each);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) each(i);
}

void append_compact(std::string& out, const Archive& a, const Spread& spread) {
  bool first = true;
  out += '{';
  append_key(out, "version", first);
  out += std::to_string(a.version);
  if (a.archiveID) {
    append_key(out, "archiveID", first);
    append_plain_string(out, *a.archiveID);
  }
  append_key(out, "connections", first);
  out += '[';
  constexpr std::size_t piece = 256;
  const std::size_t count = a.connections.size();
  if (spread && count > piece) {
    // Rounds up so that the last, shorter piece is counted: 600 connections give (600 + 255) / 256
    // = 3 pieces, covering 0 to 255, 256 to 511 and 512 to 599.
    std::vector<std::string> pieces((count + piece - 1) / piece);
    // The calls may run at once on several threads. Each writes only to its own string and just
    // reads the archive, so no lock is needed. Capturing locals by reference relies on `spread`
    // returning after every call has finished.
    spread(pieces.size(), [&](std::size_t p) {
      std::string& text = pieces[p];
      for (std::size_t i = p * piece; i < std::min(count, (p + 1) * piece); ++i) {
        // `i` counts over the whole archive, so each piece after the first begins with its comma
        // and the pieces join without a separator.
        if (i) text += ',';
        append_compact_connection(text, a.connections[i]);
      }
    });
    std::size_t size = 0;
    for (const auto& text : pieces) size += text.size();
    // One reservation for all pieces, with some room for what follows, avoids repeated copying
    // while they are joined.
    out.reserve(out.size() + size + 4096);
    for (const auto& text : pieces) out += text;
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      append_compact_connection(out, a.connections[i]);
    }
  }
  out += ']';
  append_key(out, "folders", first);
  out += '[';
  for (std::size_t i = 0; i < a.folders.size(); ++i) {
    if (i) out += ',';
    append_plain_string(out, a.folders[i]);
  }
  out += ']';
  append_key(out, "folderDates", first);
  out += '{';
  // The nested object needs its own flag, since `first` is already false and would put a comma
  // before the first path.
  bool fd = true;
  for (const auto& [path, at] : a.folderDates) {
    append_key(out, path, fd);
    out += '"' + write_timestamp(at) + '"';
  }
  out += '}';
  append_key(out, "deleted", first);
  out += '[';
  for (std::size_t i = 0; i < a.deleted.size(); ++i) {
    if (i) out += ',';
    out += "{\"key\":";
    append_plain_string(out, a.deleted[i].key);
    out += ",\"at\":\"" + write_timestamp(a.deleted[i].at) + "\"}";
  }
  out += ']';
  // "archiveID" is listed even when the archive has none, so an unknown key of that name is
  // dropped here.
  append_extra_entries(out, a.extra, first,
                       {"version", "archiveID", "connections", "folders", "folderDates", "deleted"});
  out += '}';
}

}  // namespace archive
