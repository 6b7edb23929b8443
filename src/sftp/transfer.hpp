#pragma once
// What the upload, download and delete jobs share: their errors, temporary names, and the window that keeps
// many small files in flight at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/sftp/progress.hpp"

namespace sftp {

using Outcome = std::expected<void, lib::CommandError>;

inline const lib::CommandError cancelled{"Operazione annullata."};
// The reason of a download whose file ended before the size the server gave for it.
inline constexpr const char* ended_early_key = "il file è finito prima della dimensione dichiarata";
// The reason of an upload whose copy is smaller on the server than what was sent, though every write was answered.
inline constexpr const char* not_kept_key = "il server non ha tenuto i dati scritti";
// An upload's copy that took the target's place, though it could not take the earlier copy's permission bits.
inline constexpr const char* mode_lost_key = "%@ è stato copiato senza i permessi della copia precedente";
// The earlier copy stayed under the name it was moved aside to (arg2), the new one could not take its place.
inline constexpr const char* aside_left_key = "La copia precedente di %@ è rimasta con un nome nascosto";
// A cancel that came while a file could only be written in place: a replaced file is written to its end (cut
// short, it would keep neither copy); a new one is removed.
inline constexpr const char* written_whole_key = "Operazione annullata: %@ è stato scritto per intero.";
inline constexpr const char* removed_key = "Operazione annullata: il file incompleto %@ è stato rimosso.";
// An error that says where the user's file is: the job answers it in place of "Operazione annullata.".
bool outranks_cancel(const lib::CommandError& error);

// Folders a walk leaves out because they lead back to a folder that holds them (a link to one of its own
// ancestors): copying one would never end. The walk copies everything else and then fails naming them.
inline constexpr const char* loop_key = "%@ rimanda a una cartella che lo contiene e non è stato copiato.";
inline constexpr const char* loops_key =
    "%@ e altri %lld rimandano a una cartella che li contiene e non sono stati copiati.";
struct Loops {
  std::optional<std::string> first;
  std::uint64_t count = 0;
  void add(const std::string& path) {
    if (!first) first = path;
    ++count;
  }
  // What the walk answers once its items are done: nothing left out, or the first one named and how many more.
  Outcome outcome() const;
};

// {key, path, the system's text of errno `error`}.
lib::CommandError io_error(const char* key, const std::string& path, int error);
// The temporary name beside a target: hidden, marked as ours, and no longer than a name may be (of a long name it
// keeps the beginning), so that a long name still gets its copy beside it.
std::string temp_name(const std::string& name);
// The same without the leading dot, for a folder that refuses names that begin with one.
std::string visible_temp_name(const std::string& name);
// Where the earlier copy waits while the new one takes its place, on a server that cannot replace in one step.
std::string aside_name(const std::string& name);
std::string last_component(const std::string& path);
// A name inside a local folder ("" is the current folder).
std::string local_child(const std::string& folder, const std::string& name);
// The folder part of a path with its final "/" ("" when it has none).
std::string folder_part(const std::string& path);

// A new copy takes the permission bits of the one it replaces; never the set-id bits, which writing into a file
// clears too.
inline constexpr std::uint32_t kept_mode_bits = 0777;

// A failure to create the temporary name that only says no new name can be made in that folder: it takes no new
// entries (the file in it may still be writable), or the name is too long for it. The copy is then written
// straight into its target. Anything else (a full disk, a folder that is not there) is a real failure: writing
// in place would only lose the earlier copy to it.
bool no_temp_here(int error);
bool no_temp_here(const Error& error);

// An upload or download keeps up to this many files, and this many bytes of them, in flight at once, so that a
// tree of small files does not wait a round trip or more per file. A larger file goes alone.
inline constexpr std::size_t window_files = 64;
inline constexpr std::uint64_t window_bytes = 16 << 20;
inline constexpr std::uint64_t small_file = 1 << 20;
// Uploads from this size on use the client's second lane too.
inline constexpr std::uint64_t lane_file = 8 << 20;
// How often a job waiting for answers looks at its cancel flag.
inline constexpr auto cancel_poll = std::chrono::milliseconds(20);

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
    if (failure && outranks_cancel(*failure)) return std::unexpected(*failure);
    if (!own && outranks_cancel(own.error())) return own;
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
  void request(Sends& sends, std::uint8_t type, Writer body, std::function<void(Result<Reply>)> record,
               Client::Care care = {}) {
    ++outstanding;
    sends.push_back([self = shared_from_this(), type, body = std::move(body), record = std::move(record),
                     care = std::move(care)] {
      self->client.send(type, body, [self, record](Result<Reply> reply) {
        std::lock_guard lock(self->mutex);
        if (record) record(std::move(reply));
        --self->outstanding;
        ++self->changes;
        self->cv.notify_all();
      }, care);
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
  // The first error in the order of the entries, unless the user cancelled first and it does not say where a file
  // is.
  void fail(lib::CommandError error) {
    if (!failure && (!was_cancelled || outranks_cancel(error))) failure = std::move(error);
    stopped = true;
  }
  void check_cancel(const ProgressReporter& reporter) {
    if (!stopped && reporter.cancelled()) was_cancelled = stopped = true;
  }
};

// The placeholder that unwinds a walk once its window has stopped: the window's outcome replaces it.
inline const lib::CommandError stopped_walk{"Operazione annullata."};

}  // namespace sftp
