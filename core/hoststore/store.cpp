#include "core/hoststore/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "core/archive/layout.hpp"
#include "core/archive/timestamp.hpp"
#include "core/hoststore/listing.hpp"
#include "core/hoststore/names.hpp"
#include "core/hoststore/natural.hpp"

namespace hoststore {

namespace fs = std::filesystem;

archive::Archive HostStore::empty_archive() {
  archive::Archive a;
  a.version = 2;
  return a;
}

std::string HostStore::fallback() const { return untitled.empty() ? std::string(default_untitled) : untitled; }

namespace {

// Regular files only: a pipe or device named like a host file (or a link to one) would block the store with
// its lock held, or never end.
std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = archive::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An open folder descriptor, closed when it goes.
class FolderFd {
 public:
  explicit FolderFd(int fd) : m_fd(fd) {}
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd;
};

// A folder at or below the root, reached without following a link at any level below the root (the root itself
// may be reached through one, as when it is opened): a linked sub-folder, put there by another computer or a
// sync client, could lead a write or a deletion anywhere on the disk. Missing levels below the root are created
// when `create` is set; the root itself never is. -1 with errno on failure (ELOOP or ENOTDIR for a link on the
// way).
int open_below(const fs::path& root, const fs::path& dir, bool create) {
  std::string base = root.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = dir.string();
  if (path.compare(0, base.size(), base) != 0 || (path.size() > base.size() && path[base.size()] != '/' && base != "/")) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string_view rest = std::string_view(path).substr(base.size());
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    int next = name == ".." ? (errno = EINVAL, -1)
                            : ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), 0777) == 0 || errno == EEXIST)
        next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int e = errno;
    ::close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// Whether the folder of this path is reached from the root without following a link.
bool reached_without_links(const fs::path& root, const fs::path& path) {
  return static_cast<bool>(FolderFd(open_below(root, path.parent_path(), false)));
}

std::string join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// Relative paths on disk with names that differ only in case counted as one, as on the Windows computers that
// may share the folder: an existing entry of another case stands for the name asked for.
class DiskNames {
 public:
  explicit DiskNames(fs::path root) : m_root(std::move(root)) {}

  struct Found {
    fs::path path;
    bool exists = false;
  };

  Found lookup(std::string_view relative) {
    Found found{m_root, true};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= relative.size()) {
      std::size_t slash = relative.find('/', start);
      if (slash == std::string_view::npos) slash = relative.size();
      if (slash > start) pieces.push_back(relative.substr(start, slash - start));
      start = slash + 1;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string piece(pieces[i]);
      const bool last = i + 1 == pieces.size();
      if (!found.exists) {
        found.path /= piece;
        continue;
      }
      fs::path next = found.path / piece;
      if (!last && m_folders.contains(next.string())) {
        found.path = std::move(next);
        continue;
      }
      if (present(next)) {
        found.path = std::move(next);
      } else if (auto other = find_ci(found.path, piece)) {
        found.path /= *other;
      } else {
        found.path = std::move(next);
        found.exists = false;
        continue;
      }
      if (!last) m_folders.insert(found.path.string());
    }
    return found;
  }

  fs::path resolve(std::string_view relative) { return lookup(relative).path; }
  // Whether anything exists at this relative path, in any letter case.
  bool exists_ci(std::string_view relative) { return lookup(relative).exists; }

  // Forget what is cached about a folder after creating or removing entries in it.
  void changed(const fs::path& folder) { m_cache.erase(folder.string()); }
  void removed_folder(const fs::path& folder) {
    m_folders.erase(folder.string());
    m_cache.erase(folder.string());
    changed(folder.parent_path());
  }

 private:
  std::optional<std::string> find_ci(const fs::path& folder, const std::string& name) {
    auto key = folder.string();
    auto it = m_cache.find(key);
    if (it == m_cache.end()) {
      std::map<std::string, std::string> names;
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          names.emplace(lower_text(n), n);
        }
        ::closedir(dir);
      }
      it = m_cache.emplace(key, std::move(names)).first;
    }
    auto found = it->second.find(lower_text(name));
    if (found == it->second.end()) return std::nullopt;
    return found->second;
  }

  fs::path m_root;
  std::set<std::string> m_folders;  // folders seen to exist during this save
  std::map<std::string, std::map<std::string, std::string>> m_cache;
};

struct FileStamp {
  unsigned __int128 modified = 0;
  std::uint64_t size = 0;
};

std::optional<FileStamp> stamp(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  if (st.st_mtim.tv_sec >= 0)
    s.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// Whether a walk of the folder, taken after a save, shows nothing but that save's own changes next to the
// listing taken before it: the files it wrote or moved (`ours`, as they were right after), the folders it
// created and the entries it removed (absolute paths).
bool same_apart_from(const fs::path& root, const std::vector<ListingEntry>& before,
                     const std::vector<ListingEntry>& after, const std::map<std::string, FileStamp>& ours,
                     const std::set<std::string>& created, const std::set<std::string>& removed) {
  std::map<std::string, const ListingEntry*> prior;
  for (const auto& e : before) prior[disk_path(root, e.path).string()] = &e;
  std::set<std::string> listed;
  for (const auto& e : after) {
    auto key = disk_path(root, e.path).string();
    listed.insert(key);
    if (auto o = ours.find(key); o != ours.end()) {
      if (e.isDir || e.modified != o->second.modified || e.size != o->second.size) return false;
    } else if (e.isDir) {
      if (!prior.contains(key) && !created.contains(key)) return false;
    } else {
      auto p = prior.find(key);
      if (p == prior.end() || p->second->isDir || p->second->modified != e.modified || p->second->size != e.size)
        return false;
    }
  }
  for (const auto& [key, e] : prior)
    if (!listed.contains(key) && !removed.contains(key)) return false;
  return true;
}

// The listing after a save, made from the listing before it: every entry the save wrote, moved, created or
// removed, and every folder above one, is looked at again; the rest is taken as it was. What was seen to change
// otherwise among those entries sets `elsewhere` (the same rules as same_apart_from). Changes elsewhere to
// entries not looked at make the folder's own listing differ from this one, which the next poll sees. None when
// a path does not lie below the root in the listing's form (the caller then walks the folder).
std::optional<std::vector<ListingEntry>> listing_after(const fs::path& root, const std::vector<ListingEntry>& before,
                                                       const std::map<std::string, FileStamp>& ours,
                                                       const std::set<std::string>& created,
                                                       const std::set<std::string>& removed,
                                                       const std::set<std::string>& touched, bool& elsewhere) {
  std::string base = root.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base == "/") return std::nullopt;

  // Relative paths looked at again, folders above them included (their times changed). Sorted, so that a
  // folder comes before what lies in it.
  std::set<std::string> again;
  auto add = [&](const std::string& absolute) {
    if (absolute.size() <= base.size() + 1 || absolute.compare(0, base.size(), base) != 0 ||
        absolute[base.size()] != '/')
      return false;
    std::string rel = absolute.substr(base.size() + 1);
    for (const auto& piece : path_components(rel))
      if (piece == "." || piece == ".." || piece.find('/') != std::string::npos) return false;
    if (normal_folder(rel) != rel) return false;
    while (!rel.empty()) {
      again.insert(rel);
      auto slash = rel.rfind('/');
      if (slash == std::string::npos) break;
      rel.resize(slash);
    }
    return true;
  };
  for (const auto& [path, s] : ours)
    if (!add(path)) return std::nullopt;
  for (const auto* set : {&created, &removed, &touched})
    for (const auto& path : *set)
      if (!add(path)) return std::nullopt;
  if (again.empty()) return before;

  std::map<std::string, const ListingEntry*> prior;  // the entries of `before` looked at again
  std::vector<ListingEntry> kept;
  kept.reserve(before.size());
  for (const auto& e : before) {
    if (again.contains(e.path))
      prior.emplace(e.path, &e);
    else
      kept.push_back(e);
  }

  std::vector<ListingEntry> fresh;
  std::set<std::string> listed_folders;  // looked-at folders that the walk enters
  std::vector<std::string> gone_folders;
  for (const auto& rel : again) {
    const std::string absolute = base + "/" + rel;
    auto slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const bool parent_walked = slash == std::string::npos || listed_folders.contains(rel.substr(0, slash));
    auto p = prior.find(rel);
    struct stat st;
    if (!parent_walked || ::lstat(absolute.c_str(), &st) != 0) {
      if (p != prior.end() && !removed.contains(absolute)) elsewhere = true;
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (name.empty() || name[0] == '.' || (!is_dir && !has_host_extension(name))) continue;  // never listed
    ListingEntry e;
    e.path = rel;
    e.isDir = is_dir;
    if (st.st_mtim.tv_sec >= 0)
      e.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                   static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    e.size = static_cast<std::uint64_t>(st.st_size);
    if (auto o = ours.find(absolute); o != ours.end()) {
      if (e.isDir || e.modified != o->second.modified || e.size != o->second.size) elsewhere = true;
    } else if (e.isDir) {
      if (p == prior.end() && !created.contains(absolute)) elsewhere = true;
    } else if (p == prior.end() || p->second->isDir || p->second->modified != e.modified ||
               p->second->size != e.size) {
      elsewhere = true;
    }
    if (is_dir) listed_folders.insert(rel);
    fresh.push_back(std::move(e));
  }
  // Entries below a folder that the walk no longer enters went with it; this save removes only folders
  // without any.
  for (const auto& [rel, e] : prior)
    if (e->isDir && !listed_folders.contains(rel)) gone_folders.push_back(rel + "/");
  if (!gone_folders.empty()) {
    std::erase_if(kept, [&](const ListingEntry& e) {
      for (const auto& prefix : gone_folders)
        if (e.path.starts_with(prefix)) return elsewhere = true;
      return false;
    });
  }

  sort_listing(fresh);
  std::vector<ListingEntry> out;
  out.reserve(kept.size() + fresh.size());
  auto from = kept.begin();
  for (auto& e : fresh) {
    auto at = std::lower_bound(from, kept.end(), e.path, [](const ListingEntry& k, const std::string& path) {
      return natural_cmp(k.path, path) < 0;
    });
    out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(at));
    out.push_back(std::move(e));
    from = at;
  }
  out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(kept.end()));
  return out;
}

// Whether entries exist at relative paths below the root (a save looks for every host's file), with the
// folders opened once beforehand, so that several threads may ask at once. The same question as `present` of
// the whole path: links on the way are followed.
class FolderCache {
 public:
  FolderCache(const fs::path& root, const std::vector<std::string>& folders) : m_root(root.string()) {
    m_fds.reserve(folders.size() + 1);
    const int top = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    m_fds.emplace(std::string(), top);
    for (const auto& f : folders)
      m_fds.emplace(f, top < 0 ? -1 : ::openat(top, f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache() {
    for (const auto& [path, fd] : m_fds)
      if (fd >= 0) ::close(fd);
  }

  bool present(const std::string& relative) const {
    auto slash = relative.rfind('/');
    std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    auto it = m_fds.find(folder);
    if (it == m_fds.end() || it->second < 0) return hoststore::present(m_root + "/" + relative);
    struct stat st;
    const char* name = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return ::fstatat(it->second, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::string m_root;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> m_fds;
};

// Both halves of the id, mixed (ids from files need not be random).
struct UuidHash {
  std::size_t operator()(const archive::Uuid& id) const {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ ((b + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull));
  }
};

void default_recycle(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The problem with a root read as `error` and `id` with `listing`, for a store that knows the folder `kept`.
RootProblem problem_of(const std::optional<FolderId>& kept, int error, const std::optional<FolderId>& id,
                       const std::vector<ListingEntry>& listing) {
  RootProblem problem;
  if (error != 0)
    problem.error = error;
  else if (kept && id != kept && !has_host_file(listing))
    problem.replaced = true;
  return problem;
}

}  // namespace

namespace {

// What one file of the listing gave: nothing for a file that cannot be read, is no archive or holds no host;
// else its bytes and its archive. A one-host file's host already carries the folder and the name the file
// gives it, and `rendered` tells whether the file reads exactly as this store writes that host (no
// "modified", which loading drops), as long as its id stays.
struct FileRead {
  std::optional<std::string> bytes;
  archive::Archive archive;
  bool rendered = false;
  bool fallbackMatters = false;  // a name was judged whose safe file name is the fallback
};

FileRead read_host_file(const fs::path& root, const std::string& path, std::string_view fallback) {
  FileRead out;
  auto bytes = read_file(disk_path(root, path));
  if (!bytes) return out;
  auto parsed = archive::parse_archive(*bytes);
  if (!parsed || parsed->connections.empty()) return out;
  if (parsed->connections.size() == 1) {
    auto& c = parsed->connections.front();
    std::string parent = parent_folder(path);
    c.folder = parent;
    bool fits = file_matches(path, parent, c.name, fallback);
    out.fallbackMatters = safe_file_name(c.name, "").empty();
    if (!fits) {
      c.name = display_name(path);
      fits = file_matches(path, parent, c.name, fallback);
      out.fallbackMatters = out.fallbackMatters || safe_file_name(c.name, "").empty();
    }
    out.rendered = fits && !c.modified && *bytes == host_file_text(c);
  }
  out.bytes = std::move(bytes);
  out.archive = std::move(*parsed);
  return out;
}

}  // namespace

LoadedStore load_root(const fs::path& root, std::string_view fallback, const Spread& spread) {
  LoadedStore out;
  out.root = root;
  out.fallback = std::string(fallback);
  auto listing = list_host_files(root, nullptr, spread, &out.rootError, &out.rootId);
  sort_listing(listing, spread);
  out.fingerprint = listing_fingerprint(listing);

  // Reading and parsing each file depends on that file alone, so it is shared out; what follows takes the
  // files in the listing's order, so that repeated ids and the order of the hosts come out the same.
  std::vector<FileRead> reads(listing.size());
  auto read_one = [&](std::size_t i) {
    if (!listing[i].isDir) reads[i] = read_host_file(root, listing[i].path, out.fallback);
  };
  spread_or_loop(spread, listing.size(), read_one);

  std::vector<archive::Connection> connections;
  connections.reserve(listing.size());
  std::set<std::string> folders;
  std::set<archive::Uuid> seen;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& entry = listing[i];
    if (entry.isDir) {
      folders.insert(normal_folder(entry.path));
      continue;
    }
    auto& read = reads[i];
    if (!read.bytes) continue;
    out.fallbackMatters = out.fallbackMatters || read.fallbackMatters;
    auto& parsed = read.archive;
    if (parsed.connections.size() == 1) {
      auto c = std::move(parsed.connections.front());
      if (seen.contains(c.id)) {
        c.id = archive::Uuid::random();
        out.filePaths[c.id] = entry.path;
      } else {
        out.filePaths[c.id] = entry.path;
        if (read.rendered) out.rendered.insert(c.id);
        out.fileTexts[c.id] = std::move(*read.bytes);
      }
      seen.insert(c.id);
      connections.push_back(std::move(c));
      continue;
    }
    std::string parent = parent_folder(entry.path);
    out.legacyFiles.push_back(entry.path);
    out.legacyTexts[entry.path] = std::move(*read.bytes);
    for (auto& c : parsed.connections) {
      c.folder = normal_folder(parent + "/" + c.folder);
      if (seen.contains(c.id)) c.id = archive::Uuid::random();
      seen.insert(c.id);
      connections.push_back(std::move(c));
    }
    for (const auto& f : parsed.folders) folders.insert(normal_folder(parent + "/" + f));
  }
  reads.clear();
  for (auto& c : connections) c.modified.reset();
  std::stable_sort(connections.begin(), connections.end(), connection_order);
  std::vector<std::string> folder_list;
  for (const auto& f : folders)
    if (!f.empty()) folder_list.push_back(f);
  natural_sort(folder_list, [](const std::string& s) -> std::string_view { return s; });
  out.archive = HostStore::empty_archive();
  out.archive.connections = std::move(connections);
  out.archive.folders = std::move(folder_list);
  out.listing = std::move(listing);
  return out;
}

void apply_loaded(HostStore& store, LoadedStore loaded) {
  store.watch.drop();
  bool rewrite = !loaded.legacyFiles.empty();
  for (const auto& c : loaded.archive.connections)
    if (!loaded.fileTexts.contains(c.id)) rewrite = true;
  store.filePaths = std::move(loaded.filePaths);
  store.fileTexts = std::move(loaded.fileTexts);
  store.rendered = std::move(loaded.rendered);
  store.renderedFallback = std::move(loaded.fallback);
  store.legacyFiles = std::move(loaded.legacyFiles);
  store.legacyTexts = std::move(loaded.legacyTexts);
  store.fingerprint = loaded.fingerprint;
  store.listing = std::move(loaded.listing);
  store.rootId = loaded.rootId;
  store.stale = false;
  auto paths = folder_paths(loaded.archive);
  store.folderSet = std::set<std::string>(paths.begin(), paths.end());
  store.archive = std::move(loaded.archive);
  if (rewrite) (void)save(store, store.archive);
}

void open(HostStore& store, const fs::path& root, std::optional<LoadedStore> preloaded) {
  store.root = root;
  const std::string fallback = store.fallback();
  if (preloaded && preloaded->root == root && (preloaded->fallback == fallback || !preloaded->fallbackMatters)) {
    preloaded->fallback = fallback;
    apply_loaded(store, std::move(*preloaded));
    return;
  }
  apply_loaded(store, load_root(root, fallback, store.spread));
}

void reset(HostStore& store) {
  store.archive = HostStore::empty_archive();
  store.filePaths.clear();
  store.fileTexts.clear();
  store.rendered.clear();
  store.folderSet.clear();
  store.legacyFiles.clear();
  store.legacyTexts.clear();
  store.root.reset();
  store.rootId.reset();
  store.fingerprint = 0;
  store.listing.clear();
  store.stale = false;
  store.watch.drop();
}

RootProblem root_problem(const HostStore& store, const LoadedStore& loaded) {
  return problem_of(store.rootId, loaded.rootError, loaded.rootId, loaded.listing);
}

namespace {

// A path that reaches the open folder `fd` whatever its own path names meanwhile (through /proc/self/fd), or
// `path` itself where /proc is not mounted.
fs::path through_descriptor(int fd, const fs::path& path) {
  fs::path via = "/proc/self/fd/" + std::to_string(fd);
  struct stat a, b;
  if (::stat(via.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return via;
  return path;
}

}  // namespace

OpenedRoot::OpenedRoot(int fd, FolderId id, fs::path path)
    : m_fd(fd), m_id(id), m_path(std::move(path)), m_via(through_descriptor(fd, m_path)) {}

OpenedRoot::OpenedRoot(OpenedRoot&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_id(other.m_id), m_path(std::move(other.m_path)),
      m_via(std::move(other.m_via)) {}

OpenedRoot::~OpenedRoot() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<fs::path> OpenedRoot::own_path(const fs::path& relative) const {
  const fs::path own = m_path / relative;
  struct stat here, there;
  if (::lstat((m_via / relative).c_str(), &here) != 0 || ::lstat(own.c_str(), &there) != 0 ||
      here.st_dev != there.st_dev || here.st_ino != there.st_ino)
    return std::nullopt;
  return own;
}

std::expected<OpenedRoot, RootProblem> open_root(const KnownRoot& root) {
  const int fd = ::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(RootProblem{e, false});
  }
  OpenedRoot opened(fd, FolderId{st.st_dev, st.st_ino}, root.path);
  // Another folder at the root's path stands in for the one that is away unless it holds host files.
  if (root.id && opened.id() != *root.id && !has_host_file(list_host_files(opened.via())))
    return std::unexpected(RootProblem{0, true});
  return opened;
}

FolderCheck check_folder(HostStore& store, RootProblem* problem) {
  if (problem) *problem = {};
  if (!store.root) return FolderCheck::unchanged;
  if (!store.stale && store.watch.quiet(*store.root, store.fingerprint)) return FolderCheck::unchanged;
  ++store.pollWalks;
  store.watch.begin(*store.root);
  int error = 0;
  std::optional<FolderId> id;
  auto listing = list_host_files(*store.root, &store.watch, {}, &error, &id);
  if (auto found = problem_of(store.rootId, error, id, listing)) {
    // Walked again at every poll until the folder is back: the watch would vouch for the stand-in.
    store.watch.drop();
    if (problem) *problem = found;
    return FolderCheck::unreachable;
  }
  // The first folder read at a root the store never read is the one it keeps.
  if (!store.rootId) store.rootId = id;
  sort_listing(listing);
  auto fingerprint = listing_fingerprint(listing);
  store.watch.arm(fingerprint);
  // Another folder with hosts in it is the hosts folder now, even one that lists the same.
  if (id != store.rootId) return FolderCheck::changed;
  return needs_reload(store, fingerprint) ? FolderCheck::changed : FolderCheck::unchanged;
}

std::vector<std::string> folder_paths(const archive::Archive& a) {
  std::set<std::string> set;
  auto add = [&](const std::string& path) {
    std::string prefix;
    for (const auto& c : path_components(path)) {
      prefix = prefix.empty() ? c : prefix + "/" + c;
      set.insert(prefix);
    }
  };
  for (const auto& f : a.folders) add(f);
  for (const auto& c : a.connections) add(c.folder);
  std::vector<std::string> out(set.begin(), set.end());
  natural_sort(out, [](const std::string& s) -> std::string_view { return s; });
  return out;
}

archive::Archive strip_sync_fields(archive::Archive a) {
  a.archiveID.reset();
  a.folderDates.clear();
  a.deleted.clear();
  a.extra = nlohmann::json::object();
  for (auto& c : a.connections) c.modified.reset();
  return a;
}

std::string host_file_text(const archive::Connection& c) {
  // The one-host document of archive::to_value, assembled directly: a save renders every host to compare it
  // with the file's last text, so this runs for each host of the store.
  using Field = std::pair<std::string_view, std::string>;
  auto quoted = [](std::string_view text) {
    std::string out;
    archive::append_json_string(out, text);
    return out;
  };
  std::vector<Field> known = {
      {"auth", quoted(archive::auth_kind_text(c.auth))},
      {"folder", quoted(normal_folder(c.folder))},
      {"host", quoted(c.host)},
      {"id", quoted(c.id.text())},
      {"keyPath", quoted(c.keyPath)},
      {"name", quoted(c.name)},
      {"notes", quoted(c.notes)},
      {"port", std::to_string(c.port)},
      {"requireBiometrics", c.requireBiometrics ? "true" : "false"},
      {"username", quoted(c.username)},
  };
  if (c.modified) known.insert(known.begin() + 5, {"modified", quoted(archive::write_timestamp(*c.modified))});
  static const std::set<std::string_view> known_names = {"auth", "folder", "host", "id", "keyPath", "modified",
                                                         "name", "notes", "port", "requireBiometrics", "username"};

  std::string out = "{\n  \"connections\" : [\n    {\n";
  bool first = true;
  auto entry = [&](std::string_view key) {
    if (!first) out += ",\n";
    first = false;
    out.append(6, ' ');
    archive::append_json_string(out, key);
    out += " : ";
  };
  auto k = known.begin();
  static const nlohmann::json no_extra = nlohmann::json::object();
  const nlohmann::json& extra = c.extra.is_object() ? c.extra : no_extra;
  auto e = extra.begin();
  while (k != known.end() || e != extra.end()) {
    if (e != extra.end() && known_names.contains(e.key())) {
      ++e;
      continue;
    }
    if (e == extra.end() || (k != known.end() && k->first < e.key())) {
      entry(k->first);
      out += k->second;
      ++k;
    } else {
      entry(e.key());
      archive::append_pretty(out, e.value(), 6);
      ++e;
    }
  }
  out += "\n    }\n  ],\n  \"deleted\" : [\n\n  ],\n  \"folderDates\" : {\n\n  },\n  \"folders\" : [\n\n  ],\n  \"version\" : 2\n}";
  return out;
}

namespace {

std::expected<void, std::string> write_files(HostStore& store, const OpenedRoot& opened, const archive::Archive& a,
                                             const std::vector<std::string>& folders);

}  // namespace

std::expected<void, std::string> save(HostStore& store, archive::Archive a, archive::Archive* replaced,
                                      RootProblem* problem, bool make_root) {
  if (problem) *problem = {};
  if (!store.root) return {};
  // An archive with a repeated id would have two hosts share one file: the later one gets an id of its own.
  std::unordered_set<archive::Uuid, UuidHash> ids;
  ids.reserve(a.connections.size());
  for (auto& c : a.connections)
    while (!ids.insert(c.id).second) c.id = archive::Uuid::random();
  const auto folders = folder_paths(a);
  // 1. Only folders that stay inside the root, before anything is touched (the rest is in write_files).
  for (const auto& f : folders)
    if (!usable_folder(f)) return std::unexpected(f);

  if (make_root) {
    std::error_code ec;
    fs::create_directories(*store.root, ec);
  }
  auto opened = open_root({*store.root, store.rootId});
  if (!opened) {
    if (problem) *problem = opened.error();
    if (opened.error().error != 0) return std::unexpected(archive::os_error_text(opened.error().error));
    return std::unexpected("another folder without host files stands at " + store.root->string());
  }
  // Another folder with host files at the root's path is the hosts folder now: the next poll reads what this store
  // has not.
  if (store.rootId && opened->id() != *store.rootId) store.stale = true;
  store.rootId = opened->id();
  auto written = write_files(store, *opened, a, folders);
  if (!written) {
    // What was written so far belongs to an archive the store does not keep.
    store.rendered.clear();
    return written;
  }
  archive::Archive before = std::exchange(store.archive, strip_sync_fields(std::move(a)));
  if (replaced) *replaced = std::move(before);
  return {};
}

namespace {

// Writes the archive's files into the opened root, reached through its descriptor (`root`). `folders`: the
// archive's folder paths, each usable.
std::expected<void, std::string> write_files(HostStore& store, const OpenedRoot& opened, const archive::Archive& a,
                                             const std::vector<std::string>& folders) {
  const fs::path& root = opened.via();
  const std::string fallback = store.fallback();
  const Recycle recycle = store.recycle ? store.recycle : Recycle(default_recycle);
  // The trash takes a file by its own path: only while that path still leads to the file in the opened root.
  auto recycle_in_root = [&](const fs::path& path) {
    auto own = opened.own_path(path.lexically_relative(root));
    if (own) recycle(*own);
    return own.has_value();
  };

  // The folder as this store last saw it, to tell our own changes from changes made elsewhere.
  const std::vector<ListingEntry>& before = store.listing;
  std::map<std::string, FileStamp> ours;  // files this save wrote or moved, as they were right after
  std::set<std::string> created;          // folders this save created
  std::set<std::string> removed;          // entries this save took away
  std::set<std::string> touched;          // other entries this save changed (emptied folders)
  bool kept_back = false;                 // a file changed elsewhere was left for the next load

  DiskNames names(root);

  // 2. Folders.
  for (const auto& f : folders) {
    fs::path dir = names.resolve(f);
    // Note each new level, so that our own folders are not taken for someone else's.
    std::vector<fs::path> fresh;
    for (fs::path p = dir; p != root && !p.empty() && !present(p); p = p.parent_path()) fresh.push_back(p);
    FolderFd made(open_below(root, dir, true));  // also refuses a folder of the archive that is a link on disk
    if (!made) return std::unexpected(archive::os_error_text(errno));
    for (const auto& p : fresh) {
      created.insert(p.string());
      names.changed(p.parent_path());
    }
  }

  // Hosts handed over exactly as the last save left them, whose file text is that connection's text: their
  // file still fits them and their text is not rendered again (the file is still looked for below).
  if (store.renderedFallback != fallback) store.rendered.clear();
  std::vector<const std::string*> unchanged(a.connections.size(), nullptr);  // their file's relative path
  {
    const auto& last_saved = store.archive.connections;
    auto same_place = [&](std::size_t i) { return i < last_saved.size() && last_saved[i].id == a.connections[i].id; };
    std::map<archive::Uuid, const archive::Connection*> by_id;  // made only when the order changed
    for (std::size_t i = 0; i < a.connections.size() && by_id.empty(); ++i)
      if (!same_place(i))
        for (const auto& b : last_saved) by_id.emplace(b.id, &b);
    // Each host is compared on its own, so the comparisons are shared out.
    spread_or_loop(store.spread, a.connections.size(), [&](std::size_t i) {
      const auto& c = a.connections[i];
      if (!store.rendered.contains(c.id)) return;
      const archive::Connection* last = same_place(i) ? &last_saved[i] : nullptr;
      if (!last) {
        auto found = by_id.find(c.id);
        if (found != by_id.end()) last = found->second;
      }
      if (!last || !(*last == c) || !store.fileTexts.contains(c.id)) return;
      if (auto path = store.filePaths.find(c.id); path != store.filePaths.end()) unchanged[i] = &path->second;
    });
  }

  // 3. Files that still fit their host (the unchanged ones keep theirs).
  std::map<archive::Uuid, std::string> new_paths;
  for (std::size_t i = 0; i < a.connections.size(); ++i) {
    const auto& c = a.connections[i];
    if (unchanged[i]) continue;
    auto old = store.filePaths.find(c.id);
    if (old == store.filePaths.end()) continue;
    if (file_matches(old->second, normal_folder(c.folder), c.name, fallback)) new_paths[c.id] = old->second;
  }

  // 4. Names for the others. The names taken are gathered only when a name has to be picked.
  std::set<std::string> used;
  bool used_gathered = false;
  auto pick_name = [&](const archive::Connection& c, bool own_file_allowed) {
    if (!used_gathered) {
      used_gathered = true;
      for (std::size_t i = 0; i < a.connections.size(); ++i)
        if (unchanged[i]) used.insert(lower_text(*unchanged[i]));
      for (const auto& [id, path] : new_paths) used.insert(lower_text(path));
    }
    const std::string folder = normal_folder(c.folder);
    const std::string safe = safe_file_name(c.name, fallback);
    auto own = own_file_allowed ? store.filePaths.find(c.id) : store.filePaths.end();
    for (std::uint64_t n = 1;; ++n) {
      std::string stem = n == 1 ? safe : safe + " " + std::to_string(n);
      std::string candidate = join(folder, stem + ".ortivane");
      std::string lower = lower_text(candidate);
      if (used.contains(lower)) continue;
      bool take = (own != store.filePaths.end() && iequals_ascii(own->second, candidate)) || !names.exists_ci(candidate);
      if (!take) continue;
      used.insert(lower);
      return candidate;
    }
  };
  for (std::size_t i = 0; i < a.connections.size(); ++i) {
    const auto& c = a.connections[i];
    if (!unchanged[i] && !new_paths.contains(c.id)) new_paths[c.id] = pick_name(c, true);
  }

  // A file this store wrote or read for a host, that since holds another host (or something unreadable)
  // because someone else wrote it: it is not this host's file any more.
  auto taken_elsewhere = [&](const archive::Connection& c) {
    auto path = store.filePaths.find(c.id);
    auto last = store.fileTexts.find(c.id);
    if (path == store.filePaths.end() || last == store.fileTexts.end()) return false;
    auto bytes = read_file(names.resolve(path->second));
    if (!bytes || *bytes == last->second) return false;
    auto parsed = archive::parse_archive(*bytes);
    return !parsed || parsed->connections.size() != 1 || parsed->connections.front().id != c.id;
  };

  // The unchanged hosts' files are looked for first, all at once: nothing this save moves or writes is one of
  // them (their names are taken), so the answers are those that the writes below would get.
  std::vector<char> still_there(a.connections.size(), 0);
  {
    const FolderCache folders_open(root, folders);
    spread_or_loop(store.spread, a.connections.size(), [&](std::size_t i) {
      if (unchanged[i]) still_there[i] = folders_open.present(*unchanged[i]);
    });
  }

  // 5. Moves and writes.
  for (std::size_t i = 0; i < a.connections.size(); ++i) {
    const auto& c = a.connections[i];
    if (unchanged[i]) {
      // Its own file, with its text: looked for only (a file deleted by hand is written again below).
      if (still_there[i]) continue;
      new_paths[c.id] = *unchanged[i];
    }
    std::string text = host_file_text(c);
    {
      // Before this host's old file is moved or written over, make sure it is still this host's.
      auto old = store.filePaths.find(c.id);
      auto last = store.fileTexts.find(c.id);
      bool touches = old != store.filePaths.end() &&
                     (old->second != new_paths[c.id] || last == store.fileTexts.end() || last->second != text);
      if (touches && taken_elsewhere(c)) {
        kept_back = true;  // the next poll brings the other host in
        store.filePaths.erase(old);
        store.fileTexts.erase(c.id);
        store.rendered.erase(c.id);
        // The name chosen may be that file itself (the same path, or one that differs in letter case only).
        if (names.exists_ci(new_paths[c.id])) new_paths[c.id] = pick_name(c, false);
      }
    }
    const std::string& next = new_paths[c.id];
    auto found = names.lookup(next);
    const fs::path& target = found.path;
    bool target_exists = found.exists;
    auto old = store.filePaths.find(c.id);
    if (old != store.filePaths.end() && old->second != next) {
      fs::path from = names.resolve(old->second);
      if (present(from) && from != target) {
        FolderFd to_dir(open_below(root, target.parent_path(), true));
        if (!to_dir) return std::unexpected(archive::os_error_text(errno));
        FolderFd from_dir(open_below(root, from.parent_path(), false));
        if (!from_dir) return std::unexpected(archive::os_error_text(errno));
        if (::renameat(from_dir.get(), from.filename().c_str(), to_dir.get(), target.filename().c_str()) != 0)
          return std::unexpected(archive::os_error_text(errno));
        names.changed(from.parent_path());
        names.changed(target.parent_path());
        removed.insert(from.string());
        target_exists = true;
        if (auto s = stamp(target)) ours[target.string()] = *s;
      }
    }
    // The stored text is this connection's own text from here on, unless it carries a time that the kept
    // archive drops.
    if (c.modified)
      store.rendered.erase(c.id);
    else
      store.rendered.insert(c.id);
    auto last = store.fileTexts.find(c.id);
    if (last != store.fileTexts.end() && last->second == text && target_exists) {
      store.filePaths[c.id] = next;
      continue;
    }
    FolderFd dir(open_below(root, target.parent_path(), true));
    if (!dir) return std::unexpected(archive::os_error_text(errno));
    if (auto w = archive::write_atomic_in(dir.get(), target.filename().string(), text); !w)
      return std::unexpected(w.error());
    names.changed(target.parent_path());
    if (auto s = stamp(target)) ours[target.string()] = *s;
    store.fileTexts[c.id] = std::move(text);
    store.filePaths[c.id] = next;
  }
  store.renderedFallback = fallback;

  // 6. Files of removed hosts, but only while they still hold what this store last read: a file written
  // elsewhere since then stays for the next load to bring in.
  std::unordered_set<archive::Uuid, UuidHash> live;
  live.reserve(a.connections.size());
  for (const auto& c : a.connections) live.insert(c.id);
  for (auto it = store.filePaths.begin(); it != store.filePaths.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    fs::path path = names.resolve(it->second);
    auto text = store.fileTexts.find(it->first);
    auto bytes = read_file(path);
    if (bytes && text != store.fileTexts.end() && *bytes == text->second && reached_without_links(root, path) &&
        recycle_in_root(path)) {
      names.changed(path.parent_path());
      removed.insert(path.string());
    } else if (bytes) {
      kept_back = true;
    }
    store.fileTexts.erase(it->first);
    store.rendered.erase(it->first);
    it = store.filePaths.erase(it);
  }

  // 7. Multi-host files whose hosts now have files of their own, on the same condition.
  auto legacy = std::move(store.legacyFiles);
  auto legacy_texts = std::move(store.legacyTexts);
  store.legacyFiles.clear();
  store.legacyTexts.clear();
  for (const auto& path : legacy) {
    fs::path disk = names.resolve(path);
    auto bytes = read_file(disk);
    auto text = legacy_texts.find(path);
    if (bytes && text != legacy_texts.end() && *bytes == text->second && reached_without_links(root, disk) &&
        recycle_in_root(disk)) {
      names.changed(disk.parent_path());
      removed.insert(disk.string());
    } else if (bytes) {
      kept_back = true;
    }
  }

  // 8. Folders that left the archive, deepest first, when they hold nothing but files the system puts there.
  std::set<std::string> kept_lower;
  for (const auto& f : folders) kept_lower.insert(lower_text(f));
  std::vector<std::string> vanished;
  for (const auto& f : store.folderSet)
    if (!std::binary_search(folders.begin(), folders.end(), f, [](const std::string& x, const std::string& y) {
          return natural_cmp(x, y) < 0;
        }))
      vanished.push_back(f);
  std::stable_sort(vanished.begin(), vanished.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  for (const auto& f : vanished) {
    if (!usable_folder(f) || kept_lower.contains(lower_text(f))) continue;
    fs::path dir = names.resolve(f);
    // Opened without following links: the system files inside a linked folder are not ours to delete.
    FolderFd parent(open_below(root, dir.parent_path(), false));
    if (!parent) continue;
    const std::string leaf = dir.filename().string();
    int dir_fd = ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) continue;
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
      ::close(dir_fd);
      continue;
    }
    std::vector<std::string> junk;
    bool keep = false;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        keep = keep || errno != 0;
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool ignorable = std::any_of(std::begin(IGNORABLE_NAMES), std::end(IGNORABLE_NAMES),
                                   [&](const char* n) { return name == n; });
      struct stat st;
      if (!ignorable || ::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        keep = true;
        break;
      }
      junk.push_back(name);
    }
    if (!keep)
      for (const auto& name : junk) ::unlinkat(dirfd(d), name.c_str(), 0);
    ::closedir(d);
    if (keep) continue;
    touched.insert(dir.string());
    if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0) {
      removed.insert(dir.string());
      names.removed_folder(dir);
    }
  }

  // 9.
  store.folderSet = std::set<std::string>(folders.begin(), folders.end());

  // 10. The listing after our own changes: the last one with what this save touched looked at again, not the
  // whole folder walked. When anything else changed, before or during the save, the store is marked stale (seen
  // here) or its fingerprint differs from the folder's (seen by the next poll's walk), so that the next poll
  // reloads instead of taking those changes as ours.
  bool elsewhere = store.stale || kept_back;
  std::vector<ListingEntry> after;
  if (auto updated = listing_after(root, before, ours, created, removed, touched, elsewhere)) {
    after = std::move(*updated);
  } else {
    after = list_host_files(root);
    sort_listing(after);
    elsewhere = elsewhere || !same_apart_from(root, before, after, ours, created, removed);
  }
  store.fingerprint = listing_fingerprint(after);
  store.stale = elsewhere;
  store.listing = std::move(after);
  return {};
}

}  // namespace

}  // namespace hoststore
