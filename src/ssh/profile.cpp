/*
 * Turns the loose JSON kept beside a host record into a typed HostProfile, and holds the ICU text
 * helpers. read_host_profile looks up each key by itself, so a malformed one does not spoil the
 * others. The record readers describe their fields in a FieldSpec list and leave the parsing to
 * read_record, which checks each value's JSON type before converting it.
 */
#include "src/ssh/profile.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace ssh {

namespace {

// The root locale keeps the result independent of the machine's settings: "i" becomes "I" even
// under a Turkish locale. The length may change, as in "ß" to "SS".
std::string icu_map(const std::string& text, bool upper) {
  auto u = icu::UnicodeString::fromUTF8(text);
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool read_text(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A port: a JSON integer in 0..65535 (a float such as 22.0 is not one).
bool read_port(const nlohmann::json& v, std::uint16_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  // The JSON parser stores non-negative integers as unsigned, so parsed values that get here are
  // negative and refused; a signed integer set from C++ code can still pass.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  return false;
}

enum class FieldType { text, port };
// target must point to a std::string for text and to a std::uint16_t for port, because read_record
// casts it by type alone.
struct FieldSpec {
  const char* name;
  FieldType type;
  void* target;
};

// Reads a record from an object (by key) or an array (by position, trailing values defaulted).
bool read_record(const nlohmann::json& v, const std::vector<FieldSpec>& fields, size_t required,
                 std::vector<bool>* present = nullptr) {
  auto read_field = [](const FieldSpec& f, const nlohmann::json& value) {
    return f.type == FieldType::text ? read_text(value, *static_cast<std::string*>(f.target))
                                     : read_port(value, *static_cast<std::uint16_t*>(f.target));
  };
  std::vector<bool> seen(fields.size(), false);
  if (v.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(fields[i].name);
      if (it == v.end()) continue;
      if (!read_field(fields[i], *it)) return false;
      seen[i] = true;
    }
  } else if (v.is_array()) {
    if (v.size() > fields.size()) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!read_field(fields[i], v[i])) return false;
      seen[i] = true;
    }
  } else {
    return false;
  }
  // required counts leading fields, so 3 means fields 0, 1 and 2 must be there. On failure some
  // targets may already be written; the callers below then drop the whole record.
  for (size_t i = 0; i < required; ++i)
    if (!seen[i]) return false;
  if (present) *present = seen;
  return true;
}

// With nothing required, {} gives an entry with an empty name, which read_host_profile drops later
// without treating the list as bad.
std::optional<EnvVar> read_env(const nlohmann::json& v) {
  EnvVar e;
  if (!read_record(v, {{"name", FieldType::text, &e.name}, {"value", FieldType::text, &e.value}}, 0)) return std::nullopt;
  return e;
}

std::optional<Proxy> read_proxy(const nlohmann::json& v) {
  Proxy p;
  if (!read_record(v, {{"kind", FieldType::text, &p.kind}, {"host", FieldType::text, &p.host},
                       {"port", FieldType::port, &p.port}}, 0))
    return std::nullopt;
  return p;
}

std::optional<Forward> read_forward(const nlohmann::json& v) {
  Forward f;
  std::vector<FieldSpec> fields{{"id", FieldType::text, &f.id},
                                {"name", FieldType::text, &f.name},
                                {"kind", FieldType::text, &f.kind},
                                {"localPort", FieldType::port, &f.localPort},
                                {"remoteHost", FieldType::text, &f.remoteHost},
                                {"remotePort", FieldType::port, &f.remotePort}};
  std::vector<bool> seen;
  if (v.is_object()) {
    // Index 2 is kind, the one key an object must have: {"kind":"local"} yields local port 8080 to
    // localhost:80. An array is positional, so reaching kind takes id and name as well.
    if (!read_record(v, fields, 0, &seen) || !seen[2]) return std::nullopt;
  } else {
    if (!read_record(v, fields, 3)) return std::nullopt;
  }
  return f;
}

}  // namespace

std::string to_upper(const std::string& text) { return icu_map(text, true); }
std::string to_lower(const std::string& text) { return icu_map(text, false); }

std::string lossy_utf8(std::string_view bytes) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trim_space(const std::string& text) {
  auto u = icu::UnicodeString::fromUTF8(text);
  // Offsets count UTF-16 units, but the steps go by whole code points, so a surrogate pair is not
  // split. For all-blank text start reaches end and the result is empty.
  int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

HostProfile read_host_profile(const nlohmann::json& extra) {
  HostProfile profile;
  if (!extra.is_object()) return profile;
  if (auto it = extra.find("environment"); it != extra.end() && it->is_array()) {
    // Collected aside first, so a bad entry late in the list leaves no half-read environment
    // behind.
    std::vector<EnvVar> list;
    bool bad = false;
    for (const auto& element : *it) {
      auto e = read_env(element);
      if (!e) {
        bad = true;
        break;
      }
      list.push_back(std::move(*e));
    }
    if (!bad) {
      for (auto& e : list)
        if (!e.name.empty()) profile.environment.push_back(std::move(e));
    }
  }
  if (auto it = extra.find("utf8"); it != extra.end() && it->is_boolean() && it->get<bool>()) {
    bool has_lang = false;
    // Runs after the environment is read, so a LANG set there wins; the name is matched
    // case-sensitively.
    for (const auto& e : profile.environment) has_lang = has_lang || e.name == "LANG";
    if (!has_lang) profile.environment.push_back({"LANG", "en_US.UTF-8"});
  }
  if (auto it = extra.find("forwards"); it != extra.end() && it->is_array()) {
    for (const auto& element : *it) {
      auto f = read_forward(element);
      if (f && (f->kind == "local" || f->kind == "dynamic")) profile.forwards.push_back(std::move(*f));
    }
  }
  if (auto it = extra.find("keyID"); it != extra.end() && it->is_string()) profile.keyID = to_upper(it->get<std::string>());
  if (auto it = extra.find("jumpHostID"); it != extra.end() && it->is_string())
    profile.jumpHostID = to_upper(it->get<std::string>());
  // A proxy that cannot be read ends up like a missing one: no value.
  if (auto it = extra.find("proxy"); it != extra.end()) profile.proxy = read_proxy(*it);
  return profile;
}

}  // namespace ssh
