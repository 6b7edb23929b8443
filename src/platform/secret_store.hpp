#pragma once
// The installed edition's secret store: named blobs ("target name" -> bytes) in the user's Secret Service
// (gnome-keyring, KWallet...) through libsecret. One item per target, found by its "target" attribute.
//
// Every call blocks the calling thread (never the main thread) and gives up after a time limit: a locked
// keyring on a desktop can otherwise wait forever on an unlock prompt. Errors are plain texts without the
// secret in them.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The blob stored under target; none when no item has it.
std::expected<std::optional<std::string>, std::string> secret_store_read(std::string_view target);

// Creates or replaces the item of target (one call: the item holds the old blob or the new one).
std::expected<void, std::string> secret_store_write(std::string_view target, std::string_view blob);

// Removes the item of target; succeeds when there was none.
std::expected<void, std::string> secret_store_delete(std::string_view target);

// How long one call may wait for the Secret Service.
inline constexpr std::chrono::seconds secret_store_time_limit{30};

}  // namespace platform
