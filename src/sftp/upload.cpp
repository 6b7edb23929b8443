#include "src/sftp/upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <future>
#include <set>

#include "src/sftp/pipeline.hpp"
#include "src/sftp/remote.hpp"
#include "src/sftp/transfer.hpp"

namespace sftp {

namespace {

// Bytes per local read of an upload: one write request's worth.
std::size_t upload_chunk(const Client& client) { return client.write_size(); }

// What an upload learns of the file it replaces.
struct Earlier {
  bool exists = false;
  bool folder = false;                // never moved aside: the copy's rename then fails on it, as it always did
  std::optional<std::uint32_t> mode;  // its permission bits
};

Earlier earlier_of(const Result<Attrs>& attrs) {
  Earlier e;
  if (!attrs) return e;  // none there, or none to be known: the copy is made as a new file
  e.exists = true;
  e.folder = attrs->is_dir();
  if (attrs->permissions && attrs->type() == mode_regular) e.mode = *attrs->permissions & kept_mode_bits;
  return e;
}

Writer set_mode(const std::string& handle, std::uint32_t mode) {
  return std::move(Writer().str(handle).u32(attr_permissions).u32(mode));
}

// A folder or a small file of an upload on its way through the window. A file's copy is made under a temporary
// name beside its target (a link's target: the link stays), takes the earlier copy's permission bits and replaces
// it once complete; where no such copy can be made it is written straight into the target, in its turn.
struct UpEntry {
  enum class Stage {
    idle, making, checking,
    opening,      // LSTAT of the target and OPEN of the temporary name
    resolving,    // the target is a link: REALPATH of it
    writing,      // writes and close in flight
    ready,        // complete beside its target
    setting_aside, moving_in, renaming,
    waiting,      // for its turn to be written in place
    opening_in_place,
    done, failed, abandoned
  };
  bool folder = false;
  std::string remote;  // the folder, or the file's target as the user named it
  std::string target;  // the file replaced: `remote`, or where its link leads
  std::string temp, name, data;
  std::uint64_t total = 0;
  std::shared_ptr<UpEntry> parent;  // a folder of this upload that has to exist first
  Stage stage = Stage::idle;
  bool slot = false;                   // holds a place under the server's handle limit
  std::optional<Result<Reply>> reply;  // the answer to the step in flight
  std::optional<Result<Reply>> lstat;  // the target's, asked beside the temporary name's OPEN
  bool resolved = false;               // the link was followed once
  Earlier earlier;
  bool in_place = false;
  bool mode_refused = false;           // the copy could not take the earlier one's mode
  std::optional<Error> error_seen;     // the folder's MKDIR, or the first failed write
  unsigned pending = 0;                // writes and close unanswered
  std::string handle, aside;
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
    if (e.slot) client.forget_handle();
    e.slot = false;
    e.error = std::move(error);
    e.stage = Stage::failed;
  }
  // After a failed OPEN gave the entry's place back: the place again, for the next OPEN (nothing else on this
  // thread took it meanwhile).
  bool keep_place(UpEntry& e) {
    if (!e.slot) e.slot = client.take_handle();
    return e.slot;
  }
  void open_temp(Sends& sends, const std::shared_ptr<UpEntry>& e) {
    e->stage = Stage::opening;
    request(sends, fxp_lstat, Writer().str(e->target), [e](Result<Reply> reply) { e->lstat = std::move(reply); });
    ask(sends, e, fxp_open, Writer().str(e->temp).u32(fxf_write | fxf_creat | fxf_trunc | fxf_excl).u32(0));
  }
  // The data, then the close: a server takes the requests of one handle in order, and every answer is still
  // checked before the file replaces its target.
  void write_all(Sends& sends, const std::shared_ptr<UpEntry>& e) {
    auto record = [e](Result<Reply> reply) {
      auto status = Client::expect_ok(std::move(reply));
      if (!status && !e->error_seen) e->error_seen = status.error();
      --e->pending;
    };
    if (!e->in_place && e->earlier.mode) {
      ++e->pending;
      request(sends, fxp_fsetstat, set_mode(e->handle, *e->earlier.mode), [e](Result<Reply> reply) {
        if (!Client::expect_ok(std::move(reply))) e->mode_refused = true;
        --e->pending;
      });
    }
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
            open_temp(sends, e);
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
          auto attrs = attrs_reply(take(*e));
          if (attrs && attrs->is_dir())
            e->stage = Stage::done;
          else
            failed(*e, status_error("Impossibile creare %@", e->remote, *e->error_seen));
          break;
        }
        case Stage::opening: {
          if (!e->reply || !e->lstat) break;
          auto handle = client.handle_result(take(*e));  // a failed open gives its place back
          auto attrs = attrs_reply(*std::exchange(e->lstat, std::nullopt));
          if (handle) e->handle = *handle;
          else e->slot = false;
          if (attrs && attrs->is_link() && !e->resolved) {
            // The file the link names is the one replaced: its copy goes beside it.
            if (handle) {
              request(sends, fxp_close, Writer().str(e->handle), {});
              remove_temp();
            }
            if (!keep_place(*e)) {
              failed(*e, status_error("Impossibile creare %@", e->remote, Error{Error::Kind::limit, 0, "Handle limit reached"}));
              break;
            }
            e->resolved = true;
            e->stage = Stage::resolving;
            ask(sends, e, fxp_realpath, Writer().str(e->target));
            break;
          }
          e->earlier = earlier_of(attrs);
          if (!handle) {
            if (!no_temp_here(handle.error())) {
              failed(*e, status_error("Impossibile creare %@", e->remote, handle.error()));
            } else if (keep_place(*e)) {
              e->stage = Stage::waiting;
            } else {
              failed(*e, status_error("Impossibile creare %@", e->remote, Error{Error::Kind::limit, 0, "Handle limit reached"}));
            }
            break;
          }
          if (stopped) {
            request(sends, fxp_close, Writer().str(e->handle), {});
            remove_temp();
            give_up(*e);
            break;
          }
          write_all(sends, e);
          break;
        }
        case Stage::resolving: {
          if (!e->reply) break;
          if (auto real = first_name_reply(take(*e)); real && !real->empty() && !stopped) {
            e->target = *real;
            e->temp = folder_part(*real) + temp_name(last_component(*real));
            open_temp(sends, e);
          } else if (stopped) {
            give_up(*e);
          } else {
            e->stage = Stage::waiting;  // written through the link, as the server follows it
          }
          break;
        }
        case Stage::writing:
          if (e->pending) break;
          if (e->error_seen) {
            if (!e->in_place) remove_temp();
            failed(*e, {"Scrittura di %@ fallita", e->name, error_text(*e->error_seen)});
            break;
          }
          if (e->in_place) {
            client.forget_handle();
            e->slot = false;
            e->stage = Stage::done;
            break;
          }
          if (e->mode_refused) {
            // Its place stays with it for the open in place.
            remove_temp();
            e->stage = Stage::waiting;
            break;
          }
          client.forget_handle();
          e->slot = false;
          e->stage = Stage::ready;
          [[fallthrough]];
        case Stage::ready:
          if (e->stage == Stage::ready && stopped) {
            remove_temp();
            e->stage = Stage::abandoned;
          }
          break;
        case Stage::waiting:
          if (stopped) give_up(*e);
          break;
        case Stage::opening_in_place: {
          if (!e->reply) break;
          auto handle = client.handle_result(take(*e));
          if (!handle) {
            e->slot = false;
            failed(*e, status_error("Impossibile creare %@", e->remote, handle.error()));
            break;
          }
          // The target is cut to nothing now: it gets its content even when the job stops meanwhile.
          e->handle = *handle;
          e->in_place = true;
          write_all(sends, e);
          break;
        }
        case Stage::setting_aside:
          if (!e->reply) break;
          if (auto moved = Client::expect_ok(take(*e)); moved) {
            e->stage = Stage::moving_in;
            ask(sends, e, fxp_rename, Writer().str(e->temp).str(e->target));
          } else {
            remove_temp();
            failed(*e, status_error("Impossibile creare %@", e->remote, moved.error()));
          }
          break;
        case Stage::moving_in:
          if (!e->reply) break;
          if (auto renamed = Client::expect_ok(take(*e)); renamed) {
            request(sends, fxp_remove, Writer().str(e->aside), {});
            e->stage = Stage::done;
          } else {
            // The earlier copy goes back to its name.
            request(sends, fxp_rename, Writer().str(e->aside).str(e->target), {});
            remove_temp();
            failed(*e, status_error("Impossibile creare %@", e->remote, renamed.error()));
          }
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
    // A file replaces its target (or is written into it) only when every entry before it is in place, so nothing
    // after a failure lands.
    if (!stopped) {
      for (auto& e : entries) {
        switch (e->stage) {
          case Stage::done:
          case Stage::renaming:
          case Stage::setting_aside:
          case Stage::moving_in: continue;
          case Stage::writing:
            if (e->in_place) continue;
            break;
          case Stage::waiting:
            // The entries after it wait for this open's answer: a folder that takes no new names may refuse the
            // file too, and then nothing after it may land.
            e->stage = Stage::opening_in_place;
            ask(sends, e, fxp_open, Writer().str(e->target).u32(fxf_write | fxf_creat | fxf_trunc).u32(0));
            break;
          case Stage::ready:
            if (client.has_extension("posix-rename@openssh.com")) {
              e->stage = Stage::renaming;
              ask(sends, e, fxp_extended, Writer().str("posix-rename@openssh.com").str(e->temp).str(e->target));
            } else if (e->earlier.exists && !e->earlier.folder) {
              // Plain rename refuses an existing target: the earlier copy steps aside first, and comes back if the
              // new one cannot take its place.
              e->aside = folder_part(e->target) + aside_name(last_component(e->target));
              e->stage = Stage::setting_aside;
              ask(sends, e, fxp_rename, Writer().str(e->target).str(e->aside));
            } else {
              e->stage = Stage::renaming;
              ask(sends, e, fxp_rename, Writer().str(e->temp).str(e->target));
            }
            continue;
          default: break;
        }
        break;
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
  Loops loops;

  // A local folder being walked: which folder it is, its names, read whole when it was entered (so no scan stays
  // open per level), and the next one to take. The folders entered and not yet finished are held in a list of the
  // job's own, not on the thread's stack; they are the ancestors of the entry being entered.
  struct Level {
    std::pair<dev_t, ino_t> id;
    std::string local, remote;
    std::shared_ptr<UpEntry> entry;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;

  Outcome item(const std::string& local, const std::string& into, const std::string& name);
  Outcome enter(const std::string& local, const std::string& remote_folder, const std::string& name,
                const std::shared_ptr<UpEntry>& parent);
  Outcome folder(const std::string& local, const std::string& remote, const std::shared_ptr<UpEntry>& parent,
                 std::pair<dev_t, ino_t> id);
  Outcome small(const std::string& local, const std::string& remote_folder, const std::string& name,
                std::uint64_t total, const std::shared_ptr<UpEntry>& parent);
  Outcome file(const std::string& local, const std::string& remote_folder, const std::string& name,
               std::uint64_t total);
};

// The item, then everything under it in the order of the scans, each folder's content before its next sibling.
Outcome Upload::item(const std::string& local, const std::string& into, const std::string& name) {
  if (auto entered = enter(local, into, name, nullptr); !entered) return entered;
  while (!levels.empty()) {
    auto& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    std::string child_name = std::move(level.names[level.next++]);
    std::string child = local_child(level.local, child_name);
    std::string remote = level.remote;
    auto parent = level.entry;
    if (auto entered = enter(child, remote, child_name, parent); !entered) return entered;
  }
  return {};
}

Outcome Upload::enter(const std::string& local, const std::string& remote_folder, const std::string& name,
                      const std::shared_ptr<UpEntry>& parent) {
  if (reporter.cancelled()) return std::unexpected(cancelled);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::string remote = child_path(remote_folder, name);
  if (S_ISDIR(st.st_mode)) {
    // Only a folder that holds this one is a loop: any other folder is copied, also when it was copied before
    // through another name.
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::any_of(levels.begin(), levels.end(), [&](const Level& l) { return l.id == id; })) {
      loops.add(local);
      return {};
    }
    return folder(local, remote, parent, id);
  }
  // Pipes, sockets and devices have no content to copy (and opening a pipe would wait for a writer).
  if (!S_ISREG(st.st_mode)) return {};
  auto total = static_cast<std::uint64_t>(st.st_size);
  if (total <= small_file) return small(local, remote_folder, name, total, parent);
  // A large file goes alone, after everything before it is in place.
  if (auto drained = window->drain(reporter); !drained) return drained;
  return file(local, remote_folder, name, total);
}

// The remote folder into the window, and the local one's names onto the list.
Outcome Upload::folder(const std::string& local, const std::string& remote, const std::shared_ptr<UpEntry>& parent,
                       std::pair<dev_t, ino_t> id) {
  if (window->make_room(reporter, 0, false) == Window::Room::stopped) return std::unexpected(stopped_walk);
  auto entry = std::make_shared<UpEntry>();
  entry->folder = true;
  entry->remote = remote;
  entry->parent = parent;
  window->add(reporter, entry);
  std::unique_ptr<DIR, CloseDir> dir(::opendir(local.c_str()));
  if (!dir) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (!d) {
      // A scan that stops part-way is not a complete copy.
      if (errno != 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
      break;
    }
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  levels.push_back({id, local, remote, std::move(entry), std::move(names)});
  return {};
}

// A small file is read whole and goes through the window; its copy lands under a temporary name beside the
// target and replaces it once complete.
Outcome Upload::small(const std::string& local, const std::string& remote_folder, const std::string& name,
                      std::uint64_t total, const std::shared_ptr<UpEntry>& parent) {
  auto entry = std::make_shared<UpEntry>();
  entry->remote = entry->target = child_path(remote_folder, name);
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

// Puts a complete copy in place of its target. Without an atomic replace on the server, the earlier copy steps
// aside first and comes back when the new one cannot take its place, so one of the two is always there.
Result<void> put_in_place(Client& client, const std::string& temp, const std::string& target, const Earlier& earlier) {
  auto replaced = client.posix_rename(temp, target);
  if (replaced || !replaced.error().is_status(fx_op_unsupported)) return replaced;
  if (!earlier.exists || earlier.folder) return client.rename(temp, target);
  std::string aside = folder_part(target) + aside_name(last_component(target));
  if (auto moved = client.rename(target, aside); !moved) return moved;
  if (auto moved_in = client.rename(temp, target); !moved_in) {
    (void)client.rename(aside, target);
    return moved_in;
  }
  (void)client.remove(aside);
  return {};
}

Outcome Upload::file(const std::string& local, const std::string& remote_folder, const std::string& name,
                     std::uint64_t total) {
  const std::string shown = child_path(remote_folder, name);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });

  // The earlier remote file stays whole until the new one is complete beside it (beside the file a link names:
  // the link stays), and the new one takes its permission bits. Where no copy can be made beside it, the file is
  // written in place.
  std::string target = shown, temp;
  Result<Attrs> attrs = std::unexpected(Error{});
  Result<std::string> opened = std::unexpected(Error{});
  // The target's attributes are asked for beside the OPEN of the temporary name, not a round trip before it.
  auto open_beside = [&] {
    temp = folder_part(target) + temp_name(last_component(target));
    auto asked = client.request(fxp_lstat, Writer().str(target));
    opened = client.open(temp, fxf_write | fxf_creat | fxf_trunc | fxf_excl);
    attrs = attrs_reply(asked.get());
  };
  open_beside();
  bool in_place = false;
  if (attrs && attrs->is_link()) {
    // The file the link names is the one replaced: its copy goes beside that file.
    if (opened) {
      (void)client.close_handle(*opened);
      (void)client.remove(temp);
    }
    if (auto real = client.realpath(target)) {
      target = *real;
      open_beside();
    } else {
      in_place = true;  // through the link, which the server follows
    }
  }
  Earlier earlier = earlier_of(attrs);
  std::optional<std::string> handle;
  if (!in_place) {
    if (!opened && !no_temp_here(opened.error()))
      return std::unexpected(status_error("Impossibile creare %@", shown, opened.error()));
    if (opened && earlier.mode &&
        !Client::expect_ok(client.call(fxp_fsetstat, set_mode(*opened, *earlier.mode)))) {
      (void)client.close_handle(*opened);
      (void)client.remove(temp);
      opened = std::unexpected(Error{});
    }
    if (opened) handle = *opened;
    in_place = !handle;
  }
  if (in_place) {
    auto direct = client.open(target, fxf_write | fxf_creat | fxf_trunc);
    if (!direct) return std::unexpected(status_error("Impossibile creare %@", shown, direct.error()));
    handle = *direct;
  }
  const std::string& written = in_place ? target : temp;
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
  // Written in place, what came so far stays: the earlier copy is gone already.
  auto remove_temp = [&] {
    if (!in_place) (void)client.remove(temp);
  };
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
        if (client.take_handle())
          lane_opening = client.request_on(1, fxp_open, Writer().str(written).u32(fxf_write).u32(0));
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
      // A file that grew since it was examined: its total grows with it.
      total = std::max(total, done);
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
  if (!in_place) {
    if (auto replaced = put_in_place(client, temp, target, earlier); !replaced) {
      remove_temp();
      return std::unexpected(status_error("Impossibile creare %@", shown, replaced.error()));
    }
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

}  // namespace

std::expected<void, lib::CommandError> upload(ProgressReporter& reporter, Client& client,
                                              const std::vector<std::string>& paths, const std::string& into) {
  Upload job{reporter, client};
  Outcome walked;
  for (const auto& path : paths)
    if (walked = job.item(path, into, local_name(path)); !walked) break;
  if (walked) walked = job.loops.outcome();
  return job.window->drain(reporter, walked);
}

}  // namespace sftp
