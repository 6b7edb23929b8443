#pragma once
// "settings.json" in the data folder: the chosen hosts folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace hoststore {

struct Settings {
  std::optional<std::string> hostsRoot;  // none: the internal folder
};

// None when the data folder is unknown or the file is missing or unreadable (bad JSON, a repeated or
// mistyped hostsRoot).
std::optional<Settings> read_settings();
// Written to "settings.json.tmp" and renamed over "settings.json" (without a flush).
std::expected<void, std::string> write_settings(const Settings& settings);
// The exact text of the file.
std::string settings_text(const Settings& settings);
std::optional<Settings> parse_settings(std::string_view text);

// The path of a remembered text: relative texts of the portable edition lie beside the portable folder.
std::filesystem::path settings_root_path(const std::string& text);
// The text to remember for a chosen folder: relative to the portable folder's parent when inside it.
std::string settings_root_text(const std::filesystem::path& root);

}  // namespace hoststore
