#pragma once
// Remote work of a connected tab: error records, folder reading, the simple edits and the three jobs.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/sftp/listing.hpp"
#include "src/sftp/registry.hpp"

namespace sftp {

// {key, path, reason}: the reason of a status reply, else the client's error text.
lib::CommandError status_error(const char* key, const std::string& path, const Error& error);
// `folder` + "/" + `name`, without doubling a final "/".
std::string child_path(const std::string& folder, const std::string& name);
// A name from a server that may be joined to a local folder.
bool safe_local_name(std::string_view name);

std::expected<std::vector<DirEntry>, lib::CommandError> read_remote_dir(Client& client, const std::string& path);

std::expected<DirListing, lib::CommandError> remote_list(Client& client, const std::string& path);
std::expected<void, lib::CommandError> remote_mkdir(Client& client, const std::string& path);
std::expected<void, lib::CommandError> remote_rename(Client& client, const std::string& from, const std::string& to);

// The context of one running transfer: "sftp-progress" with its throttle, and the cancel flag.
class ProgressReporter {
 public:
  ProgressReporter(RegistryHandle r, std::string id, std::string title, std::shared_ptr<std::atomic<bool>> cancel);
  void report(const std::string& file, std::uint64_t done, std::uint64_t total, bool force);
  void finished();  // progress null
  bool cancelled() const { return m_cancel->load(); }

 private:
  RegistryHandle m_r;
  std::string m_id, m_title;
  std::shared_ptr<std::atomic<bool>> m_cancel;
  std::chrono::steady_clock::time_point m_last;
  std::uint64_t m_moved = 0;  // bytes of the whole command so far, dropped updates included
  std::uint64_t m_done = 0;   // of the current file
};

inline constexpr std::chrono::milliseconds progress_interval{100};

std::expected<void, lib::CommandError> upload(ProgressReporter& reporter, Client& client,
                                              const std::vector<std::string>& paths, const std::string& into);
std::expected<void, lib::CommandError> download(ProgressReporter& reporter, Client& client,
                                                const std::vector<std::pair<std::string, bool>>& items,
                                                const std::string& into);
std::expected<void, lib::CommandError> remove_items(const std::atomic<bool>& cancel, Client& client,
                                                    const std::vector<std::pair<std::string, bool>>& items);

}  // namespace sftp
