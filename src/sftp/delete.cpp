#include "src/sftp/delete.hpp"

#include "src/sftp/remote.hpp"
#include "src/sftp/transfer.hpp"

namespace sftp {

namespace {

Outcome delete_item(const std::atomic<bool>& cancel, Client& client, const std::string& path, bool is_dir) {
  if (cancel.load()) return std::unexpected(cancelled);
  if (!is_dir) {
    if (auto removed = client.remove(path); !removed)
      return std::unexpected(status_error("Impossibile eliminare %@", path, removed.error()));
    return {};
  }
  auto entries = read_remote_dir(client, path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (!remote_child_name(e.name)) continue;
    if (auto done = delete_item(cancel, client, child_path(path, e.name), e.isDir && !e.isLink); !done) return done;
  }
  if (auto removed = client.rmdir(path); !removed)
    return std::unexpected(status_error("Impossibile eliminare la cartella %@", path, removed.error()));
  return {};
}

}  // namespace

std::expected<void, lib::CommandError> remove_items(const std::atomic<bool>& cancel, Client& client,
                                                    const std::vector<std::pair<std::string, bool>>& items) {
  for (const auto& [path, is_dir] : items) {
    bool folder = is_dir;
    // A link is removed as a link, never entered, whatever the caller took it for.
    if (folder) {
      if (cancel.load()) return std::unexpected(cancelled);
      if (auto attrs = client.lstat(path); attrs && attrs->is_link()) folder = false;
    }
    if (auto done = delete_item(cancel, client, path, folder); !done) return done;
  }
  return {};
}

}  // namespace sftp
