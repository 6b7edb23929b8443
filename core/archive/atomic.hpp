#pragma once
// Whole-file replacement: the target holds either its old content or all of the new bytes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace archive {

// Creates the parent folders, writes `<target>.tmp`, flushes it to disk and renames it over the target.
// Fails with "percorso senza cartella" for a path without a parent, else with the system's text and
// " (os error N)". Blocks; a caller that may write one target from two threads serialises the calls.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The same inside an open folder: `name` is a plain file name in the folder of `dir_fd`, so no link on the way
// to the folder is followed again. Used where the folder was reached without following links.
std::expected<void, std::string> write_atomic_in(int dir_fd, const std::string& name, std::string_view bytes);

// The system's text for an error number: "<message> (os error N)".
std::string os_error_text(int error_number);

}  // namespace archive
