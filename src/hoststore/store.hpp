#pragma once
// The host store as application state ("store"): the host store with its last error and two flags, behind
// one mutex that every store job holds from start to end.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hoststore/store.hpp"
#include "src/lib/app.hpp"
#include "src/lib/command_error.hpp"
#include "src/lib/invoke.hpp"
#include "src/lib/runtime.hpp"

namespace hoststore {

struct StoreState {
  HostStore host;
  std::optional<lib::CommandError> error;  // the last store error, shown with the store
  bool internal = false;                   // the hosts folder in use is the internal one
  bool started = false;                    // the first store_start has run
  // The hosts folder read ahead at start-up, for the first store_start to take when it names the same folder.
  std::optional<LoadedStore> preloaded;
};

struct Store {
  // Removed files go to the trash; with a runtime, a load reads and parses the files on its blocking pool.
  explicit Store(lib::Runtime* runtime = nullptr);
  std::mutex mutex;
  StoreState state;
};

// What the store commands answer and "store-changed" carries.
struct StoreInfo {
  std::optional<std::string> root;
  bool isInternal = false;
  archive::Archive archive;
  std::optional<lib::CommandError> error;
};

inline constexpr const char* save_failed_key = "Salvataggio non riuscito: %@";
inline constexpr const char* unreachable_key = "La cartella degli host non è raggiungibile: sceglila di nuovo in Archivio.";
inline constexpr const char* no_hosts_folder_key = "Impossibile creare la cartella degli host.";
inline constexpr const char* missing_hosts_folder_key = "Nessuna cartella degli host.";
inline constexpr const char* folder_gone_key =
    "La cartella degli host non è raggiungibile (%@): Ortivane tiene gli host letti l'ultima volta e la rilegge "
    "appena torna.";
inline constexpr const char* folder_replaced_key =
    "La cartella degli host non è raggiungibile: al suo posto c'è un'altra cartella, senza host. Ortivane tiene gli "
    "host letti l'ultima volta e li rilegge appena tornano; se la cartella giusta è questa, sceglila di nuovo in "
    "Archivio.";
// A key or snippet file not written, changed or moved to the trash because the hosts folder cannot be used now:
// nothing was changed.
inline constexpr const char* write_gone_key =
    "La cartella degli host non è raggiungibile (%@): non è cambiato nulla. Riprova quando torna.";
inline constexpr const char* write_replaced_key =
    "La cartella degli host non è raggiungibile: al suo posto c'è un'altra cartella, senza host. Non è cambiato "
    "nulla; se la cartella giusta è questa, sceglila di nuovo in Archivio.";

// Opens the folder remembered in "settings.json", or the internal one (first store_start), taking what
// preload read when it still fits. Store mutex held.
void open_saved_root(StoreState& state);
// Reads the hosts folder that the first store_start will open, ahead of it, while the window's page starts;
// touches nothing on disk. Only before that store_start; never in the portable edition, whose files wait for
// its master password. Takes the store mutex.
void preload(Store& store);
// Opens the internal folder "Hosts" and imports "Predefinito.ortivane" once into it while it is empty.
void open_internal(StoreState& state);

// The hosts folder cannot be used now (it cannot be read: gone, not a folder, no access; or an empty stand-in took
// its place). That says nothing about the hosts, so the store keeps what it last read and shows why. True when
// that is news to the windows. Store mutex held.
bool mark_folder_gone(StoreState& state, const RootProblem& problem);
// The hosts folder can be read again: the error that said it could not goes. True when there was one. Store
// mutex held.
bool mark_folder_back(StoreState& state);

// The steps of store_poll that other modules add (key ring, snippets); each runs after the host step, in
// stage order, on the poll's worker thread (blocking work through call.blocking); an exception it lets
// escape ends that step only. Installed once per process by the owning module's register_commands.
enum class PollStage { keys = 1, snippets = 2 };
using PollStep = std::function<void(lib::Call& call)>;
void set_poll_step(PollStage stage, PollStep step);
std::vector<PollStep> current_poll_steps();

}  // namespace hoststore

namespace lib {

// The current hosts folder, copied under the store mutex; none without one.
std::optional<std::filesystem::path> hosts_folder(hoststore::Store& store);
// The same with the folder the store last read there, for the writers of the files beside the host files.
std::optional<hoststore::KnownRoot> known_hosts_folder(hoststore::Store& store);

// The hosts folder opened for writing a key or snippet file, or moving one to the trash: never made again at its
// path, never a folder that took its place (hoststore::open_root). Error: why it cannot be used now
// (write_gone_key, write_replaced_key); the caller then changes nothing. Blocks; takes no lock.
std::expected<hoststore::OpenedRoot, CommandError> open_hosts_folder(const hoststore::KnownRoot& root);

// Saves through the host store and records the outcome as the last error. With no hosts folder the edits are
// kept in memory and the error says so; nothing is cleared. The archive a save replaced goes to `replaced` when
// given. Store mutex held.
std::expected<void, CommandError> save_store(hoststore::StoreState& state, archive::Archive archive,
                                             archive::Archive* replaced = nullptr);

// A deep copy of the state as StoreInfo. Store mutex held.
hoststore::StoreInfo store_info(const hoststore::StoreState& state);
nlohmann::ordered_json store_info_json(const hoststore::StoreInfo& info);
// The same, written once as text for the answer and the event.
JsonText store_info_text(const hoststore::StoreInfo& info);
// The text of store_info(state), written straight from the state without the copy. Store mutex held.
JsonText store_info_text(const hoststore::StoreState& state);
// Publishes the state's connections and writes store_info_text(state), the two at the same time where the store
// shares out its work. Store mutex held.
JsonText publish_and_write(const hoststore::StoreState& state);

// Publishes the connections for jump-host lookups, then emits "store-changed" to every window.
void emit_store_changed(AppHandle& app, const hoststore::StoreInfo& info);
void emit_store_changed(AppHandle& app, const hoststore::StoreInfo& info, const JsonText& text);

// The publisher of the connection map that connections use to find their jump hosts (the SSH module installs
// its own at start-up; until then nothing is published).
using ConnectionPublisher = std::function<void(const std::vector<archive::Connection>&)>;
void set_connection_publisher(ConnectionPublisher publisher);
void publish_connections(const std::vector<archive::Connection>& connections);

}  // namespace lib
