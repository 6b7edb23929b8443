#pragma once
// Remote work of a connected tab besides the jobs: error records, names, folder reading and the simple edits.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/sftp/listing.hpp"

namespace sftp {

// {key, path, reason}: the reason of a status reply, else the client's error text.
lib::CommandError status_error(const char* key, const std::string& path, const Error& error);
// `folder` + "/" + `name`, without doubling a final "/".
std::string child_path(const std::string& folder, const std::string& name);
// A name a server may list inside a folder: anything else is not an entry of that folder and is never joined
// to its path (an entry "" would name the folder itself).
bool remote_child_name(std::string_view name);
// A name from a server that may be joined to a local folder: one that names an entry inside it. Everything else
// this system allows in a name (':' and '\\' too) is taken as it is.
bool safe_local_name(std::string_view name);

// What one folder's reading may hold. A folder with a million entries is beyond what any pane shows or any user
// keeps in one place, and a name is at most 255 bytes on the file systems servers use, so a million of those
// fit in the byte bound: past either, the server is not listing a real folder (or never ends it).
inline constexpr std::size_t max_listing_entries = 1'000'000;
inline constexpr std::size_t max_listing_bytes = 256 << 20;
inline constexpr const char* too_many_entries_key = "La cartella %@ ha troppe voci.";

std::expected<std::vector<DirEntry>, lib::CommandError> read_remote_dir(Client& client, const std::string& path);

std::expected<DirListing, lib::CommandError> remote_list(Client& client, const std::string& path);
std::expected<void, lib::CommandError> remote_mkdir(Client& client, const std::string& path);
std::expected<void, lib::CommandError> remote_rename(Client& client, const std::string& from, const std::string& to);

}  // namespace sftp
