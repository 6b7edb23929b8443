#pragma once
// The host store: one Archive built from one file per host under the hosts root, and the bookkeeping that lets
// a save touch only the files that changed. Not thread-safe: its owner serialises every use.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/archive/records.hpp"
#include "core/hoststore/listing.hpp"

namespace hoststore {

// Takes a file out of the folder (the desktop's trash); the core's default deletes it.
using Recycle = std::function<void(const std::filesystem::path&)>;

struct HostStore {
  archive::Archive archive = empty_archive();
  std::string untitled;
  std::optional<std::filesystem::path> root;
  // The folder `root` named when the store last read or wrote it (or the user chose it). Another folder at that
  // path that holds no host file is not taken for every host deleted: it stands in for a folder that is away.
  std::optional<FolderId> rootId;
  std::map<archive::Uuid, std::string> filePaths;  // id -> relative path of its file
  std::map<archive::Uuid, std::string> fileTexts;  // id -> bytes last read from or written to that file
  // Ids whose file text is known to be exactly the host file text of their connection in `archive`, as of the
  // last save (with `renderedFallback` as the name of unnamed hosts): a save handed that same connection again
  // skips rendering and comparing it.
  std::set<archive::Uuid> rendered;
  std::string renderedFallback;
  std::set<std::string> folderSet;                 // folders known on disk since the last load or save
  std::vector<std::string> legacyFiles;            // multi-host files to recycle at the next save
  std::map<std::string, std::string> legacyTexts;  // their bytes as read
  std::uint64_t fingerprint = 0;
  std::vector<ListingEntry> listing;               // the sorted listing that gave `fingerprint`
  // Set when the folder holds changes this store has not read (seen during a save); the next poll reloads.
  bool stale = false;
  Recycle recycle;
  Spread spread;                 // how a load shares out reading and parsing the files
  FolderWatch watch;             // lets a poll skip the walk while nothing in the folder moved
  std::uint64_t pollWalks = 0;   // walks done by polls (for tests)

  std::string fallback() const;
  static archive::Archive empty_archive();
};

struct LoadedStore {
  std::filesystem::path root;
  archive::Archive archive = HostStore::empty_archive();
  std::vector<std::string> legacyFiles;
  std::map<std::string, std::string> legacyTexts;
  std::map<archive::Uuid, std::string> filePaths;
  std::map<archive::Uuid, std::string> fileTexts;
  std::set<archive::Uuid> rendered;  // files that read exactly as this store writes their host, where it fits
  std::string fallback;              // the name of unnamed hosts when the root was read
  bool fallbackMatters = false;      // a host's file was judged by that name (else any other gives the same)
  std::uint64_t fingerprint = 0;
  std::vector<ListingEntry> listing;
  // Why the root could not be read (an errno), 0 when it was: then the listing is empty, whatever the folder
  // holds, and says nothing about its hosts.
  int rootError = 0;
  std::optional<FolderId> rootId;  // the folder that was read
};

// Why the store cannot use its root now: it cannot be opened (`error`, an errno), or another folder that holds no
// host file stands at its path (`replaced`: a share unmounted from under its mount point, a folder that a sync
// client swapped for an empty one before filling it). Neither says anything about the hosts.
struct RootProblem {
  int error = 0;
  bool replaced = false;

  explicit operator bool() const { return error != 0 || replaced; }
};

// What a load of the store's root says about the root: a problem, or none when it is the truth (the folder the
// store knows, or another one that holds host files or replaces a root the store never read).
RootProblem root_problem(const HostStore& store, const LoadedStore& loaded);

// The root as the store knows it: its path and the folder it last read or wrote there (none when it has not).
// What the writers of the files beside the host files (key files, snippet files) are handed; a bare path knows
// no folder, and takes whatever folder stands there.
struct KnownRoot {
  KnownRoot(std::filesystem::path path, std::optional<FolderId> id = std::nullopt)
      : path(std::move(path)), id(id) {}

  std::filesystem::path path;
  std::optional<FolderId> id;
};

// The root opened once for a write: what is written through `fd()` or below `via()` lands in that folder,
// whatever its path names meanwhile.
class OpenedRoot {
 public:
  OpenedRoot(OpenedRoot&& other) noexcept;
  OpenedRoot& operator=(OpenedRoot&&) = delete;
  ~OpenedRoot();

  int fd() const { return m_fd; }
  const FolderId& id() const { return m_id; }
  const std::filesystem::path& path() const { return m_path; }  // its own path
  // A path that reaches the opened folder through its descriptor (its own path where /proc is not mounted).
  const std::filesystem::path& via() const { return m_via; }
  // The own path of `relative` below the root, while that path still leads to the entry in the opened folder: the
  // trash takes a file by its own path. None when it does not (no such entry, or another folder at the path now).
  std::optional<std::filesystem::path> own_path(const std::filesystem::path& relative) const;

 private:
  friend std::expected<OpenedRoot, RootProblem> open_root(const KnownRoot& root);
  OpenedRoot(int fd, FolderId id, std::filesystem::path path);

  int m_fd;
  FolderId m_id;
  std::filesystem::path m_path;
  std::filesystem::path m_via;
};

// Opens the root for a write, never making it: a root that is away is not made again at its path, and a folder
// that took its place holding no host file (a share unmounted from its mount point, an empty folder a sync client
// swapped in) is refused with `replaced`. Another folder that holds host files is the hosts folder now, and opens.
// Blocks.
std::expected<OpenedRoot, RootProblem> open_root(const KnownRoot& root);

// Reads the root: one host per one-host file, the hosts of older multi-host files, the folders on disk.
// Unreadable files are left out. Never fails. Blocks. The files are read and parsed through `spread`; the
// outcome does not depend on it.
LoadedStore load_root(const std::filesystem::path& root, std::string_view fallback, const Spread& spread = {});
// Installs a loaded root; saves at once when files need rewriting (legacy files, renewed ids), dropping the
// outcome of that save.
void apply_loaded(HostStore& store, LoadedStore loaded);
// Points the store at a root and loads it, or installs `preloaded` when it was read from that root and holds
// what a load with the store's name for unnamed hosts would give.
void open(HostStore& store, const std::filesystem::path& root, std::optional<LoadedStore> preloaded = std::nullopt);
// Empties the store (no root); `untitled` stays.
void reset(HostStore& store);
// Every folder path of an archive with its ancestors, in natural order.
std::vector<std::string> folder_paths(const archive::Archive& archive);

// Writes the archive into the root; on success it becomes the store's archive without its synchronisation
// fields. With no root nothing happens. Fails with a text (the store's archive then stays); when the root itself
// is the trouble, `problem` says so. The root is opened once and everything is written through that descriptor,
// so a root that goes away during the save is never made again at its path, and nothing lands in a folder that
// took its place. The root itself is made only when `make_root` is set (a folder the user has just chosen); folders
// below it are made as needed. The archive it replaces goes to `replaced` when given (its caller frees it where
// the time does not count), else is freed here.
std::expected<void, std::string> save(HostStore& store, archive::Archive archive, archive::Archive* replaced = nullptr,
                                      RootProblem* problem = nullptr, bool make_root = false);
archive::Archive strip_sync_fields(archive::Archive archive);

// The text of the host file of one connection.
std::string host_file_text(const archive::Connection& connection);

// Whether the folder changed since the store last read or wrote it, for a listing fingerprint taken now.
inline bool needs_reload(const HostStore& store, std::uint64_t fingerprint) {
  return store.stale || fingerprint != store.fingerprint;
}

// What a poll finds in the folder since the store last read or wrote it: nothing new, a change to read, or a
// root it cannot use (gone, not a folder, no access, or an empty stand-in), which is no news about the hosts.
enum class FolderCheck { unchanged, changed, unreachable };

// The poll's question. Walks the folder unless the watch vouches that nothing in it moved since its last walk;
// that walk re-arms the watch. `problem` gets why an unreachable root cannot be used. Blocks.
FolderCheck check_folder(HostStore& store, RootProblem* problem = nullptr);

// Names that sync clients and file managers drop into folders; a folder holding only such files is pruned.
inline constexpr const char* IGNORABLE_NAMES[] = {".DS_Store", "desktop.ini", "Thumbs.db"};

}  // namespace hoststore
