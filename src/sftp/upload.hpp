#pragma once
// The upload job: local files and folders into a remote folder, many small files in flight at once.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/sftp/progress.hpp"

namespace sftp {

std::expected<void, lib::CommandError> upload(ProgressReporter& reporter, Client& client,
                                              const std::vector<std::string>& paths, const std::string& into);

}  // namespace sftp
