#pragma once
// Shows a folder in the user's default file manager.
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Starts the default handler of the folder's file:// address without waiting for it (GIO, never a shell).
// Fails with the launcher's error text.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace platform
