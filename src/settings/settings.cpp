/*
 * Turns the terminal settings from JSON into a TermSettings and back, and holds the copy that the
 * rest of the program reads. On the first load the file's bytes go through parse_settings_file,
 * settings_from_json and read_field, then normalize_settings, and the result is cached under a
 * mutex. Reading is strict about types, while normalising quietly repairs values that have the
 * right type but are out of range. A new value from a command takes the same conversion and
 * normalising steps, and reaches the cache through store_settings once the file is written.
 */
#include "src/settings/settings.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/archive/read_file.hpp"
#include "src/lib/folders.hpp"

namespace settings {
namespace {

// The position of a name here is the index that read_field switches on and the position in the
// array form, so a new or moved key needs the same change in that switch. settings_value writes
// the fields in this order too.
constexpr std::array<std::string_view, 15> kKeys = {
    "autoreconnect", "copyOnSelect", "bell",     "altMeta",     "brightBold",  "term",          "cursor",   "cursorBlink",
    "fontFamily",    "fontSize",     "userMode", "defaultUser", "defaultPort", "showStatusBar", "shortcuts",
};

constexpr std::array<std::string_view, 6> kTerms = {"xterm-256color", "xterm-color", "xterm", "vt220", "vt100", "linux"};
constexpr std::array<std::string_view, 3> kCursors = {"block", "underline", "bar"};
constexpr std::array<std::string_view, 4> kUserModes = {"", "ask", "system", "predefined"};

template <size_t N>
bool one_of(const std::string& text, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (text == a) return true;
  return false;
}

// Builds texts such as "invalid type: string, expected a boolean"; the first part is the JSON
// library's own name for the type.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected);
}

using Result = std::expected<void, std::string>;

Result read_bool(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Result read_text(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Integers 0 to 4294967295 written without fraction or exponent (those parse as floating point).
Result read_u32(const nlohmann::json& v, std::uint32_t& out) {
  // The parser stores 14 as unsigned and -1 as signed, so a number from a file that gets past this
  // branch is negative or floating point.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::unexpected("invalid value: integer " + std::to_string(n) + ", expected u32");
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    // Values built in code may hold a non-negative number as signed.
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) {
      out = static_cast<std::uint32_t>(n);
      return {};
    }
    return std::unexpected("invalid value: integer " + v.dump() + ", expected u32");
  }
  return std::unexpected(invalid_type(v, "u32"));
}

// Fills a local map first, so `out` is untouched when one of the values is not a string.
Result read_map(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    map[key] = value.get<std::string>();
  }
  out = std::move(map);
  return {};
}

Result read_field(size_t index, const nlohmann::json& v, TermSettings& s) {
  switch (index) {
    case 0: return read_bool(v, s.autoreconnect);
    case 1: return read_bool(v, s.copy_on_select);
    case 2: return read_bool(v, s.bell);
    case 3: return read_bool(v, s.alt_meta);
    case 4: return read_bool(v, s.bright_bold);
    case 5: return read_text(v, s.term);
    case 6: return read_text(v, s.cursor);
    case 7: return read_bool(v, s.cursor_blink);
    case 8: return read_text(v, s.font_family);
    case 9: return read_u32(v, s.font_size);
    case 10: return read_text(v, s.user_mode);
    case 11: return read_text(v, s.default_user);
    case 12: return read_u32(v, s.default_port);
    case 13: return read_bool(v, s.show_status_bar);
    // Index 14, the shortcuts. Both callers keep the index below kKeys.size(), so nothing else
    // lands here.
    default: return read_map(v, s.shortcuts);
  }
}

// White space by the Unicode White_Space property, at both ends only.
std::string trim_unicode(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  int32_t end = length;
  // U8_NEXT moves i past the character it reads, so `start` remembers where that character began.
  // Malformed UTF-8 gives a negative c and counts as text, so it is kept. For two spaces, "ana"
  // and one space, begin becomes 2 and the backward loop sets end to 5. Text of white space alone
  // leaves begin at the length, the second loop does not run, and the result is empty.
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      begin = start;
      break;
    }
    begin = i;
  }
  for (int32_t i = length; i > begin;) {
    int32_t stop = i;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      end = stop;
      break;
    }
    end = i;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Lengths are in bytes. A key needs 1 to 32 ASCII letters or digits, so "ctrl-k" is dropped for
// its hyphen; a value may hold anything up to 40 bytes, including nothing.
bool shortcut_kept(const std::string& key, const std::string& value) {
  if (key.empty() || key.size() > 32 || value.size() > 40) return false;
  for (unsigned char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Guards g_cache, which is empty until the first load or store. Session tasks load settings from
// their own threads, so every access takes this lock.
std::mutex g_cache_mutex;
std::optional<TermSettings> g_cache;

// Any failure yields the defaults as a whole: one field of the wrong type, such as a font size
// written as a string, discards the other fields of the file as well.
TermSettings read_from_disk() {
  auto dir = lib::data_dir();
  if (!dir) return {};
  // Regular files only: a pipe under this name would hold the cache's lock, and with it every later command.
  auto bytes = archive::read_regular_file(*dir / "terminale.json");
  if (!bytes) return {};
  auto parsed = parse_settings_file(*bytes);
  return parsed ? *parsed : TermSettings{};
}

}  // namespace

// Never fails: a font size of 5 becomes 8 and 40 becomes 36, but a port of 70000 falls back to 22
// instead of the nearest limit. Names are compared exactly, so "XTERM" is replaced by the default
// terminal.
TermSettings normalize_settings(TermSettings v) {
  if (!one_of(v.term, kTerms)) v.term = "xterm-256color";
  if (!one_of(v.cursor, kCursors)) v.cursor = "block";
  if (v.font_size < 8) v.font_size = 8;
  if (v.font_size > 36) v.font_size = 36;
  if (!one_of(v.user_mode, kUserModes)) v.user_mode.clear();
  v.default_user = trim_unicode(v.default_user);
  if (v.default_port == 0 || v.default_port > 65535) v.default_port = 22;
  std::erase_if(v.shortcuts, [](const auto& entry) { return !shortcut_kept(entry.first, entry.second); });
  return v;
}

// Accepts an object or a positional array. Fields that are absent, or beyond the end of a shorter
// array, keep their defaults, and unknown object keys are ignored. The first field that cannot be
// read ends the conversion with its error.
std::expected<TermSettings, std::string> settings_from_json(const nlohmann::json& value) {
  TermSettings s;
  if (value.is_object()) {
    for (const auto& [key, field] : value.items()) {
      for (size_t i = 0; i < kKeys.size(); ++i) {
        if (key != kKeys[i]) continue;
        if (auto r = read_field(i, field, s); !r) return std::unexpected(r.error());
        break;
      }
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kKeys.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct TermSettings with 15 elements");
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(i, value[i], s); !r) return std::unexpected(r.error());
    return s;
  }
  return std::unexpected(invalid_type(value, "struct TermSettings"));
}

std::expected<TermSettings, std::string> parse_settings_file(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark"));
  if (!archive::json_depth_within(bytes)) return std::unexpected(std::string("recursion limit exceeded"));
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto track = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // The parsed object keeps one value per key, so a repeat can only be noticed while parsing.
    // Depth 1 means keys of the outermost object; those inside shortcuts are at depth 2 and are
    // not tracked.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !duplicate) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json value;
  try {
    // The last two arguments make syntax errors throw and comments count as errors.
    value = nlohmann::json::parse(bytes, track, true, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (duplicate) {
    for (auto key : kKeys)
      if (*duplicate == key) return std::unexpected("duplicate field `" + *duplicate + "`");
  }
  return settings_from_json(value);
}

nlohmann::ordered_json settings_value(const TermSettings& s) {
  nlohmann::ordered_json shortcuts = nlohmann::ordered_json::object();
  for (const auto& [key, value] : s.shortcuts) shortcuts[key] = value;  // std::map order: bytes ascending
  return nlohmann::ordered_json{
      {"autoreconnect", s.autoreconnect}, {"copyOnSelect", s.copy_on_select}, {"bell", s.bell},
      {"altMeta", s.alt_meta},           {"brightBold", s.bright_bold},       {"term", s.term},
      {"cursor", s.cursor},              {"cursorBlink", s.cursor_blink},     {"fontFamily", s.font_family},
      {"fontSize", s.font_size},         {"userMode", s.user_mode},           {"defaultUser", s.default_user},
      {"defaultPort", s.default_port},   {"showStatusBar", s.show_status_bar}, {"shortcuts", std::move(shortcuts)},
  };
}

// Invalid UTF-8 in a string is written as the replacement character; the writer's default handling
// would throw instead.
std::string settings_file_text(const TermSettings& s) {
  // The JSON writer's pretty form is exactly the file form: two-space indent, ": ", "{}" for an empty map,
  // short escapes and lower-case \u00xx for control characters, other characters as UTF-8.
  return settings_value(s).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The lock is held during the disk read, so callers that arrive together wait for one read and
// share its result. Each gets its own copy, and later changes to the file on disk are not noticed.
TermSettings load_settings() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cache) g_cache = normalize_settings(read_from_disk());
  return *g_cache;
}

// Stores the value as given, so the caller normalises it first, as the settings_set command does.
void store_settings(const TermSettings& value) {
  std::lock_guard lock(g_cache_mutex);
  g_cache = value;
}

}  // namespace settings
