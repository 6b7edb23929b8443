#include "src/lib/command_error.hpp"

namespace lib {
namespace {

template <class J>
J optional_text(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

}  // namespace

JsonText string_text(std::string_view text) { return to_text(nlohmann::json(text)); }

nlohmann::json command_error_json(const CommandError& error) {
  nlohmann::json value = nlohmann::json::object();
  value["key"] = error.key;
  value["arg"] = optional_text<nlohmann::json>(error.arg);
  value["arg2"] = optional_text<nlohmann::json>(error.arg2);
  return value;
}

nlohmann::ordered_json command_error_value(const CommandError& error) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["key"] = error.key;
  value["arg"] = optional_text<nlohmann::ordered_json>(error.arg);
  value["arg2"] = optional_text<nlohmann::ordered_json>(error.arg2);
  return value;
}

void state_message_entry(nlohmann::json& state, const CommandError& error) {
  state["message"] = command_error_json(error);
}

}  // namespace lib
