#include "src/sftp/remote.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "src/sftp/pipeline.hpp"

namespace sftp {

lib::CommandError status_error(const char* key, const std::string& path, const Error& error) {
  std::string reason;
  if (error.kind == Error::Kind::status) {
    switch (error.code) {
      case fx_no_such_file: reason = "non esiste"; break;
      case fx_permission_denied: reason = "permesso negato"; break;
      case fx_failure: reason = "operazione fallita"; break;
      case fx_op_unsupported: reason = "operazione non supportata"; break;
      default: reason = "errore SFTP " + std::to_string(error.code);
    }
  } else {
    reason = error_text(error);
  }
  return {key, path, reason};
}

std::string child_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool safe_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

namespace {

// A name a server may list inside a folder: anything else is not an entry of that folder and is never joined
// to its path (an entry "" would name the folder itself).
bool remote_child_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

lib::CommandError io_error(const char* key, const std::string& path, int error) {
  return {key, path, os_error_text(error)};
}

const lib::CommandError cancelled{"Operazione annullata."};

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  auto v = generator();
  for (int i = 0; i < 12; ++i, v >>= 4) out += digits[v & 15];
  return out;
}

// The temporary name beside a target: hidden, and marked as ours.
std::string temp_name(const std::string& name) { return "." + name + ".ortivane-" + random_suffix() + ".part"; }

}  // namespace

std::expected<std::vector<DirEntry>, lib::CommandError> read_remote_dir(Client& client, const std::string& path) {
  auto fail = [&](const Error& e) { return std::unexpected(status_error("Impossibile aprire %@", path, e)); };
  auto handle = client.opendir(path);
  if (!handle) return fail(handle.error());
  std::vector<Name> names;
  for (;;) {
    auto batch = client.readdir(*handle);
    if (!batch) {
      client.release_handle(*handle);
      return fail(batch.error());
    }
    if (batch->empty()) break;
    for (auto& n : *batch) names.push_back(std::move(n));
  }
  if (auto closed = client.close_handle(*handle); !closed) return fail(closed.error());

  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    if (n.name == "." || n.name == "..") continue;
    DirEntry e;
    e.isLink = n.attrs.is_link();
    if (e.isLink) {
      auto target = client.stat(child_path(path, n.name));
      e.isDir = target && target->is_dir();
    } else {
      e.isDir = n.attrs.is_dir();
      e.special = !e.isDir && !n.attrs.is_plain_file();
    }
    e.size = n.attrs.size.value_or(0);
    if (n.attrs.mtime) e.modified = *n.attrs.mtime;
    e.name = std::move(n.name);
    entries.push_back(std::move(e));
  }
  sort_entries(entries);
  return entries;
}

std::expected<DirListing, lib::CommandError> remote_list(Client& client, const std::string& path) {
  auto canonical = client.realpath(path);
  if (!canonical) return std::unexpected(status_error("Percorso non risolvibile %@", path, canonical.error()));
  auto entries = read_remote_dir(client, *canonical);
  if (!entries) return std::unexpected(entries.error());
  return DirListing{*canonical, std::move(*entries)};
}

std::expected<void, lib::CommandError> remote_mkdir(Client& client, const std::string& path) {
  if (auto made = client.mkdir(path); !made)
    return std::unexpected(status_error("Impossibile creare la cartella %@", path, made.error()));
  return {};
}

std::expected<void, lib::CommandError> remote_rename(Client& client, const std::string& from, const std::string& to) {
  if (client.stat(to)) return std::unexpected(lib::CommandError{"Impossibile rinominare in %@", to, "esiste gia'"});
  if (auto renamed = client.rename(from, to); !renamed)
    return std::unexpected(status_error("Impossibile rinominare in %@", to, renamed.error()));
  return {};
}

// ---- progress

ProgressReporter::ProgressReporter(RegistryHandle r, std::string id, std::string title,
                                   std::shared_ptr<std::atomic<bool>> cancel)
    : m_r(std::move(r)),
      m_id(std::move(id)),
      m_title(std::move(title)),
      m_cancel(std::move(cancel)),
      m_last(std::chrono::steady_clock::now()) {}

void ProgressReporter::report(const std::string& file, std::uint64_t done, std::uint64_t total, bool force) {
  // Each file's updates begin at 0 and only grow; a smaller count is the next file's.
  if (done < m_done) m_done = 0;
  m_moved += done - m_done;
  m_done = done;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_last < progress_interval) return;
  m_last = now;
  // Only the newest update of a tab matters to a page; the bytes of the ones it replaces are in the tally.
  m_r->sink->emit_latest(
      "sftp-progress",
      {{"id", m_id}, {"progress", {{"title", m_title}, {"file", file}, {"done", done}, {"total", total}}}}, m_id,
      m_moved);
}

void ProgressReporter::finished() { m_r->sink->emit("sftp-progress", {{"id", m_id}, {"progress", nullptr}}); }

namespace {

using Outcome = std::expected<void, lib::CommandError>;

// Bytes per local read of an upload: one write request's worth.
std::size_t upload_chunk(const Client& client) { return client.write_size(); }

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- files in flight

// An upload or download keeps up to this many files, and this many bytes of them, in flight at once, so that a
// tree of small files does not wait a round trip or more per file. A larger file goes alone.
constexpr std::size_t window_files = 64;
constexpr std::uint64_t window_bytes = 16 << 20;
constexpr std::uint64_t small_file = 1 << 20;
// Uploads from this size on use the client's second lane too.
constexpr std::uint64_t lane_file = 8 << 20;
// How often a job waiting for answers looks at its cancel flag.
constexpr auto cancel_poll = std::chrono::milliseconds(20);

// Requests to send once the window's lock is released (a closed client answers at once, on the sending thread).
using Sends = std::vector<std::function<void()>>;

// The part of a transfer's window that the client's thread touches: answers are only recorded here, and the job's
// own thread moves every entry on from them. Entries leave the window in order, so progress events and the error
// reported come out as they would with one file at a time.
class Window : public std::enable_shared_from_this<Window> {
 public:
  explicit Window(Client& c) : client(c) {}
  virtual ~Window() = default;

  // Job thread, before each entry: room for it (and a handle for a file), moving the window on meanwhile.
  enum class Room { ok, stopped, no_handle };
  Room make_room(ProgressReporter& reporter, std::uint64_t size, bool file) {
    std::unique_lock lock(mutex);
    for (;;) {
      step(lock, reporter);
      if (stopped) return Room::stopped;
      bool room = empty() || fits(size);
      if (room && (!file || client.take_handle())) return Room::ok;
      if (room && empty()) return Room::no_handle;
      wait(lock);
    }
  }
  // Job thread: waits until every entry has left and every request is answered; what the job answers: a cancel,
  // the first failure, else the walk's own outcome.
  Outcome drain(ProgressReporter& reporter, const Outcome& own = {}) {
    std::unique_lock lock(mutex);
    for (;;) {
      step(lock, reporter);
      if (empty() && outstanding == 0) break;
      wait(lock);
    }
    if (was_cancelled) return std::unexpected(cancelled);
    if (failure) return std::unexpected(*failure);
    return own;
  }

 protected:
  // Under the lock, on the job thread: moves the entries on from the answers that came in and takes finished
  // ones off the front.
  virtual void step(std::unique_lock<std::mutex>& lock, ProgressReporter& reporter) = 0;
  virtual bool empty() const = 0;
  virtual bool fits(std::uint64_t size) const = 0;

  Client& client;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t changes = 0, seen = 0;
  unsigned outstanding = 0;
  bool stopped = false, was_cancelled = false;
  std::optional<lib::CommandError> failure;

  // Under the lock: a request to send, whose answer `record` keeps (it runs under the lock).
  void request(Sends& sends, std::uint8_t type, Writer body, std::function<void(Result<Reply>)> record) {
    ++outstanding;
    sends.push_back([self = shared_from_this(), type, body = std::move(body), record = std::move(record)] {
      self->client.send(type, body, [self, record](Result<Reply> reply) {
        std::lock_guard lock(self->mutex);
        if (record) record(std::move(reply));
        --self->outstanding;
        ++self->changes;
        self->cv.notify_all();
      });
    });
  }
  static void send_all(std::unique_lock<std::mutex>& lock, Sends& sends) {
    if (sends.empty()) return;
    lock.unlock();
    for (auto& s : sends) s();
    lock.lock();
  }
  // Until an answer comes in that the job has not seen yet, or the time to look at the cancel flag again.
  void wait(std::unique_lock<std::mutex>& lock) {
    cv.wait_for(lock, cancel_poll, [&] { return changes != seen; });
  }
  // The first error in the order of the entries, unless the user cancelled first.
  void fail(lib::CommandError error) {
    if (!failure && !was_cancelled) failure = std::move(error);
    stopped = true;
  }
  void check_cancel(const ProgressReporter& reporter) {
    if (!stopped && reporter.cancelled()) was_cancelled = stopped = true;
  }
};

// The placeholder that unwinds a walk once its window has stopped: the window's outcome replaces it.
const lib::CommandError stopped_walk{"Operazione annullata."};

// ---- upload

// A folder or a small file of an upload on its way through the window.
struct UpEntry {
  enum class Stage { idle, making, checking, opening, writing, ready, replacing, renaming, done, failed, abandoned };
  bool folder = false;
  std::string remote;  // the folder, or the file's target
  std::string temp, name, data;
  std::uint64_t total = 0;
  std::shared_ptr<UpEntry> parent;  // a folder of this upload that has to exist first
  Stage stage = Stage::idle;
  bool slot = false;                   // holds a place under the server's handle limit
  std::optional<Result<Reply>> reply;  // the answer to the step in flight
  std::optional<Error> error_seen;     // the folder's MKDIR, or the first failed write
  unsigned pending = 0;                // writes and close unanswered
  std::string handle;
  std::optional<lib::CommandError> error;

  bool settled() const { return stage == Stage::done || stage == Stage::failed || stage == Stage::abandoned; }
};

class UpWindow final : public Window {
 public:
  using Window::Window;

  void add(ProgressReporter& reporter, std::shared_ptr<UpEntry> entry) {
    std::unique_lock lock(mutex);
    bytes += entry->data.size();
    entries.push_back(std::move(entry));
    step(lock, reporter);
  }
 private:
  using Stage = UpEntry::Stage;

  bool empty() const override { return entries.empty(); }
  bool fits(std::uint64_t size) const override {
    return entries.size() < window_files && bytes + size <= window_bytes;
  }

  void step(std::unique_lock<std::mutex>& lock, ProgressReporter& reporter) override {
    check_cancel(reporter);
    bool was_stopped;
    std::vector<std::pair<std::string, std::uint64_t>> copied;
    do {
      was_stopped = stopped;
      pump(lock);
      while (!entries.empty() && entries.front()->settled()) {
        auto e = std::move(entries.front());
        entries.pop_front();
        bytes -= e->data.size();
        if (e->stage == Stage::failed) fail(*e->error);
        if (e->stage == Stage::done && !e->folder) copied.emplace_back(e->name, e->total);
      }
    } while (stopped != was_stopped);
    if (copied.empty()) return;
    lock.unlock();
    for (const auto& [name, total] : copied) {
      reporter.report(name, 0, total, true);
      reporter.report(name, total, total, true);
    }
    lock.lock();
  }

  void ask(Sends& sends, const std::shared_ptr<UpEntry>& e, std::uint8_t type, Writer body) {
    request(sends, type, std::move(body), [e](Result<Reply> reply) { e->reply = std::move(reply); });
  }
  Result<Reply> take(UpEntry& e) { return *std::exchange(e.reply, std::nullopt); }
  void give_up(UpEntry& e) {
    if (e.slot) client.forget_handle();
    e.slot = false;
    e.stage = Stage::abandoned;
  }
  void failed(UpEntry& e, lib::CommandError error) {
    e.error = std::move(error);
    e.stage = Stage::failed;
  }

  // Under the lock: moves every entry on from the answers that came in, then sends what that asks for.
  void pump(std::unique_lock<std::mutex>& lock) {
    seen = changes;
    Sends sends;
    for (auto& e : entries) {
      auto remove_temp = [&] { request(sends, fxp_remove, Writer().str(e->temp), {}); };
      switch (e->stage) {
        case Stage::idle:
          if (stopped) {
            give_up(*e);
          } else if (e->parent && e->parent->stage != Stage::done) {
            if (e->parent->settled()) give_up(*e);  // its folder failed first
          } else if (e->folder) {
            e->stage = Stage::making;
            ask(sends, e, fxp_mkdir, Writer().str(e->remote).u32(0));
          } else {
            e->stage = Stage::opening;
            ask(sends, e, fxp_open, Writer().str(e->temp).u32(fxf_write | fxf_creat | fxf_trunc | fxf_excl).u32(0));
          }
          break;
        case Stage::making:
          if (!e->reply) break;
          if (auto made = Client::expect_ok(take(*e)); made) {
            e->stage = Stage::done;
          } else {
            // Already there is fine; anything else fails the job rather than leaving an empty folder counted.
            e->error_seen = made.error();
            e->stage = Stage::checking;
            ask(sends, e, fxp_stat, Writer().str(e->remote));
          }
          break;
        case Stage::checking: {
          if (!e->reply) break;
          auto reply = take(*e);
          bool is_dir = false;
          if (reply && reply->type == fxp_attrs) {
            Reader r(reply->body);
            is_dir = r.attrs().is_dir() && r.ok();
          }
          if (is_dir)
            e->stage = Stage::done;
          else
            failed(*e, status_error("Impossibile creare %@", e->remote, *e->error_seen));
          break;
        }
        case Stage::opening: {
          if (!e->reply) break;
          auto handle = client.handle_result(take(*e));  // a failed open gives its place back
          if (!handle) {
            e->slot = false;
            failed(*e, status_error("Impossibile creare %@", e->remote, handle.error()));
            break;
          }
          e->handle = *handle;
          if (stopped) {
            request(sends, fxp_close, Writer().str(e->handle), {});
            remove_temp();
            give_up(*e);
            break;
          }
          // The close follows the writes on the wire: a server takes the requests of one handle in order, and
          // every answer is still checked before the file replaces its target.
          auto record = [e](Result<Reply> reply) {
            auto status = Client::expect_ok(std::move(reply));
            if (!status && !e->error_seen) e->error_seen = status.error();
            --e->pending;
          };
          std::string_view rest(e->data);
          std::uint64_t offset = 0;
          do {
            auto piece = rest.substr(0, client.write_size());
            request(sends, fxp_write, Writer().str(e->handle).u64(offset).str(piece), record);
            ++e->pending;
            offset += piece.size();
            rest.remove_prefix(piece.size());
          } while (!rest.empty());
          request(sends, fxp_close, Writer().str(e->handle), record);
          ++e->pending;
          e->stage = Stage::writing;
          break;
        }
        case Stage::writing:
          if (e->pending) break;
          client.forget_handle();
          e->slot = false;
          if (e->error_seen) {
            remove_temp();
            failed(*e, {"Scrittura di %@ fallita", e->name, error_text(*e->error_seen)});
          } else {
            e->stage = Stage::ready;
          }
          [[fallthrough]];
        case Stage::ready:
          if (e->stage == Stage::ready && stopped) {
            remove_temp();
            e->stage = Stage::abandoned;
          }
          break;
        case Stage::replacing:
          if (!e->reply) break;
          take(*e);  // plain rename refuses an existing target: it was removed first
          e->stage = Stage::renaming;
          ask(sends, e, fxp_rename, Writer().str(e->temp).str(e->remote));
          break;
        case Stage::renaming:
          if (!e->reply) break;
          if (auto renamed = Client::expect_ok(take(*e)); renamed) {
            e->stage = Stage::done;
          } else {
            remove_temp();
            failed(*e, status_error("Impossibile creare %@", e->remote, renamed.error()));
          }
          break;
        default: break;
      }
    }
    // A file replaces its target only when every entry before it is in place, so nothing after a failure lands.
    if (!stopped) {
      for (auto& e : entries) {
        if (e->stage == Stage::done || e->stage == Stage::renaming || e->stage == Stage::replacing) continue;
        if (e->stage != Stage::ready) break;
        if (client.has_extension("posix-rename@openssh.com")) {
          e->stage = Stage::renaming;
          ask(sends, e, fxp_extended, Writer().str("posix-rename@openssh.com").str(e->temp).str(e->remote));
        } else {
          e->stage = Stage::replacing;
          ask(sends, e, fxp_remove, Writer().str(e->remote));
        }
      }
    }
    send_all(lock, sends);
  }

  std::deque<std::shared_ptr<UpEntry>> entries;
  std::uint64_t bytes = 0;
};

struct Upload {
  ProgressReporter& reporter;
  Client& client;
  std::shared_ptr<UpWindow> window = std::make_shared<UpWindow>(client);
  std::set<std::pair<dev_t, ino_t>> folders;  // entered once each: a link back up cannot loop

  Outcome item(const std::string& local, const std::string& remote_folder, const std::string& name,
               const std::shared_ptr<UpEntry>& parent);
  Outcome folder(const std::string& local, const std::string& remote, const std::shared_ptr<UpEntry>& parent);
  Outcome small(const std::string& local, const std::string& remote_folder, const std::string& name,
                std::uint64_t total, const std::shared_ptr<UpEntry>& parent);
  Outcome file(const std::string& local, const std::string& remote_folder, const std::string& name,
               std::uint64_t total);
};

Outcome Upload::item(const std::string& local, const std::string& remote_folder, const std::string& name,
                     const std::shared_ptr<UpEntry>& parent) {
  if (reporter.cancelled()) return std::unexpected(cancelled);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::string remote = child_path(remote_folder, name);
  if (S_ISDIR(st.st_mode)) {
    if (!folders.insert({st.st_dev, st.st_ino}).second) return {};
    return folder(local, remote, parent);
  }
  // Pipes, sockets and devices have no content to copy (and opening a pipe would wait for a writer).
  if (!S_ISREG(st.st_mode)) return {};
  auto total = static_cast<std::uint64_t>(st.st_size);
  if (total <= small_file) return small(local, remote_folder, name, total, parent);
  // A large file goes alone, after everything before it is in place.
  if (auto drained = window->drain(reporter); !drained) return drained;
  return file(local, remote_folder, name, total);
}

Outcome Upload::folder(const std::string& local, const std::string& remote, const std::shared_ptr<UpEntry>& parent) {
  if (window->make_room(reporter, 0, false) == Window::Room::stopped) return std::unexpected(stopped_walk);
  auto entry = std::make_shared<UpEntry>();
  entry->folder = true;
  entry->remote = remote;
  entry->parent = parent;
  window->add(reporter, entry);
  std::unique_ptr<DIR, CloseDir> dir(::opendir(local.c_str()));
  if (!dir) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (!d) {
      // A scan that stops part-way is not a complete copy.
      if (errno != 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string child = local.ends_with('/') ? local + name : local + "/" + name;
    if (auto done = item(child, remote, name, entry); !done) return done;
  }
  return {};
}

// A small file is read whole and goes through the window; its copy lands under a temporary name beside the
// target and replaces it once complete.
Outcome Upload::small(const std::string& local, const std::string& remote_folder, const std::string& name,
                      std::uint64_t total, const std::shared_ptr<UpEntry>& parent) {
  auto entry = std::make_shared<UpEntry>();
  entry->remote = child_path(remote_folder, name);
  entry->temp = child_path(remote_folder, temp_name(name));
  entry->name = name;
  entry->parent = parent;
  {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    entry->data.resize(total);
    std::size_t at = 0;
    for (;;) {
      if (at == entry->data.size()) entry->data.resize(at + 65536);  // it grew since it was examined
      ssize_t n = ::read(fd, entry->data.data() + at, entry->data.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error("Lettura di %@ fallita", local, errno));
      }
      if (n == 0) break;
      at += static_cast<std::size_t>(n);
    }
    entry->data.resize(at);
    entry->total = at;
  }
  switch (window->make_room(reporter, entry->data.size(), true)) {
    case Window::Room::stopped: return std::unexpected(stopped_walk);
    case Window::Room::no_handle:
      return std::unexpected(
          status_error("Impossibile creare %@", entry->remote, Error{Error::Kind::limit, 0, "Handle limit reached"}));
    case Window::Room::ok: break;
  }
  entry->slot = true;
  window->add(reporter, std::move(entry));
  return {};
}

Outcome Upload::file(const std::string& local, const std::string& remote_folder, const std::string& name,
                     std::uint64_t total) {
  std::string target = child_path(remote_folder, name);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });

  // The earlier remote file stays whole until the new one is complete.
  std::string temp = child_path(remote_folder, temp_name(name));
  auto handle = client.open(temp, fxf_write | fxf_creat | fxf_trunc | fxf_excl);
  if (!handle) return std::unexpected(status_error("Impossibile creare %@", target, handle.error()));
  // A large file also goes over the client's second lane once it is open: one SSH channel carries only as much
  // as the server's flow-control window per round trip.
  bool use_lane = total >= lane_file;
  if (use_lane) client.want_lane();
  std::future<Result<Reply>> lane_opening;
  std::optional<std::string> lane_handle;
  auto lane_answer = [&](bool wait) {
    if (!lane_opening.valid()) return;
    if (!wait && lane_opening.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (auto h = client.handle_result(lane_opening.get())) lane_handle = *h;
  };
  auto remove_temp = [&] { (void)client.call(fxp_remove, Writer().str(temp)); };
  std::uint64_t done = 0;
  auto abandon = [&](lib::CommandError error) -> Outcome {
    client.release_handle(*handle);
    lane_answer(true);
    if (lane_handle) {
      client.send_on(1, fxp_close, Writer().str(*lane_handle), [](Result<Reply>) {});
      client.forget_handle();
    }
    remove_temp();
    return std::unexpected(std::move(error));
  };
  reporter.report(name, 0, total, true);
  {
    FileWriter writer(client, *handle);
    std::string buffer(upload_chunk(client), '\0');
    for (;;) {
      if (reporter.cancelled()) {
        (void)writer.finish();
        return abandon(cancelled);
      }
      if (use_lane && !lane_opening.valid() && client.lane_ready()) {
        use_lane = false;
        if (client.take_handle()) lane_opening = client.request_on(1, fxp_open, Writer().str(temp).u32(fxf_write).u32(0));
      }
      if (!lane_handle) {
        lane_answer(false);
        if (lane_handle) writer.add_lane(*lane_handle);
      }
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        (void)writer.finish();
        return abandon(io_error("Lettura di %@ fallita", local, error));
      }
      if (n == 0) break;
      if (auto sent = writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !sent) {
        (void)writer.finish();
        return abandon({"Scrittura di %@ fallita", name, error_text(sent.error())});
      }
      done += static_cast<std::uint64_t>(n);
      reporter.report(name, done, total, false);
    }
    // The close follows the writes on the wire without waiting for their answers: a server takes the requests
    // of one handle in order, and every write's answer is still checked before the file replaces the target.
    auto closing = client.request(fxp_close, Writer().str(*handle));
    lane_answer(true);
    std::future<Result<Reply>> lane_closing;
    if (lane_handle) lane_closing = client.request_on(1, fxp_close, Writer().str(*lane_handle));
    auto finished = writer.finish();
    auto closed = Client::expect_ok(closing.get());
    client.forget_handle();
    if (lane_closing.valid()) {
      auto lane_closed = Client::expect_ok(lane_closing.get());
      client.forget_handle();
      if (closed && !lane_closed) closed = lane_closed;
    }
    if (!finished || !closed) {
      remove_temp();
      return std::unexpected(
          lib::CommandError{"Scrittura di %@ fallita", name, error_text(!finished ? finished.error() : closed.error())});
    }
  }
  auto replaced = client.posix_rename(temp, target);
  if (!replaced && replaced.error().is_status(fx_op_unsupported)) {
    (void)client.remove(target);  // plain rename refuses an existing target
    replaced = client.rename(temp, target);
  }
  if (!replaced) {
    remove_temp();
    return std::unexpected(status_error("Impossibile creare %@", target, replaced.error()));
  }
  reporter.report(name, done, total, true);
  return {};
}

// The final component of a local path: separators at the end and "." components do not count.
std::string local_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name;
  for (const auto& part : p) {
    auto s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    name = s;
  }
  if (name == "..") return "";
  return name;
}

// ---- download

std::string local_target(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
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
      auto stat = *std::exchange(e->stat, std::nullopt);
      if (stat && stat->type == fxp_attrs) {
        Reader r(stat->body);
        auto attrs = r.attrs();
        if (r.ok() && attrs.size) e->total = *attrs.size;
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
  std::set<std::string> folders;  // canonical remote folders entered: a link back up cannot loop

  Outcome item(const std::string& remote, const std::string& local, bool is_dir, std::uint64_t size);
  Outcome copy(DownEntry& e);
};

Outcome Download::item(const std::string& remote, const std::string& local, bool is_dir, std::uint64_t size) {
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
  if (auto canonical = client.realpath(remote); canonical && !folders.insert(*canonical).second) return {};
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
  for (const auto& e : *entries) {
    if (!safe_local_name(e.name))
      return std::unexpected(lib::CommandError{"Impossibile creare %@", local_target(local, e.name)});
    // Sockets, devices and pipes hold nothing to copy.
    if (!e.isDir && !e.isLink && e.special) continue;
    // A link's listed size is the link's own: its target's size is unknown until its STAT.
    std::uint64_t size = e.isLink ? window_bytes : e.size;
    if (auto done = item(child_path(remote, e.name), local_target(local, e.name), e.isDir, size); !done) return done;
  }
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
  std::uint64_t total = e.total;
  if (e.open_error) return std::unexpected(status_error("Impossibile aprire %@", e.remote, *e.open_error));

  // The user's earlier copy stays whole until the new one is complete.
  auto slash = local.rfind('/');
  std::string folder = slash == std::string::npos ? "" : local.substr(0, slash + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder + temp_name(last_component(local));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(io_error("Impossibile creare %@", local, errno));
  std::uint64_t done = 0;
  auto abandon = [&](lib::CommandError error) -> Outcome {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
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
    reporter.report(name, done, total, false);
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(io_error("Scrittura di %@ fallita", local, errno));
  if (::rename(temp.c_str(), local.c_str()) != 0) return abandon(io_error("Impossibile creare %@", local, errno));
  reporter.report(name, done, total, true);
  return {};
}

// ---- delete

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

std::expected<void, lib::CommandError> upload(ProgressReporter& reporter, Client& client,
                                              const std::vector<std::string>& paths, const std::string& into) {
  Upload job{reporter, client};
  Outcome walked;
  for (const auto& path : paths)
    if (walked = job.item(path, into, local_name(path), nullptr); !walked) break;
  return job.window->drain(reporter, walked);
}

std::expected<void, lib::CommandError> download(ProgressReporter& reporter, Client& client,
                                                const std::vector<std::pair<std::string, bool>>& items,
                                                const std::string& into) {
  Download job{reporter, client};
  Outcome walked;
  for (const auto& [remote, is_dir] : items) {
    std::string name = last_component(remote);
    std::string local = local_target(into, name);
    if (!safe_local_name(name)) {
      walked = std::unexpected(lib::CommandError{"Impossibile creare %@", local});
      break;
    }
    // An item's size is unknown until its STAT: it enters the window alone.
    if (walked = job.item(remote, local, is_dir, window_bytes); !walked) break;
  }
  return job.window->drain(reporter, walked);
}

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
