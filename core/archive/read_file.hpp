#pragma once
// Reading a whole file that the user or another computer may have replaced with something else.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace archive {

// The most any file of ours may hold: far above any real host, key, snippet, settings or secrets file, and small
// enough that a huge file put into a shared folder cannot exhaust the memory of every computer that reads it.
inline constexpr std::size_t max_file_bytes = 64u << 20;

// The deepest nesting of arrays and objects that a JSON reader of ours accepts. The library's tree is built,
// copied, compared and written by recursion, so a file nested deeper than this would overflow the stack.
inline constexpr std::size_t max_json_depth = 128;

// The bytes of a regular file, or the error number. The open does not wait, so a pipe or device under the name
// answers at once instead of holding the caller (often with a lock held, or on the thread of the windows);
// anything but a regular file fails: EISDIR for a folder, EINVAL otherwise. A file larger than `max_bytes` fails
// with EFBIG.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = max_file_bytes);

// Whether the JSON text nests its arrays and objects no deeper than `max_depth` (brackets inside strings are
// not counted). Checked before the text is handed to the library's reader.
bool json_depth_within(std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace archive
