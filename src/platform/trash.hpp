#pragma once
// Deleted host, key and snippet files go to the desktop's trash (freedesktop trash through GIO).
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Moves a file to the trash. When the trash refuses it (tmpfs, some network mounts), the file is deleted
// instead, so that a removed item does not come back. Succeeds when nothing is there. Blocks.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace platform
