#pragma once
// Where a host's file lives: folder paths, display names and safe file names. Pure text functions.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hoststore {

inline constexpr std::string_view host_extension = "ortivane";
inline constexpr std::string_view default_untitled = "Senza nome";

// The "/"-separated pieces, each trimmed of white space, empty ones dropped.
std::vector<std::string> path_components(std::string_view path);
// The normal form of a folder path: its components joined by "/".
std::string normal_folder(std::string_view path);
// The components without the last one, joined by "/".
std::string parent_folder(std::string_view path);
// The last piece without a final ".ortivane" (any ASCII case).
std::string display_name(std::string_view path);
// True when the text after the last "." (not the first character) is "ortivane" in any ASCII case.
bool has_host_extension(std::string_view name);

// The host name made safe as a file name on every system that may share the folder: forbidden characters
// become "-", leading dots and outer blanks go, at most 100 characters and 200 bytes, no trailing dots or
// spaces, device names get a "-". The fallback when nothing is left.
std::string safe_file_name(std::string_view name, std::string_view fallback);

// Whether the file at `path` may stay the file of a host with this folder and name (same folder, and the
// safe name in any case, optionally followed by a space and a number).
bool file_matches(std::string_view path, std::string_view folder, std::string_view name, std::string_view fallback);

// The root joined with each non-empty "/"-piece of the relative path.
std::filesystem::path disk_path(const std::filesystem::path& root, std::string_view path);

// No component "." or "..", none holding "\" or ":": such a path stays inside the root.
bool usable_folder(std::string_view path);

// Full Unicode lower-case and upper-case mappings of a whole text (final sigma included).
// Equal but for the letter case of ASCII letters (file extensions, names already folded elsewhere).
bool iequals_ascii(std::string_view a, std::string_view b);

std::string lower_text(std::string_view text);
std::string upper_text(std::string_view text);

}  // namespace hoststore
