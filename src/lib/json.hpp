#pragma once
// JSON values as commands and events carry them.
#include <string>

#include <nlohmann/json.hpp>

namespace lib {

// A JSON value already written out. Command results and rejections travel as text so that each writer keeps
// its own entry order: nlohmann::json sorts object entries (the "JSON value" form), nlohmann::ordered_json keeps
// the declared order (the "direct writer" form).
struct JsonText {
  std::string text;
};

// Writes a value compactly; text that is not valid UTF-8 is replaced rather than failing.
template <class J>
JsonText to_text(const J& value) {
  return {value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)};
}

inline JsonText null_text() { return {"null"}; }

// A JSON string literal for the given text.
JsonText string_text(std::string_view text);

}  // namespace lib
