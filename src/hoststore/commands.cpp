#include "src/hoststore/commands.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "core/hoststore/listing.hpp"
#include "src/hoststore/args.hpp"
#include "src/hoststore/settings.hpp"
#include "src/hoststore/store.hpp"
#include "src/platform/file_manager.hpp"

namespace hoststore {

namespace fs = std::filesystem;

namespace {

std::string untitled_rule(const HostStore& host) { return host.fallback(); }

// Announces the state and answers with it, written once for both (the connections are published already).
lib::Reply announce(lib::Call& call, lib::JsonText text) {
  call.app().emit("store-changed", text);
  return lib::Reply(std::move(text));
}

// Runs a store job on the blocking pool with the store mutex held from its first to its last step, then
// publishes the connections for jump-host lookups and writes the state as text, both straight from the state
// under the lock (lock order: store, then connection map), so that nothing copies the whole archive.
template <class F>
lib::JsonText store_job(lib::Call& call, const std::shared_ptr<Store>& store, F job) {
  return call.blocking([store, job = std::move(job)]() mutable {
    std::lock_guard lock(store->mutex);
    job(store->state);
    return lib::publish_and_write(store->state);
  });
}

// Reads the folder again, unless it cannot be used (it cannot be read at all, or an empty stand-in took its
// place): then the hosts last read stay, with the reason.
void load_into(StoreState& state) {
  auto loaded = load_root(*state.host.root, untitled_rule(state.host), state.host.spread);
  if (auto problem = root_problem(state.host, loaded)) {
    mark_folder_gone(state, problem);
    return;
  }
  apply_loaded(state.host, std::move(loaded));
  mark_folder_back(state);
}

lib::Reply store_start(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto untitled = lib::text_arg(call, "untitled");
  auto text = call.blocking([store, untitled] {
    std::lock_guard lock(store->mutex);
    auto& state = store->state;
    if (!untitled.empty()) state.host.untitled = untitled;
    if (!state.started) {
      state.started = true;
      open_saved_root(state);
    }
    return lib::publish_and_write(state);  // under the store lock: store, then connection map
  });
  return lib::Reply(std::move(text));
}

lib::Reply store_save(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto archive = lib::deserialize_archive(call, "archive", call.runtime().spreader());
  auto replaced = std::make_shared<archive::Archive>();
  auto text = store_job(call, store, [archive = std::move(archive), replaced](StoreState& state) mutable {
    (void)lib::save_store(state, std::move(archive), replaced.get());
  });
  // Freeing the thousands of records of the archive the save replaced is left to another thread, off the way of
  // the event and the answer.
  call.runtime().spawn_blocking([replaced = std::move(replaced)] {});
  return announce(call, std::move(text));
}

lib::Reply store_reload(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto text = store_job(call, store, [](StoreState& state) {
    if (state.host.root) load_into(state);
  });
  return announce(call, std::move(text));
}

lib::Reply store_choose_root(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto root = lib::text_arg(call, "root");
  auto current = lib::deserialize_archive(call, "current", call.runtime().spreader());
  auto text = store_job(call, store, [root = fs::path(root), current = std::move(current)](StoreState& state) {
    (void)write_settings(Settings{settings_root_text(root)});
    state.host.watch.drop();
    state.internal = false;
    state.error.reset();
    auto loaded = load_root(root, untitled_rule(state.host), state.host.spread);
    state.host.root = root;
    // The folder chosen now is the hosts folder, whatever stood at this path before.
    state.host.rootId = loaded.rootId;
    bool folder_has = !loaded.archive.connections.empty() || !loaded.archive.folders.empty();
    bool current_has = !current.connections.empty() || !current.folders.empty();
    if (folder_has || !current_has) {
      apply_loaded(state.host, std::move(loaded));
      return;
    }
    state.host.filePaths.clear();
    state.host.fileTexts.clear();
    state.host.rendered.clear();
    state.host.legacyFiles.clear();
    state.host.legacyTexts.clear();
    state.host.folderSet.clear();
    // The folder was empty when listed: what is on disk now is its own and is left for the next poll.
    state.host.fingerprint = loaded.fingerprint;
    state.host.listing = std::move(loaded.listing);
    state.host.stale = false;
    // A failure is shown with the store (which still holds its previous hosts under the new folder), never
    // answered as success. A chosen folder that does not exist yet is made by this save, as the user asked.
    if (auto saved = save(state.host, strip_sync_fields(current), nullptr, nullptr, true); !saved)
      state.error = lib::CommandError{save_failed_key, saved.error(), {}};
  });
  return announce(call, std::move(text));
}

lib::Reply store_use_internal(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto text = store_job(call, store, [](StoreState& state) {
    (void)write_settings(Settings{});
    reset(state.host);
    open_internal(state);
  });
  return announce(call, std::move(text));
}

lib::Reply store_poll(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto changed = call.blocking([store]() -> std::optional<StoreInfo> {
    std::lock_guard lock(store->mutex);
    auto& state = store->state;
    if (!state.host.root) return std::nullopt;
    RootProblem problem;
    bool news = false;
    switch (check_folder(state.host, &problem)) {
      case FolderCheck::unreachable:
        news = mark_folder_gone(state, problem);
        break;
      case FolderCheck::unchanged:
        news = mark_folder_back(state);
        break;
      case FolderCheck::changed:
        load_into(state);
        news = true;
        break;
    }
    if (!news) return std::nullopt;
    return lib::store_info(state);
  });
  if (changed) lib::emit_store_changed(call.app(), *changed);
  for (const auto& step : current_poll_steps()) {
    try {
      step(call);
    } catch (...) {
      // A step's failure is not the poll's: the poll never rejects.
    }
  }
  return lib::ok_null();
}

lib::Reply store_reveal(lib::Call& call) {
  auto store = call.state<Store>("store");
  auto root = lib::hosts_folder(*store);
  if (!root) return lib::reject_text("nessuna cartella");
  if (auto opened = platform::open_folder(*root); !opened) return lib::reject_text(opened.error());
  return lib::ok_null();
}

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the desktop clients of these services usually keep their synchronised folder on Linux.
std::vector<fs::path> service_candidates(const std::string& service, const fs::path& home) {
  if (service == "box") return {home / "Box"};
  if (service == "iCloud") return {home / "iCloudDrive", home / "iCloud Drive"};
  if (service == "google")
    return {home / "Google Drive" / "Il mio Drive", home / "Google Drive" / "My Drive", home / "Google Drive",
            home / "GoogleDrive", home / "google-drive"};
  return {};
}

lib::Reply service_root(lib::Call& call) {
  auto service = lib::text_arg(call, "service");
  const char* home = std::getenv("HOME");
  if (!home || !*home) return lib::ok_null();
  for (const auto& candidate : service_candidates(service, home))
    if (is_folder(candidate)) return lib::ok(nlohmann::json(candidate.string()));
  return lib::ok_null();
}

lib::Reply prepare_subfolder(lib::Call& call) {
  fs::path folder = fs::path(lib::text_arg(call, "root")) / "Ortivane";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return lib::reject_text(archive::os_error_text(ec.value()));
  if (!is_folder(folder)) return lib::reject_text(archive::os_error_text(ENOTDIR));
  return lib::ok(nlohmann::json(folder.string()));
}

lib::Reply read_archive_file(lib::Call& call) {
  auto path = lib::text_arg(call, "path");
  auto reject = [](const char* kind, const std::string& message) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["kind"] = kind;
    e["message"] = message;
    return lib::Reply(std::unexpected(lib::to_text(e)));
  };
  // Read without waiting: a pipe would hold the main thread until someone writes to it.
  auto bytes = archive::read_regular_file(path);
  if (!bytes) return reject("io", archive::os_error_text(bytes.error()));
  auto parsed = archive::parse_archive(*bytes);
  if (!parsed) return reject("invalid", parsed.error());
  return lib::Reply(lib::serialize_archive(*parsed));
}

lib::Reply write_archive_file(lib::Call& call) {
  auto path = lib::text_arg(call, "path");
  auto parsed = lib::deserialize_archive(call, "archive");
  if (auto written = archive::write_atomic(path, archive::to_value(parsed)); !written)
    return lib::reject_text(written.error());
  return lib::ok_null();
}

}  // namespace

void register_commands(lib::CommandTable& table) {
  table.set("store_start", store_start);
  table.set("store_save", store_save);
  table.set("store_poll", store_poll);
  table.set("store_reload", store_reload);
  table.set("store_choose_root", store_choose_root);
  table.set("store_use_internal", store_use_internal);
  table.set("store_reveal", store_reveal);
  table.set("service_root", service_root);
  table.set("prepare_subfolder", prepare_subfolder);
  table.set("read_archive_file", read_archive_file);
  table.set("write_archive_file", write_archive_file);
}

}  // namespace hoststore
