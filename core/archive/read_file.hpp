#pragma once
// Reading a whole file that the user or another computer may have replaced with something else.
#include <expected>
#include <filesystem>
#include <string>

namespace archive {

// The bytes of a regular file, or the error number. The open does not wait, so a pipe or device under the name
// answers at once instead of holding the caller (often with a lock held, or on the thread of the windows);
// anything but a regular file fails: EISDIR for a folder, EINVAL otherwise.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path);

}  // namespace archive
