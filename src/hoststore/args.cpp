/*
 * Turns command arguments into strings and host records, and archives back into compact JSON text.
 * The functions taking a Call throw its missing or invalid error under the argument's key, while
 * those taking plain JSON return the reader's error text to the caller.
 */
#include "src/hoststore/args.hpp"

namespace lib {

namespace {

const nlohmann::json& required(const Call& call, std::string_view key) {
  const auto* v = call.raw(key);
  if (!v) throw call.missing(key);
  return *v;
}

}  // namespace

std::string text_arg(const Call& call, std::string_view key) {
  const auto& v = required(call, key);
  if (!v.is_string()) {
    // The float test has to precede is_number, which is true for floats too: 1.5 ends as "invalid
    // type: floating point `1.5`, expected a string".
    std::string shown = v.is_null() ? "null" : v.is_boolean() ? "boolean `" + v.dump() + "`"
                        : v.is_number_float() ? "floating point `" + v.dump() + "`"
                        : v.is_number() ? "integer `" + v.dump() + "`" : v.is_array() ? "sequence" : "map";
    throw call.invalid(key, "invalid type: " + shown + ", expected a string");
  }
  return v.get<std::string>();
}

archive::Connection connection_arg(const Call& call) {
  auto c = archive::connection_from_json(required(call, "connection"));
  if (!c) throw call.invalid("connection", c.error());
  return std::move(*c);
}

archive::Archive deserialize_archive(const Call& call, std::string_view key, const archive::Spread& spread) {
  if (const std::string* text = call.text(key)) {
    auto a = archive::archive_from_text(*text, spread);
    if (!a) throw call.invalid(key, a.error());
    return std::move(*a);
  }
  // Reached when the argument is not held as text; an absent key ends in required's throw, and
  // spread has no effect here.
  auto a = archive::archive_from_json(required(call, key));
  if (!a) throw call.invalid(key, a.error());
  return std::move(*a);
}

std::expected<archive::Archive, std::string> deserialize_archive(const nlohmann::json& value) {
  return archive::archive_from_json(value);
}

std::expected<archive::Connection, std::string> deserialize_connection(const nlohmann::json& value) {
  return archive::connection_from_json(value);
}

JsonText serialize_archive(const archive::Archive& archive) { return to_text(archive::archive_compact(archive)); }

}  // namespace lib
