#pragma once
// The terminal settings record ("terminale.json"): loaded once per run into a process-wide cache, always handed
// out normalised and as a private copy.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace settings {

struct TermSettings {
  bool autoreconnect = true;
  bool copy_on_select = true;
  bool bell = false;
  bool alt_meta = true;
  bool bright_bold = true;
  std::string term = "xterm-256color";
  std::string cursor = "block";
  bool cursor_blink = true;
  std::string font_family;
  std::uint32_t font_size = 13;
  std::string user_mode;     // "", "ask", "system" or "predefined"
  std::string default_user;  // trimmed of Unicode white space
  std::uint32_t default_port = 22;
  bool show_status_bar = false;
  std::map<std::string, std::string> shortcuts;  // action id -> key combination; ordered by key bytes

  bool operator==(const TermSettings&) const = default;
};

// The settings of this run, normalised. Never fails: a missing or unreadable file gives the defaults. The first
// call reads "terminale.json" from the data folder; later calls copy the cached record. Any thread; the first
// call blocks on the file.
TermSettings load_settings();

// Applies the allowed values, ranges and the shortcut filter. Normalising twice changes nothing.
TermSettings normalize_settings(TermSettings value);

// Reads a record from parsed JSON: an object (unknown keys skipped, missing keys defaulted) or an array of at
// most fifteen values in file order. Not normalised. Error: the reason, for the invalid-argument rejection.
std::expected<TermSettings, std::string> settings_from_json(const nlohmann::json& value);

// Reads the bytes of "terminale.json" strictly (no byte-order mark, no duplicate keys, integers only).
std::expected<TermSettings, std::string> parse_settings_file(std::string_view bytes);

// The file text: pretty JSON, two-space indent, keys in file order, no line end after the closing brace.
std::string settings_file_text(const TermSettings& value);

// The compact JSON of replies and of "settings-changed", keys in file order.
nlohmann::ordered_json settings_value(const TermSettings& value);

// Replaces the cached record (after the file was written). Any thread.
void store_settings(const TermSettings& value);

}  // namespace settings
