#include "src/sftp/delete.hpp"

#include "src/sftp/remote.hpp"
#include "src/sftp/transfer.hpp"

namespace sftp {

namespace {

// One folder being emptied: the children still to remove, and the length of the walk's path before the
// folder's own name was added to it.
struct Level {
  std::vector<std::pair<std::string, bool>> children;  // name, whether it is a folder to enter
  std::size_t next = 0;
  std::size_t parent_length = 0;
  std::size_t bytes = 0;
};

// Empties the folder `root` depth first and removes it. The folders on the way down are kept here, not on the
// thread's stack, so that no depth a server claims can overflow it; what the walk holds (the names still to go
// at every depth) has the bound of one folder's reading.
Outcome delete_folder(const std::atomic<bool>& cancel, Client& client, const std::string& root) {
  std::string path = root;
  std::vector<Level> levels;
  std::size_t held = 0, held_bytes = 0;
  auto enter = [&](std::size_t parent_length) -> Outcome {
    auto entries = read_remote_dir(client, path);
    if (!entries) return std::unexpected(entries.error());
    Level level;
    level.parent_length = parent_length;
    for (auto& e : *entries) {
      if (!remote_child_name(e.name)) continue;
      level.bytes += e.name.size();
      level.children.emplace_back(std::move(e.name), e.isDir && !e.isLink);
    }
    held += level.children.size() + 1;
    held_bytes += level.bytes;
    if (held > max_listing_entries || held_bytes > max_listing_bytes)
      return std::unexpected(lib::CommandError{too_many_entries_key, path, {}});
    levels.push_back(std::move(level));
    return {};
  };
  if (auto listed = enter(path.size()); !listed) return listed;
  while (!levels.empty()) {
    auto& level = levels.back();
    if (level.next == level.children.size()) {
      if (auto removed = client.rmdir(path); !removed)
        return std::unexpected(status_error("Impossibile eliminare la cartella %@", path, removed.error()));
      held -= level.children.size() + 1;
      held_bytes -= level.bytes;
      path.resize(level.parent_length);
      levels.pop_back();
      continue;
    }
    auto& [name, is_dir] = level.children[level.next++];
    if (cancel.load()) return std::unexpected(cancelled);
    std::size_t length = path.size();
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (is_dir) {
      if (auto listed = enter(length); !listed) return listed;
      continue;
    }
    if (auto removed = client.remove(path); !removed)
      return std::unexpected(status_error("Impossibile eliminare %@", path, removed.error()));
    path.resize(length);
  }
  return {};
}

}  // namespace

std::expected<void, lib::CommandError> remove_items(const std::atomic<bool>& cancel, Client& client,
                                                    const std::vector<std::pair<std::string, bool>>& items) {
  for (const auto& [path, is_dir] : items) {
    if (cancel.load()) return std::unexpected(cancelled);
    bool folder = is_dir;
    // A link is removed as a link, never entered, whatever the caller took it for.
    if (folder)
      if (auto attrs = client.lstat(path); attrs && attrs->is_link()) folder = false;
    if (folder) {
      if (auto done = delete_folder(cancel, client, path); !done) return done;
    } else if (auto removed = client.remove(path); !removed) {
      return std::unexpected(status_error("Impossibile eliminare %@", path, removed.error()));
    }
  }
  return {};
}

}  // namespace sftp
