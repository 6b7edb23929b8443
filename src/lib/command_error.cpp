#include "src/lib/command_error.hpp"

#include "core/archive/json_text.hpp"

namespace lib {
namespace {

template <class J>
J optional_text(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (lead byte 0x80 or above), or 0 when it is not one:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

JsonText string_text(std::string_view text) {
  // Written here byte by byte, as nlohmann writes it, because whole archives pass through this (an event's
  // payload inside its script); text that is not valid UTF-8 goes to nlohmann for its replacement rules.
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(text.substr(i));
      if (n == 0) return to_text(nlohmann::json(text));
      i += n;
      continue;
    }
    out.append(text.data() + run, i - run);
    archive::append_json_escape(out, c);
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  return {std::move(out)};
}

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
