#pragma once
// The recursive listing of host files and folders under the hosts root, and its fingerprint.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/archive/records.hpp"

namespace hoststore {

using Spread = archive::Spread;
using archive::spread_or_loop;

struct ListingEntry {
  std::string path;             // relative, "/"-separated
  bool isDir = false;
  unsigned __int128 modified = 0;  // nanoseconds since 1970; 0 before 1970
  std::uint64_t size = 0;

  bool operator==(const ListingEntry&) const = default;
};

// Which folder a path named when it was opened: another folder put at the same path (a share unmounted from
// its mount point, a folder a sync client swapped in) has another.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FolderId&) const = default;
};

// Watches every folder of the hosts tree (Linux inotify) so that a poll can tell that nothing changed without
// walking the tree. Armed by a full walk; any event, error or doubt disarms it and the next poll walks again.
// Used only on local file systems, where the kernel sees every change (not on network or FUSE mounts, where
// another computer's changes make no event). Not thread-safe; move-only.
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // Drops every watch (the hosts folder changed or the store was reloaded).
  void drop();
  // Starts a fresh set of watches for a walk of `root`; no watching when its file system is not supported.
  void begin(const std::filesystem::path& root);
  // Watches one folder of the walk (relative path, "" for the root). Called before the folder is read, so that
  // a change made while it is read still makes an event.
  void add(const std::string& relative);
  // The folder being read is `st_dev`/`st_ino` (the root), or lies on device `st_dev` (a subfolder).
  void root_is(dev_t device, ino_t inode);
  void folder_on(dev_t device);
  // The walk missed something (an unreadable folder or entry): do not vouch for its listing.
  void fail() { m_healthy = false; }
  // Ends the walk whose sorted listing has `fingerprint`.
  void arm(std::uint64_t fingerprint);
  // True only when armed for `root` with `fingerprint`, healthy, the root path still names the folder that was
  // walked, and no event at all arrived since the walk.
  bool quiet(const std::filesystem::path& root, std::uint64_t fingerprint);
  bool armed() const { return m_armed; }

  // Tests: the file system type that `begin` sees instead of the real one (nullopt: the real one).
  static void set_fs_type_for_tests(std::optional<long> type);

 private:
  int m_fd = -1;
  std::string m_root;
  bool m_healthy = false;
  bool m_armed = false;
  bool m_have_root = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  std::uint64_t m_fingerprint = 0;
};

// Folders (entered) and files with the extension "ortivane", skipping names that begin with ".", without
// opening any file. Links are never entered. A root that cannot be read lists as empty; `root_error` then gets
// why (an errno), so that a caller can tell a folder it cannot read from an empty one. `root_id` gets the
// folder that was read, when it could be opened. Blocks. With a watch that has begun, every folder walked is
// watched before it is read. Without one, the folders of the root are walked through `spread`; the listing
// comes out the same.
std::vector<ListingEntry> list_host_files(const std::filesystem::path& root, FolderWatch* watch = nullptr,
                                          const Spread& spread = {}, int* root_error = nullptr,
                                          std::optional<FolderId>* root_id = nullptr);

// Whether a listing holds a host file (a folder alone is none).
bool has_host_file(const std::vector<ListingEntry>& entries);

// Sorts a listing by path in natural order (the sort keys made through `spread`).
void sort_listing(std::vector<ListingEntry>& entries, const Spread& spread = {});

// SipHash-1-3 (zero keys) over path, 0xFF, isDir, modified (16 bytes LE) and size (8 bytes LE) of each entry.
std::uint64_t listing_fingerprint(const std::vector<ListingEntry>& entries);

// SipHash-1-3 with both keys zero, fed in pieces.
class SipHasher13 {
 public:
  void write(const void* data, std::size_t size);
  std::uint64_t finish() const;

 private:
  std::uint64_t m_v[4] = {0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull,
                          0x7465646279746573ull};
  std::uint8_t m_tail[8] = {};
  std::size_t m_tail_len = 0;
  std::uint64_t m_length = 0;
};

}  // namespace hoststore
