/*
 * Opens, saves and reports the application's host store. At start-up a folder may be read ahead
 * into the state, and opening the saved root then consumes that result; without a remembered
 * folder the internal one is opened. Saves pass through one function that also records the outcome
 * as the store's last error, which the info writers send to the windows along with the archive.
 * The poll steps and the connection publisher are process-wide and have mutexes of their own,
 * separate from the store's.
 */
#include "src/hoststore/store.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "src/hoststore/args.hpp"
#include "src/hoststore/settings.hpp"
#include "src/lib/folders.hpp"
#include "src/platform/trash.hpp"

namespace hoststore {

namespace fs = std::filesystem;

Store::Store(lib::Runtime* runtime) {
  // The outcome of the move is dropped, so a file that could not go to the trash raises no error
  // here.
  state.host.recycle = [](const fs::path& path) { (void)platform::move_to_trash(path); };
  if (runtime) state.host.spread = runtime->spreader();
}

namespace {

bool is_folder(const fs::path& path) {
  // stat follows symbolic links, so a link to a folder counts as one. A failure of any kind, such
  // as a missing path or no access, answers false.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_all(const fs::path& path) {
  auto bytes = archive::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

namespace {

// The folder open_saved_root opens: the one remembered in "settings.json", else the internal one; none when no
// data folder is known. Whether it is a folder is for the caller to ask.
std::optional<fs::path> saved_root() {
  auto settings = read_settings();
  if (!settings || !settings->hostsRoot) {
    auto dir = lib::data_dir();
    if (!dir) return std::nullopt;
    return *dir / "Hosts";
  }
  return settings_root_path(*settings->hostsRoot);
}

}  // namespace

void open_saved_root(StoreState& state) {
  auto settings = read_settings();
  if (!settings || !settings->hostsRoot) {
    open_internal(state);
    return;
  }
  fs::path root = settings_root_path(*settings->hostsRoot);
  if (is_folder(root)) {
    state.internal = false;
    state.error.reset();
    // The exchange empties state.preloaded as it hands the value over, so the read-ahead result is
    // used at most once and a later open reads the disk again.
    open(state.host, root, std::exchange(state.preloaded, std::nullopt));
    return;
  }
  // The remembered folder is not replaced by the internal one: the store is emptied and the error
  // asks for a new choice, while the settings file keeps its text.
  state.preloaded.reset();
  reset(state.host);
  state.error = lib::CommandError{unreachable_key, {}, {}};
}

void preload(Store& store) {
  if (portable::portable_data_dir()) return;
  // Held through the whole load, so a store job that starts meanwhile waits and then finds the
  // finished result instead of reading the files a second time.
  std::lock_guard lock(store.mutex);
  auto& state = store.state;
  if (state.started) return;
  auto root = saved_root();
  // No error is recorded here: open_saved_root makes the same check later and reports the problem
  // itself.
  if (!root || !is_folder(*root)) return;
  state.preloaded = load_root(*root, state.host.fallback(), state.host.spread);
  // Its records copied for jump-host lookups now, so that store_start's publication finds them unchanged.
  lib::publish_connections(state.preloaded->archive.connections);
}

// Creates the folder if needed and opens it, then tries the import. When the folder cannot be had,
// only the error changes: the host store and the internal flag stay as they were.
void open_internal(StoreState& state) {
  auto dir = lib::data_dir();
  if (!dir) {
    state.error = lib::CommandError{no_hosts_folder_key, {}, {}};
    return;
  }
  const fs::path hosts = *dir / "Hosts";
  std::error_code ec;
  fs::create_directories(hosts, ec);
  if (ec || !is_folder(hosts)) {
    state.error = lib::CommandError{no_hosts_folder_key, {}, {}};
    return;
  }
  state.internal = true;
  state.error.reset();
  open(state.host, hosts, std::exchange(state.preloaded, std::nullopt));

  // One-time import of the single-file archive of earlier versions into an empty internal folder.
  if (!state.host.archive.connections.empty() || !state.host.archive.folders.empty()) return;
  const fs::path old = *dir / "Predefinito.ortivane";
  auto bytes = read_all(old);
  if (!bytes) return;
  auto parsed = archive::parse_archive(*bytes);
  if (!parsed || (parsed->connections.empty() && parsed->folders.empty())) return;
  // The old file is renamed only after a successful save. If the save fails, it keeps its name and
  // the next opening tries again.
  if (!lib::save_store(state, strip_sync_fields(std::move(*parsed)))) return;
  fs::path done = old;
  done += ".migrato";
  // A failed rename is ignored: the imported entries now fill the folder, so the emptiness check
  // above stops a second import while they remain.
  fs::rename(old, done, ec);
}

namespace {

// True for the two errors that mark_folder_gone records. The keys are compared by their text, and
// other errors, such as a failed save, do not match.
bool is_folder_gone(const std::optional<lib::CommandError>& error) {
  if (!error) return false;
  const std::string_view key = error->key;
  return key == folder_gone_key || key == folder_replaced_key;
}

// What the user is told of a root that cannot be used: `gone` with the system's reason when it cannot be opened,
// else `replaced` (another folder without host files stands at its path).
lib::CommandError problem_error(const RootProblem& problem, const char* gone, const char* replaced) {
  if (problem.error != 0) return {gone, archive::os_error_text(problem.error), {}};
  return {replaced, {}, {}};
}

}  // namespace

bool mark_folder_gone(StoreState& state, const RootProblem& problem) {
  lib::CommandError gone = problem_error(problem, folder_gone_key, folder_replaced_key);
  // Both key and reason must match for the call to be no news. If the system's reason changes from
  // a missing folder to denied access, the argument differs and the windows are told again.
  if (is_folder_gone(state.error) && std::string_view(state.error->key) == gone.key && state.error->arg == gone.arg)
    return false;
  state.error = std::move(gone);
  return true;
}

bool mark_folder_back(StoreState& state) {
  // Only an error about the folder itself is cleared; a failed save, for example, stays visible
  // although the folder can be read.
  if (!is_folder_gone(state.error)) return false;
  state.error.reset();
  return true;
}

namespace {

std::mutex poll_steps_mutex;
// Ordered by the enum's values, so keys (1) comes before snippets (2) whatever the order of
// installation.
std::map<PollStage, PollStep> poll_steps;

}  // namespace

void set_poll_step(PollStage stage, PollStep step) {
  std::lock_guard lock(poll_steps_mutex);
  // A second step for the same stage replaces the first.
  poll_steps[stage] = std::move(step);
}

// Returns copies, so the caller can run the steps without holding poll_steps_mutex, and a slow
// step does not block set_poll_step.
std::vector<PollStep> current_poll_steps() {
  std::lock_guard lock(poll_steps_mutex);
  std::vector<PollStep> out;
  for (const auto& [stage, step] : poll_steps) out.push_back(step);
  return out;
}

}  // namespace hoststore

namespace lib {

std::optional<std::filesystem::path> hosts_folder(hoststore::Store& store) {
  std::lock_guard lock(store.mutex);
  return store.state.host.root;
}

std::optional<hoststore::KnownRoot> known_hosts_folder(hoststore::Store& store) {
  std::lock_guard lock(store.mutex);
  if (!store.state.host.root) return std::nullopt;
  // Path and id are read under one lock, so they belong to the same opened folder.
  return hoststore::KnownRoot{*store.state.host.root, store.state.host.rootId};
}

std::expected<hoststore::OpenedRoot, CommandError> open_hosts_folder(const hoststore::KnownRoot& root) {
  auto opened = hoststore::open_root(root);
  if (opened) return std::move(*opened);
  return std::unexpected(
      hoststore::problem_error(opened.error(), hoststore::write_gone_key, hoststore::write_replaced_key));
}

std::expected<void, CommandError> save_store(hoststore::StoreState& state, archive::Archive archive,
                                             archive::Archive* replaced) {
  if (!state.host.root) {
    // Nowhere to write: keep the edits in memory and keep (or give) the reason, instead of reporting success.
    state.host.archive = hoststore::strip_sync_fields(std::move(archive));
    // An earlier reason is kept because it says more: after open_saved_root failed, the user still
    // sees that the chosen folder is unreachable.
    if (!state.error) state.error = CommandError{hoststore::missing_hosts_folder_key, {}, {}};
    return std::unexpected(*state.error);
  }
  // A folder that is not there now (swapped out by a sync client, an unmounted drive, a share gone) is not made
  // again in its place, nor written into what stands there: the store keeps what it last read until it is back.
  hoststore::RootProblem problem;
  auto saved = hoststore::save(state.host, std::move(archive), replaced, &problem);
  // Tested before `saved`, so that an unusable folder is reported as such and not as a general
  // save failure. mark_folder_gone may return false, but state.error holds a value either way,
  // which the next line relies on.
  if (problem) {
    hoststore::mark_folder_gone(state, problem);
    return std::unexpected(*state.error);
  }
  if (!saved) {
    state.error = CommandError{hoststore::save_failed_key, saved.error(), {}};
    return std::unexpected(*state.error);
  }
  // A successful save clears whatever error was there, including one about the folder being gone.
  state.error.reset();
  return {};
}

hoststore::StoreInfo store_info(const hoststore::StoreState& state) {
  hoststore::StoreInfo info;
  if (state.host.root) info.root = state.host.root->string();
  info.isInternal = state.internal;
  info.archive = state.host.archive;
  info.error = state.error;
  return info;
}

nlohmann::ordered_json store_info_json(const hoststore::StoreInfo& info) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["root"] = info.root ? nlohmann::ordered_json(*info.root) : nlohmann::ordered_json(nullptr);
  o["isInternal"] = info.isInternal;
  o["archive"] = archive::archive_compact(info.archive);
  o["error"] = info.error ? command_error_value(*info.error) : nlohmann::ordered_json(nullptr);
  return o;
}

namespace {

// Writes the same four keys in the same order as store_info_json, but appends the archive straight
// to the output instead of building a JSON tree first. A field added to one must be added to the
// other.
JsonText info_text(const std::optional<std::string>& root, bool internal, const archive::Archive& archive,
                   const std::optional<CommandError>& error, const hoststore::Spread& spread = {}) {
  std::string out = "{\"root\":";
  out += root ? to_text(nlohmann::json(*root)).text : "null";
  out += ",\"isInternal\":";
  out += internal ? "true" : "false";
  out += ",\"archive\":";
  archive::append_compact(out, archive, spread);
  out += ",\"error\":";
  out += error ? to_text(command_error_value(*error)).text : "null";
  out += '}';
  return {std::move(out)};
}

}  // namespace

JsonText store_info_text(const hoststore::StoreInfo& info) {
  return info_text(info.root, info.isInternal, info.archive, info.error);
}

JsonText store_info_text(const hoststore::StoreState& state) {
  std::optional<std::string> root;
  if (state.host.root) root = state.host.root->string();
  return info_text(root, state.internal, state.host.archive, state.error, state.host.spread);
}

JsonText publish_and_write(const hoststore::StoreState& state) {
  JsonText text;
  // Job 0 publishes and job 1 writes. Both only read the state, and only job 1 touches `text`, so
  // they need no lock between them. `text` is captured by reference, so both must have ended
  // before the return.
  hoststore::spread_or_loop(state.host.spread, 2, [&](std::size_t i) {
    if (i == 0) {
      publish_connections(state.host.archive.connections);
    } else {
      text = store_info_text(state);
    }
  });
  return text;
}

namespace {

std::mutex publisher_mutex;
ConnectionPublisher publisher;

}  // namespace

void set_connection_publisher(ConnectionPublisher p) {
  std::lock_guard lock(publisher_mutex);
  publisher = std::move(p);
}

void publish_connections(const std::vector<archive::Connection>& connections) {
  ConnectionPublisher p;
  {
    std::lock_guard lock(publisher_mutex);
    // Copied under the lock and called outside it: a publisher may take long, or install another
    // one, without blocking on publisher_mutex.
    p = publisher;
  }
  if (p) p(connections);
}

void emit_store_changed(AppHandle& app, const hoststore::StoreInfo& info, const JsonText& text) {
  // Published before the event goes out, so a window that reacts by connecting finds the new jump
  // hosts. `text` must describe the same `info`.
  publish_connections(info.archive.connections);
  app.emit("store-changed", text);
}

void emit_store_changed(AppHandle& app, const hoststore::StoreInfo& info) {
  emit_store_changed(app, info, store_info_text(info));
}

}  // namespace lib
