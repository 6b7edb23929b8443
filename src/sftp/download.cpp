#include "src/sftp/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>

#include "src/sftp/pipeline.hpp"
#include "src/sftp/remote.hpp"
#include "src/sftp/transfer.hpp"

namespace sftp {

namespace {

// The file that writing to `path` writes: the path itself, or where its links lead (also to a file that is not
// there yet). None when the links go round.
std::optional<std::string> link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::string to = std::filesystem::read_symlink(path, ec).string();
    if (ec || to.empty()) return std::nullopt;
    path = to.starts_with('/') ? to : folder_part(path) + to;
  }
  return std::nullopt;
}

// A folder or a file of a download on its way through the window. The file's STAT and OPEN go out when it
// enters; its reads start as soon as it is open; its local copy is written only when it leaves, in order.
struct DownEntry {
  bool folder = false;
  std::string remote, local;
  std::uint64_t expected = 0;  // the size it was listed with, for the window's byte budget
  bool slot = false;
  std::optional<Result<Reply>> stat, open;  // their answers
  bool opened = false;                      // both answers taken
  std::uint64_t total = 0;
  std::optional<std::uint32_t> mode;  // the remote file's permission bits, for a new local copy
  std::optional<std::string> handle;
  std::optional<Error> open_error;
  std::unique_ptr<FileReader> reader;
};

class DownWindow final : public Window {
 public:
  // Job thread: copies the first entry in place once it can (the download's own work on one file).
  using Fetch = std::function<Outcome(DownEntry&)>;
  DownWindow(Client& c, Fetch f) : Window(c), fetch(std::move(f)) {}

  void add(ProgressReporter& reporter, std::shared_ptr<DownEntry> e) {
    std::unique_lock lock(mutex);
    Sends sends;
    if (!e->folder) {
      request(sends, fxp_stat, Writer().str(e->remote), [e](Result<Reply> r) { e->stat = std::move(r); });
      request(sends, fxp_open, Writer().str(e->remote).u32(fxf_read).u32(0),
              [e](Result<Reply> r) { e->open = std::move(r); });
      bytes += e->expected;
    }
    entries.push_back(std::move(e));
    send_all(lock, sends);
    step(lock, reporter);
  }

 private:
  bool empty() const override { return entries.empty(); }
  bool fits(std::uint64_t size) const override {
    return entries.size() < window_files && bytes + size <= window_bytes;
  }

  void step(std::unique_lock<std::mutex>& lock, ProgressReporter& reporter) override {
    check_cancel(reporter);
    seen = changes;
    for (auto& e : entries) {
      if (e->folder || e->opened || !e->stat || !e->open) continue;
      e->opened = true;
      if (auto attrs = attrs_reply(*std::exchange(e->stat, std::nullopt))) {
        if (attrs->size) e->total = *attrs->size;
        if (attrs->permissions) e->mode = *attrs->permissions & kept_mode_bits;
      }
      auto handle = client.handle_result(*std::exchange(e->open, std::nullopt));
      if (!handle) {
        e->slot = false;
        e->open_error = handle.error();
      } else {
        e->handle = *handle;
        if (!stopped) e->reader = std::make_unique<FileReader>(client, *handle, e->total);
      }
    }
    while (!entries.empty()) {
      auto& e = entries.front();
      if (!e->folder && !e->opened) break;
      if (!stopped) {
        lock.unlock();
        auto copied = fetch(*e);
        lock.lock();
        if (!copied) {
          if (copied.error().key == cancelled.key)
            was_cancelled = stopped = true;
          else
            fail(copied.error());
        }
      }
      e->reader.reset();
      if (e->handle) client.release_handle(*e->handle);
      bytes -= e->expected;
      entries.pop_front();
    }
  }

  Fetch fetch;
  std::deque<std::shared_ptr<DownEntry>> entries;
  std::uint64_t bytes = 0;
};

struct Download {
  ProgressReporter& reporter;
  Client& client;
  std::shared_ptr<DownWindow> window =
      std::make_shared<DownWindow>(client, [this](DownEntry& e) { return copy(e); });
  Loops loops;

  // A folder being walked: where it really is, its listing, and the next entry to take. The folders entered and
  // not yet finished are held in a list of the job's own, so a tree of any depth costs memory, never the
  // thread's stack; they are the ancestors of the entry being entered.
  struct Level {
    std::string remote, local, canonical;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> levels;

  Outcome item(const std::string& remote, const std::string& local, bool is_dir, std::uint64_t size);
  Outcome enter(const std::string& remote, const std::string& local, bool is_dir, std::uint64_t size,
                std::optional<std::string> canonical);
  Outcome copy(DownEntry& e);
};

// The item, then everything under it in the order of the listings, each folder's content before its next
// sibling.
Outcome Download::item(const std::string& remote, const std::string& local, bool is_dir, std::uint64_t size) {
  if (auto entered = enter(remote, local, is_dir, size, std::nullopt); !entered) return entered;
  while (!levels.empty()) {
    auto& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const auto e = std::move(level.entries[level.next++]);
    std::string child_local = local_child(level.local, e.name);
    if (!safe_local_name(e.name)) return std::unexpected(lib::CommandError{"Impossibile creare %@", child_local});
    // Sockets, devices and pipes hold nothing to copy.
    if (!e.isDir && !e.isLink && e.special) continue;
    // A link's listed size is the link's own: its target's size is unknown until its STAT.
    std::uint64_t child_size = e.isLink ? window_bytes : e.size;
    // A plain folder is where its parent is, under its name: only a link can lead anywhere else.
    std::optional<std::string> canonical;
    if (e.isDir && !e.isLink) canonical = child_path(level.canonical, e.name);
    if (auto entered = enter(child_path(level.remote, e.name), child_local, e.isDir, child_size, std::move(canonical));
        !entered)
      return entered;
  }
  return {};
}

// One file into the window, or one folder into the window and its listing onto the list. `canonical`: where a
// folder really is, when that follows from its parent.
Outcome Download::enter(const std::string& remote, const std::string& local, bool is_dir, std::uint64_t size,
                        std::optional<std::string> canonical) {
  if (reporter.cancelled()) return std::unexpected(cancelled);
  auto entry = std::make_shared<DownEntry>();
  entry->folder = is_dir;
  entry->remote = remote;
  entry->local = local;
  if (!is_dir) {
    entry->expected = size;
    switch (window->make_room(reporter, size, true)) {
      case Window::Room::stopped: return std::unexpected(stopped_walk);
      case Window::Room::no_handle:
        return std::unexpected(
            status_error("Impossibile aprire %@", remote, Error{Error::Kind::limit, 0, "Handle limit reached"}));
      case Window::Room::ok: break;
    }
    entry->slot = true;
    window->add(reporter, std::move(entry));
    return {};
  }
  if (!canonical) {
    // An item, or a link: the server says where it leads. An item that cannot say is taken as named (it cannot
    // lead back into itself); a link that cannot say might.
    auto real = client.realpath(remote);
    if (real)
      canonical = std::move(*real);
    else if (levels.empty())
      canonical = remote;
    else
      return std::unexpected(status_error("Impossibile aprire %@", remote, real.error()));
  }
  // Only a folder that holds this one is a loop: any other folder is copied, also when it was copied before
  // through another name.
  if (std::any_of(levels.begin(), levels.end(), [&](const Level& l) { return l.canonical == *canonical; })) {
    loops.add(remote);
    return {};
  }
  // The local folder is made when the entry leaves the window, after everything before it. Its listing needs a
  // handle of its own: the files in flight give one back first when the server's limit is reached.
  switch (window->make_room(reporter, 0, true)) {
    case Window::Room::stopped: return std::unexpected(stopped_walk);
    case Window::Room::no_handle:
      return std::unexpected(
          status_error("Impossibile aprire %@", remote, Error{Error::Kind::limit, 0, "Handle limit reached"}));
    case Window::Room::ok: client.forget_handle(); break;
  }
  window->add(reporter, std::move(entry));
  auto entries = read_remote_dir(client, remote);
  if (!entries) return std::unexpected(entries.error());
  levels.push_back({remote, local, std::move(*canonical), std::move(*entries)});
  return {};
}

Outcome Download::copy(DownEntry& e) {
  const std::string& local = e.local;
  if (e.folder) {
    std::error_code ec;
    std::filesystem::create_directories(local, ec);
    if (ec || !std::filesystem::is_directory(local, ec))
      return std::unexpected(io_error("Impossibile creare %@", local, ec ? ec.value() : ENOTDIR));
    return {};
  }
  if (reporter.cancelled()) return std::unexpected(cancelled);
  std::string name = last_component(e.remote);
  const std::uint64_t stated = e.total;
  std::uint64_t total = stated;
  if (e.open_error) return std::unexpected(status_error("Impossibile aprire %@", e.remote, *e.open_error));

  // The user's earlier copy stays whole until the new one is complete, beside the file it replaces (a link's
  // target: the link stays a link), and the new one takes its permission bits. A new file takes the remote
  // one's, as the umask lets it: a private file stays private.
  auto target = link_target(local);
  std::optional<mode_t> mode;
  if (struct stat st {}; target && ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & kept_mode_bits;
  const mode_t created = e.mode ? static_cast<mode_t>(*e.mode) : 0666;
  std::string temp;
  int fd = -1;
  bool in_place = !target;
  if (target) {
    std::string folder = folder_part(*target);
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      temp = folder + temp_name(last_component(*target));
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, created);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0 && !no_temp_here(errno)) return std::unexpected(io_error("Impossibile creare %@", local, errno));
    if (fd >= 0 && mode && ::fchmod(fd, *mode) != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      fd = -1;
    }
    in_place = fd < 0;
  }
  // No copy can be made beside it: the file is written in place, as plain copying does.
  if (in_place) {
    fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, created);
    if (fd < 0) return std::unexpected(io_error("Impossibile creare %@", local, errno));
  }
  std::uint64_t done = 0;
  auto abandon = [&](lib::CommandError error) -> Outcome {
    if (fd >= 0) ::close(fd);
    // Written in place, the earlier copy is gone already; a half-written file does not take its name.
    ::unlink((in_place ? target.value_or(local) : temp).c_str());
    reporter.report(name, done, total, true);
    return std::unexpected(std::move(error));
  };
  reporter.report(name, 0, total, true);
  for (;;) {
    if (reporter.cancelled()) return abandon(cancelled);
    auto data = e.reader->next();
    if (!data) return abandon({"Lettura di %@ fallita", name, error_text(data.error())});
    if (data->empty()) break;
    std::string_view rest = data->bytes();
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon(io_error("Scrittura di %@ fallita", local, errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    done += data->size();
    // A file that grew since its size was asked for: its total grows with it.
    total = std::max(total, done);
    reporter.report(name, done, total, false);
  }
  // The server said the file ended before the size it gave: what came is not the file.
  if (done < stated) return abandon({"Lettura di %@ fallita", name, ended_early_key});
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(io_error("Scrittura di %@ fallita", local, errno));
  if (!in_place && ::rename(temp.c_str(), target->c_str()) != 0)
    return abandon(io_error("Impossibile creare %@", local, errno));
  reporter.report(name, done, total, true);
  return {};
}

}  // namespace

std::expected<void, lib::CommandError> download(ProgressReporter& reporter, Client& client,
                                                const std::vector<std::pair<std::string, bool>>& items,
                                                const std::string& into) {
  Download job{reporter, client};
  Outcome walked;
  for (const auto& [remote, is_dir] : items) {
    std::string name = last_component(remote);
    std::string local = local_child(into, name);
    if (!safe_local_name(name)) {
      walked = std::unexpected(lib::CommandError{"Impossibile creare %@", local});
      break;
    }
    // An item's size is unknown until its STAT: it enters the window alone.
    if (walked = job.item(remote, local, is_dir, window_bytes); !walked) break;
  }
  if (walked) walked = job.loops.outcome();
  return job.window->drain(reporter, walked);
}

}  // namespace sftp
