#pragma once
// The delete job: remote files, and folders with all they hold, links removed as links.
#include <atomic>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"

namespace sftp {

std::expected<void, lib::CommandError> remove_items(const std::atomic<bool>& cancel, Client& client,
                                                    const std::vector<std::pair<std::string, bool>>& items);

}  // namespace sftp
