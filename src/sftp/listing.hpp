#pragma once
// Folder listings of both panes, their order and JSON form; the local file commands.
#include <dirent.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/lib/json.hpp"

namespace sftp {

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  bool special = false;  // a remote socket, device or pipe: nothing to copy (not part of the JSON form)
};

struct DirListing {
  std::string path;
  std::vector<DirEntry> entries;
};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Folders first, then natural order of names; stable.
void sort_entries(std::vector<DirEntry>& entries);
// {"path","entries":[{"name","isDir","isLink","size","modified"}]}, compact, in this key order; the path and the
// names in their text form (name_text).
lib::JsonText serialize_listing(const DirListing& listing);
// {key, path, the system's text of the error and its number}.
lib::CommandError io_command_error(const char* key, const std::string& path, std::error_code error);

// The local commands.
std::string local_home();
std::optional<std::string> local_parent(const std::string& path);
std::string remote_parent(const std::string& path);
std::expected<DirListing, lib::CommandError> local_list(const std::string& path);
std::expected<void, lib::CommandError> local_mkdir(const std::string& path);
// A regular UTF-8 file of at most 4 MiB.
std::expected<std::string, lib::CommandError> read_text_file(const std::string& path);
inline constexpr std::uint64_t max_text_file = 4 * 1024 * 1024;

}  // namespace sftp
