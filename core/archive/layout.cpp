/*
 * Turns a nlohmann JSON tree into indented text by appending to one string. A recursive writer
 * goes depth first through objects and arrays, and sends keys and text values through the same
 * escaping routine. The two append functions add to what the caller's string already holds; the
 * third starts from an empty one. Nothing is kept between calls.
 */
#include "core/archive/layout.hpp"

#include <vector>

namespace archive {

namespace {

void write_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // The sign is dropped first: where char is signed, the bytes of a character such as é would be
    // negative and pass the test for control characters below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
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

void write_value(std::string& out, const nlohmann::json& v, std::size_t indent) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{\n\n";
        out.append(indent, ' ');
        out += '}';
        return;
      }
      out += "{\n";
      // nlohmann::json keeps object entries in a std::map<std::string>: byte order of the keys.
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        // Each value indents only the lines after its first; the start of the line is the
        // caller's, so a nested bracket follows its key directly.
        out.append(indent + 2, ' ');
        write_string(out, it.key());
        out += " : ";
        write_value(out, it.value(), indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[\n\n";
        out.append(indent, ' ');
        out += ']';
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write_value(out, item, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

void append_pretty(std::string& out, const nlohmann::json& value, std::size_t indent) {
  write_value(out, value, indent);
}

std::string sorted_pretty_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

}  // namespace archive
