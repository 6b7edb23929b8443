#pragma once
// The download job: remote files and folders into a local folder, many small files in flight at once.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/sftp/progress.hpp"

namespace sftp {

std::expected<void, lib::CommandError> download(ProgressReporter& reporter, Client& client,
                                                const std::vector<std::pair<std::string, bool>>& items,
                                                const std::string& into);

}  // namespace sftp
