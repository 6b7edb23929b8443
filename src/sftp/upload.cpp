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

// An OPEN whose attributes carry the permission bits a new file is made with, so that a copy has them from its
// start and keeps them where the server refuses to change them later.
Writer open_with_mode(const std::string& path, std::uint32_t flags, std::uint32_t mode) {
  return std::move(Writer().str(path).u32(flags).u32(attr_permissions).u32(mode));
}
constexpr std::uint32_t create_beside = fxf_write | fxf_creat | fxf_trunc | fxf_excl;
constexpr std::uint32_t write_in_place = fxf_write | fxf_creat | fxf_trunc;

// An OPEN of a temporary name given up by a cancel may still make the file: once the handle its answer brings is
// closed, the name goes too (not before: some servers make the file only at its close).
Client::Care remove_if_late(Client& client, std::string temp) {
  return {false, [&client, temp = std::move(temp)] { client.send(fxp_remove, Writer().str(temp), [](Result<Reply>) {}); }};
}

const Error handle_limit{Error::Kind::limit, 0, "Handle limit reached"};

// The bits the copy of a local file carries: its own, without the set-id bits.
std::uint32_t local_mode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0644;
  return st.st_mode & kept_mode_bits;
}

// What the FSTAT of a finished copy says against what was sent: an error when the server kept less (or more) than
// it answered OK to. A server that cannot tell is taken at its word; a request lost or given up is a failure.
std::optional<Error> kept_all(const Result<Attrs>& attrs, std::uint64_t sent) {
  if (!attrs) return attrs.error().kind == Error::Kind::status ? std::nullopt : std::optional(attrs.error());
  if (attrs->size && *attrs->size != sent) return Error{Error::Kind::unexpected, 0, not_kept_key};
  return std::nullopt;
}
// Whether the FSTAT of a copy shows the bits `mode` already (its OPEN gave them): a refused FSETSTAT of that mode
// then costs nothing.
bool has_mode(const Result<Attrs>& attrs, std::uint32_t mode) {
  return attrs && attrs->permissions && (*attrs->permissions & kept_mode_bits) == mode;
}
lib::CommandError write_failed(const std::string& name, const Error& error) {
  return {"Scrittura di %@ fallita", name, error_text(error)};
}

// A folder or a small file of an upload on its way through the window. A file's copy is made under a temporary
// name beside its target (a link's target: the link stays), with the local file's permission bits or the earlier
// copy's, checked against what was sent, and replaces the earlier copy once complete; where no such copy can be
// made it is written straight into the target, in its turn.
struct UpEntry {
  enum class Stage {
    idle, making, checking,
    opening,      // LSTAT of the target and OPEN of the temporary name
    resolving,    // the target is a link: REALPATH of it
    writing,      // the mode and the writes in flight
    closing,      // FSTAT and CLOSE in flight
    ready,        // complete beside its target
    setting_aside, moving_in, renaming,
    restoring,    // the earlier copy on its way back to its name
    waiting,      // for its turn to be written in place
    opening_in_place,
    done, failed, abandoned
  };
  bool folder = false;
  std::string remote;  // the folder, or the file's target as the user named it
  std::string target;  // the file replaced: `remote`, or where its link leads
  std::string temp, name, data;
  std::uint64_t total = 0;
  std::uint32_t mode = 0644;        // the local file's permission bits
  std::shared_ptr<UpEntry> parent;  // a folder of this upload that has to exist first
  Stage stage = Stage::idle;
  bool slot = false;                   // holds a place under the server's handle limit
  std::optional<Result<Reply>> reply;  // the answer to the step in flight
  std::optional<Result<Reply>> lstat;  // the target's, asked beside the temporary name's OPEN
  std::optional<Result<Reply>> fstat;  // the copy's, once written
  bool examined = false;               // `earlier` holds what the LSTAT said
  bool resolved = false;               // the link was followed once
  bool visible = false;                // the folder refused the hidden temporary name: a visible one is tried
  Earlier earlier;
  bool in_place = false;
  std::optional<Error> mode_refused;  // the FSETSTAT's refusal
  std::optional<Error> error_seen;    // the folder's MKDIR, or the first failed write
  unsigned pending = 0;               // requests of the step unanswered
  std::string handle, aside;
  std::optional<lib::CommandError> error;
  std::optional<lib::CommandError> then;  // what a restore of the earlier copy ends with (none: a stop)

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

  void ask(Sends& sends, const std::shared_ptr<UpEntry>& e, std::uint8_t type, Writer body, Client::Care care = {}) {
    request(sends, type, std::move(body), [e](Result<Reply> reply) { e->reply = std::move(reply); }, std::move(care));
  }
  // A step that decides where the user's file is: its answer is waited for through a cancel.
  void ask_firmly(Sends& sends, const std::shared_ptr<UpEntry>& e, std::uint8_t type, Writer body) {
    ask(sends, e, type, std::move(body), Client::through_cancel);
  }
  Result<Reply> take(UpEntry& e) { return *std::exchange(e.reply, std::nullopt); }
  void release_slot(UpEntry& e) {
    if (e.slot) client.forget_handle();
    e.slot = false;
  }
  void give_up(UpEntry& e) {
    release_slot(e);
    e.stage = Stage::abandoned;
  }
  void failed(UpEntry& e, lib::CommandError error) {
    release_slot(e);
    e.error = std::move(error);
    e.stage = Stage::failed;
  }
  void cannot_create(UpEntry& e, const Error& error) { failed(e, status_error("Impossibile creare %@", e.remote, error)); }
  // After a failed OPEN gave the entry's place back: the place again, for the next OPEN (nothing else on this
  // thread took it meanwhile).
  bool keep_place(UpEntry& e) {
    if (!e.slot) e.slot = client.take_handle();
    return e.slot;
  }
  void open_temp(Sends& sends, const std::shared_ptr<UpEntry>& e) {
    e->stage = Stage::opening;
    if (!e->examined)
      request(sends, fxp_lstat, Writer().str(e->target), [e](Result<Reply> reply) { e->lstat = std::move(reply); });
    ask(sends, e, fxp_open, open_with_mode(e->temp, create_beside, e->mode), remove_if_late(client, e->temp));
  }
  // The close, then the removal of the temporary name (in this order: some servers make the file at its close).
  void drop_temp(Sends& sends, UpEntry& e) {
    request(sends, fxp_close, Writer().str(e.handle), {});
    request(sends, fxp_remove, Writer().str(e.temp), {});
  }
  void remove_temp(Sends& sends, UpEntry& e) { request(sends, fxp_remove, Writer().str(e.temp), {}); }
  // The earlier copy's mode on the copy beside it, then the data. Into a file in place everything goes through a
  // cancel: cut short, it would keep neither copy.
  void write_all(Sends& sends, const std::shared_ptr<UpEntry>& e) {
    Client::Care care{e->in_place, {}};
    auto record = [e](Result<Reply> reply) {
      auto status = Client::expect_ok(std::move(reply));
      if (!status && !e->error_seen) e->error_seen = status.error();
      --e->pending;
    };
    if (!e->in_place && e->earlier.mode) {
      ++e->pending;
      request(sends, fxp_fsetstat, set_mode(e->handle, *e->earlier.mode), [e](Result<Reply> reply) {
        auto set = Client::expect_ok(std::move(reply));
        if (!set && set.error().kind == Error::Kind::status) e->mode_refused = set.error();
        else if (!set && !e->error_seen) e->error_seen = set.error();
        --e->pending;
      });
    }
    std::string_view rest(e->data);
    std::uint64_t offset = 0;
    while (!rest.empty()) {
      auto piece = rest.substr(0, client.write_size());
      request(sends, fxp_write, Writer().str(e->handle).u64(offset).str(piece), record, care);
      ++e->pending;
      offset += piece.size();
      rest.remove_prefix(piece.size());
    }
    e->stage = Stage::writing;
    if (!e->pending) close_copy(sends, e);  // an empty file: nothing to wait for
  }
  // Once every write is answered (a server may serve the writes of a handle side by side): the size the server
  // holds, then the close.
  void close_copy(Sends& sends, const std::shared_ptr<UpEntry>& e) {
    Client::Care care{e->in_place, {}};
    e->pending = 2;
    request(sends, fxp_fstat, Writer().str(e->handle), [e](Result<Reply> reply) {
      e->fstat = std::move(reply);
      --e->pending;
    }, care);
    request(sends, fxp_close, Writer().str(e->handle), [e](Result<Reply> reply) {
      auto closed = Client::expect_ok(std::move(reply));
      if (!closed && !e->error_seen) e->error_seen = closed.error();
      --e->pending;
    }, care);
    e->stage = Stage::closing;
  }
  // The earlier copy back to its name; `then` is what the entry ends with.
  void restore(Sends& sends, const std::shared_ptr<UpEntry>& e, std::optional<lib::CommandError> then) {
    e->then = std::move(then);
    e->stage = Stage::restoring;
    ask_firmly(sends, e, fxp_rename, Writer().str(e->aside).str(e->target));
  }
  // A file written in place after a cancel: a new one is removed, a replaced one is written to its end; the answer
  // says which. After another file's failure the same, said by that failure.
  void cut_in_place(Sends& sends, UpEntry& e) {
    request(sends, fxp_close, Writer().str(e.handle), {});
    request(sends, fxp_remove, Writer().str(e.target), {});
    release_slot(e);
    if (was_cancelled) failed(e, {removed_key, e.remote});
    else e.stage = Stage::abandoned;
  }

  // Under the lock: moves every entry on from the answers that came in, then sends what that asks for.
  void pump(std::unique_lock<std::mutex>& lock) {
    seen = changes;
    Sends sends;
    for (auto& e : entries) {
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
            cannot_create(*e, *e->error_seen);
          break;
        }
        case Stage::opening: {
          if (!e->reply || (!e->examined && !e->lstat)) break;
          auto handle = client.handle_result(take(*e));  // a failed open gives its place back
          if (handle) e->handle = *handle;
          else e->slot = false;
          if (!e->examined) {
            auto attrs = attrs_reply(*std::exchange(e->lstat, std::nullopt));
            // Whether there is an earlier copy, and where, is asked before anything is put anywhere.
            bool lost = !attrs && attrs.error().kind != Error::Kind::status;
            if (lost || (attrs && attrs->is_link() && !e->resolved)) {
              if (handle) drop_temp(sends, *e);
              if (lost) {
                cannot_create(*e, attrs.error());
              } else if (!keep_place(*e)) {
                cannot_create(*e, handle_limit);
              } else {
                // The file the link names is the one replaced: its copy goes beside it.
                e->resolved = true;
                e->stage = Stage::resolving;
                ask(sends, e, fxp_realpath, Writer().str(e->target));
              }
              break;
            }
            e->earlier = earlier_of(attrs);
            e->examined = true;
          }
          if (!handle) {
            // Only a folder that takes no such name sends the copy elsewhere: a visible name first, then the
            // target itself. A request given up or lost is a failure.
            if (!no_temp_here(handle.error())) {
              cannot_create(*e, handle.error());
            } else if (!keep_place(*e)) {
              cannot_create(*e, handle_limit);
            } else if (!e->visible) {
              e->visible = true;
              e->temp = folder_part(e->target) + visible_temp_name(last_component(e->target));
              open_temp(sends, e);
            } else {
              e->stage = Stage::waiting;
            }
            break;
          }
          if (stopped) {
            drop_temp(sends, *e);
            give_up(*e);
            break;
          }
          write_all(sends, e);
          break;
        }
        case Stage::resolving: {
          if (!e->reply) break;
          auto real = first_name_reply(take(*e));
          if (!real || real->empty()) {
            cannot_create(*e, real ? Error{Error::Kind::unexpected, 0, "Empty name reply"} : real.error());
          } else if (stopped) {
            give_up(*e);
          } else {
            e->target = *real;
            e->temp = folder_part(*real) + temp_name(last_component(*real));
            open_temp(sends, e);
          }
          break;
        }
        case Stage::writing:
          if (e->pending) break;
          if (e->error_seen) {
            if (e->in_place) request(sends, fxp_close, Writer().str(e->handle), {});
            else drop_temp(sends, *e);
            failed(*e, write_failed(e->name, *e->error_seen));
          } else if (stopped && !e->in_place) {
            drop_temp(sends, *e);
            give_up(*e);
          } else {
            close_copy(sends, e);
          }
          break;
        case Stage::closing: {
          if (e->pending) break;
          release_slot(*e);  // closed, whatever the answer
          auto attrs = attrs_reply(*std::exchange(e->fstat, std::nullopt));
          auto problem = e->error_seen ? e->error_seen : kept_all(attrs, e->data.size());
          if (problem) {
            if (!e->in_place) remove_temp(sends, *e);
            failed(*e, write_failed(e->name, *problem));
          } else if (e->in_place) {
            if (stopped && was_cancelled) failed(*e, {written_whole_key, e->remote});
            else e->stage = Stage::done;
          } else if (stopped) {
            remove_temp(sends, *e);
            give_up(*e);
          } else {
            // A refused mode costs the mode, never the copy: unless the OPEN gave it the same bits already.
            if (e->mode_refused && has_mode(attrs, *e->earlier.mode)) e->mode_refused.reset();
            e->stage = Stage::ready;
          }
          break;
        }
        case Stage::ready:
          if (stopped) {
            remove_temp(sends, *e);
            give_up(*e);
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
            cannot_create(*e, handle.error());
            break;
          }
          // The target is cut to nothing now: a new file goes again after a stop, a replaced one gets its content.
          e->handle = *handle;
          e->in_place = true;
          if (stopped && !e->earlier.exists) cut_in_place(sends, *e);
          else write_all(sends, e);
          break;
        }
        case Stage::setting_aside: {
          if (!e->reply) break;
          auto moved = Client::expect_ok(take(*e));
          if (!moved && moved.error().kind == Error::Kind::status) {
            remove_temp(sends, *e);
            cannot_create(*e, moved.error());
          } else if (!moved) {
            // Lost: the earlier copy may have moved. It comes back if it did.
            restore(sends, e, status_error("Impossibile creare %@", e->remote, moved.error()));
          } else if (stopped) {
            restore(sends, e, std::nullopt);
          } else {
            e->stage = Stage::moving_in;
            ask_firmly(sends, e, fxp_rename, Writer().str(e->temp).str(e->target));
          }
          break;
        }
        case Stage::moving_in:
          if (!e->reply) break;
          if (auto renamed = Client::expect_ok(take(*e)); renamed) {
            request(sends, fxp_remove, Writer().str(e->aside), {});
            e->stage = Stage::done;
          } else {
            restore(sends, e, status_error("Impossibile creare %@", e->remote, renamed.error()));
          }
          break;
        case Stage::restoring: {
          if (!e->reply) break;
          auto back = Client::expect_ok(take(*e));
          remove_temp(sends, *e);
          if (!back && !back.error().is_status(fx_no_such_file))
            failed(*e, {aside_left_key, e->remote, e->aside});
          else if (e->then)
            failed(*e, *e->then);
          else
            give_up(*e);
          break;
        }
        case Stage::renaming:
          if (!e->reply) break;
          if (auto renamed = Client::expect_ok(take(*e)); renamed) {
            e->stage = Stage::done;
          } else {
            remove_temp(sends, *e);
            cannot_create(*e, renamed.error());
          }
          break;
        default: break;
      }
      // A copy in place that could not take the earlier copy's bits says so once it is there.
      if (e->stage == Stage::done && e->mode_refused) failed(*e, status_error(mode_lost_key, e->remote, *e->mode_refused));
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
          case Stage::closing:
            if (e->in_place) continue;
            break;
          case Stage::waiting:
            // The entries after it wait for this open's answer: a folder that takes no new names may refuse the
            // file too, and then nothing after it may land. Once sent, it is waited for through a cancel: it cuts
            // the target to nothing.
            e->stage = Stage::opening_in_place;
            ask_firmly(sends, e, fxp_open, open_with_mode(e->target, write_in_place, e->mode));
            break;
          case Stage::ready:
            if (client.has_extension("posix-rename@openssh.com")) {
              e->stage = Stage::renaming;
              ask_firmly(sends, e, fxp_extended,
                         Writer().str("posix-rename@openssh.com").str(e->temp).str(e->target));
            } else if (e->earlier.exists && !e->earlier.folder) {
              // Plain rename refuses an existing target: the earlier copy steps aside first, and comes back if the
              // new one does not take its place.
              e->aside = folder_part(e->target) + aside_name(last_component(e->target));
              e->stage = Stage::setting_aside;
              ask_firmly(sends, e, fxp_rename, Writer().str(e->target).str(e->aside));
            } else {
              e->stage = Stage::renaming;
              ask_firmly(sends, e, fxp_rename, Writer().str(e->temp).str(e->target));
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
    entry->mode = local_mode(fd);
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
      return std::unexpected(status_error("Impossibile creare %@", entry->remote, handle_limit));
    case Window::Room::ok: break;
  }
  entry->slot = true;
  window->add(reporter, std::move(entry));
  return {};
}

// Where a large file's data goes: a copy beside its target (beside the file a link names: the link stays), or,
// where the folder takes no such name, the target itself.
struct Destination {
  std::string target, temp, handle;
  Earlier earlier;
  bool in_place = false;
};

std::expected<Destination, lib::CommandError> open_destination(Client& client, const ProgressReporter& reporter,
                                                               const std::string& shown, std::uint32_t mode) {
  auto cannot_create = [&](const Error& error) {
    return std::unexpected(status_error("Impossibile creare %@", shown, error));
  };
  auto open = [&](const std::string& path, std::uint32_t flags, Client::Care care) -> Result<std::string> {
    if (!client.take_handle()) return std::unexpected(handle_limit);
    return client.handle_result(client.call(fxp_open, open_with_mode(path, flags, mode), std::move(care)));
  };
  Destination d;
  d.target = shown;
  bool examined = false, resolved = false, visible = false;
  for (;;) {
    d.temp = folder_part(d.target) + (visible ? visible_temp_name : temp_name)(last_component(d.target));
    // The target's attributes are asked for beside the OPEN of the temporary name, not a round trip before it.
    std::future<Result<Reply>> asked;
    if (!examined) asked = client.request(fxp_lstat, Writer().str(d.target));
    auto opened = open(d.temp, create_beside, remove_if_late(client, d.temp));
    // The close, then the removal of the name (in this order: some servers make the file at its close).
    auto drop = [&] {
      if (!opened) return;
      (void)client.close_handle(*opened);
      (void)client.remove(d.temp);
    };
    if (!examined) {
      auto attrs = attrs_reply(asked.get());
      if (!attrs && attrs.error().kind != Error::Kind::status) {
        drop();
        return cannot_create(attrs.error());
      }
      if (attrs && attrs->is_link() && !resolved) {
        // The file the link names is the one replaced: its copy goes beside that file.
        drop();
        auto real = client.realpath(d.target);
        if (!real) return cannot_create(real.error());
        d.target = *real;
        resolved = true;
        continue;
      }
      d.earlier = earlier_of(attrs);
      examined = true;
    }
    if (opened) {
      d.handle = *opened;
      return d;
    }
    // Only a folder that takes no such name sends the copy elsewhere: a visible name first, then the target
    // itself. A request given up or lost is a failure.
    if (!no_temp_here(opened.error())) return cannot_create(opened.error());
    if (visible) break;
    visible = true;
  }
  if (reporter.cancelled()) return std::unexpected(cancelled);
  // Once sent, the OPEN is waited for through a cancel: it cuts the target to nothing.
  auto direct = open(d.target, write_in_place, Client::through_cancel);
  if (!direct) return cannot_create(direct.error());
  d.handle = *direct;
  d.in_place = true;
  return d;
}

// Puts a complete copy in place of its target; every step that moves a file is waited for through a cancel.
// Without an atomic replace on the server, the earlier copy steps aside first and comes back when the new one
// does not take its place (or the job was cancelled meanwhile); where it cannot come back, the error names where
// it is.
Outcome put_in_place(Client& client, const ProgressReporter& reporter, const std::string& shown,
                     const std::string& temp, const std::string& target, const Earlier& earlier) {
  auto failed = [&](const Error& error) {
    (void)client.remove(temp);
    return std::unexpected(status_error("Impossibile creare %@", shown, error));
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    return Client::expect_ok(client.call(fxp_rename, Writer().str(from).str(to), Client::through_cancel));
  };
  if (client.has_extension("posix-rename@openssh.com")) {
    auto replaced = Client::expect_ok(client.call(
        fxp_extended, Writer().str("posix-rename@openssh.com").str(temp).str(target), Client::through_cancel));
    if (replaced) return {};
    if (!replaced.error().is_status(fx_op_unsupported)) return failed(replaced.error());
  }
  if (!earlier.exists || earlier.folder) {
    if (auto renamed = rename(temp, target); !renamed) return failed(renamed.error());
    return {};
  }
  std::string aside = folder_part(target) + aside_name(last_component(target));
  auto moved = rename(target, aside);
  if (!moved && moved.error().kind == Error::Kind::status) return failed(moved.error());
  std::optional<Error> why;  // none: the job was cancelled
  if (!moved) {
    why = moved.error();  // lost: the earlier copy may have moved, and comes back if it did
  } else if (!reporter.cancelled()) {
    auto moved_in = rename(temp, target);
    if (moved_in) {
      (void)client.remove(aside);
      return {};
    }
    why = moved_in.error();
  }
  auto back = rename(aside, target);
  (void)client.remove(temp);
  if (!back && !back.error().is_status(fx_no_such_file))
    return std::unexpected(lib::CommandError{aside_left_key, shown, aside});
  if (why) return std::unexpected(status_error("Impossibile creare %@", shown, *why));
  return std::unexpected(cancelled);
}

Outcome Upload::file(const std::string& local, const std::string& remote_folder, const std::string& name,
                     std::uint64_t total) {
  const std::string shown = child_path(remote_folder, name);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });

  // The earlier remote file stays whole until the new one is complete beside it and has taken its permission
  // bits; a new file gets the local file's. Where no copy can be made beside it, the file is written in place.
  auto opened = open_destination(client, reporter, shown, local_mode(fd));
  if (!opened) return std::unexpected(opened.error());
  const Destination& d = *opened;
  const std::string& written = d.in_place ? d.target : d.temp;
  // A file in place goes on through a cancel when it replaces one (cut short, it would keep neither copy); a new
  // one stops and goes.
  const bool finish_anyway = d.in_place && d.earlier.exists;
  const Client::Care care{finish_anyway, {}};
  std::future<Result<Reply>> mode_set;
  if (!d.in_place && d.earlier.mode) mode_set = client.request(fxp_fsetstat, set_mode(d.handle, *d.earlier.mode));
  // On OpenSSH's own server a large file also goes over the client's second lane once it is open: one SSH channel
  // carries only as much as the server's flow-control window per round trip. Other servers take one file through
  // one handle, its writes in order.
  bool use_lane = total >= lane_file && client.writes_at_offsets();
  if (use_lane) client.want_lane();
  std::future<Result<Reply>> lane_opening;
  std::optional<std::string> lane_handle;
  auto lane_answer = [&](bool wait) {
    if (!lane_opening.valid()) return;
    if (!wait && lane_opening.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (auto h = client.handle_result(lane_opening.get())) lane_handle = *h;
  };
  // The handles closed first, then the temporary name removed (some servers make the file at its close); written
  // in place, what came so far stays unless the file is new.
  auto abandon = [&](lib::CommandError error) -> Outcome {
    client.release_handle(d.handle);
    lane_answer(true);
    if (lane_handle) {
      client.send_on(1, fxp_close, Writer().str(*lane_handle), [](Result<Reply>) {});
      client.forget_handle();
    }
    if (!d.in_place) (void)client.remove(d.temp);
    else if (!d.earlier.exists) (void)client.remove(d.target);
    return std::unexpected(std::move(error));
  };
  std::uint64_t done = 0;
  bool cancel_seen = false;
  reporter.report(name, 0, total, true);
  {
    FileWriter writer(client, d.handle, 64, finish_anyway);
    std::string buffer(upload_chunk(client), '\0');
    for (;;) {
      if (!cancel_seen && reporter.cancelled()) {
        cancel_seen = true;
        if (!finish_anyway) {
          (void)writer.finish();
          return abandon(d.in_place ? lib::CommandError{removed_key, shown} : cancelled);
        }
      }
      if (use_lane && !lane_opening.valid() && client.lane_ready()) {
        use_lane = false;
        if (client.take_handle())
          lane_opening = client.request_on(1, fxp_open, Writer().str(written).u32(fxf_write).u32(0), care);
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
        return abandon(write_failed(name, sent.error()));
      }
      done += static_cast<std::uint64_t>(n);
      // A file that grew since it was examined: its total grows with it.
      total = std::max(total, done);
      reporter.report(name, done, total, false);
    }
    // Every write answered first (a server may serve the writes of a handle side by side), then the size the
    // server holds and the close; the size is checked before the copy replaces the target.
    auto finished = writer.finish();
    auto sized = client.request(fxp_fstat, Writer().str(d.handle), care);
    auto closing = client.request(fxp_close, Writer().str(d.handle), care);
    lane_answer(true);
    std::future<Result<Reply>> lane_closing;
    if (lane_handle) lane_closing = client.request_on(1, fxp_close, Writer().str(*lane_handle), care);
    auto attrs = attrs_reply(sized.get());
    auto closed = Client::expect_ok(closing.get());
    client.forget_handle();
    if (lane_closing.valid()) {
      auto lane_closed = Client::expect_ok(lane_closing.get());
      client.forget_handle();
      if (closed && !lane_closed) closed = lane_closed;
    }
    std::optional<Error> problem;
    if (!finished) problem = finished.error();
    else if (!closed) problem = closed.error();
    else problem = kept_all(attrs, done);
    std::optional<Error> mode_refused;
    if (mode_set.valid()) {
      auto set = Client::expect_ok(mode_set.get());
      if (!set && set.error().kind != Error::Kind::status && !problem) problem = set.error();
      // A refused mode costs the mode, never the copy: unless the OPEN gave it the same bits already.
      if (!set && set.error().kind == Error::Kind::status && !has_mode(attrs, *d.earlier.mode))
        mode_refused = set.error();
    }
    if (problem) {
      if (!d.in_place) (void)client.remove(d.temp);
      return std::unexpected(write_failed(name, *problem));
    }
    if (d.in_place) {
      if (reporter.cancelled()) return std::unexpected(lib::CommandError{written_whole_key, shown});
    } else {
      if (reporter.cancelled()) {
        (void)client.remove(d.temp);
        return std::unexpected(cancelled);
      }
      if (auto placed = put_in_place(client, reporter, shown, d.temp, d.target, d.earlier); !placed) return placed;
      if (mode_refused) return std::unexpected(status_error(mode_lost_key, shown, *mode_refused));
    }
  }
  reporter.report(name, done, total, true);
  // Cancelled while the copy moved in: it is there whole, and the job ends here as it would have before.
  if (reporter.cancelled()) return std::unexpected(cancelled);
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
