#pragma once
// The text layout of host, archive, key and snippet files.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace archive {

// Renders a JSON value: every object's keys in byte order, two spaces of indent per level, " : " between key
// and value, "/" escaped as "\/", an empty container as its bracket, an empty line and its closing bracket,
// and no final line feed. Never fails (text that is not UTF-8 is written byte for byte).
std::string sorted_pretty_json(const nlohmann::json& value);
inline std::string pretty_json(const nlohmann::json& value) { return sorted_pretty_json(value); }

// Pieces of the same layout, for writers that assemble a document themselves: a string with the layout's
// escaping, and a value whose own lines are indented from `indent` spaces.
void append_json_string(std::string& out, std::string_view text);
void append_pretty(std::string& out, const nlohmann::json& value, std::size_t indent);

}  // namespace archive
