#pragma once
// The error record that commands reject with and that failed tab and rule states carry.
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "src/lib/json.hpp"

namespace lib {

struct CommandError {
  const char* key;  // a catalogue key: constant text, never composed at run time
  std::optional<std::string> arg;
  std::optional<std::string> arg2;
};

// {"arg", "arg2", "key"} as a JSON value (entries sorted by name).
nlohmann::json command_error_json(const CommandError& error);

// The record in declaration order ("key", "arg", "arg2"), for results written by their own serialisers.
nlohmann::ordered_json command_error_value(const CommandError& error);

// The record as a value of the JSON type J: sorted entries for nlohmann::json, declaration order otherwise.
template <class J>
J command_error_as(const CommandError& error) {
  if constexpr (std::is_same_v<J, nlohmann::json>)
    return command_error_json(error);
  else
    return command_error_value(error);
}

// Adds "message" to the object of a failed state that is being built as a JSON value.
void state_message_entry(nlohmann::json& state, const CommandError& error);

}  // namespace lib
