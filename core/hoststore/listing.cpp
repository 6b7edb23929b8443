#include "core/hoststore/listing.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/hoststore/names.hpp"
#include "core/hoststore/natural.hpp"

namespace hoststore {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

inline void compress(std::uint64_t v[4], std::uint64_t m) {
  v[3] ^= m;
  sip_round(v);
  v[0] ^= m;
}

// A failing directory stream is given up after this many errors in a row (a share that went away).
constexpr int max_read_errors = 16;

// Lists one folder into `out`, and the folders in it right after their own entry unless `subfolders` is given:
// then each one's entry is followed by nothing, and its index in `out` and open descriptor go there instead.
// `read_error` gets the errno of the first failure to read this folder itself.
void list_folder(int dir_fd, const std::string& relative, std::vector<ListingEntry>& out, FolderWatch* watch,
                 std::vector<std::pair<std::size_t, int>>* subfolders = nullptr, int* read_error = nullptr) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    if (read_error && *read_error == 0) *read_error = errno;
    ::close(dir_fd);
    if (watch) watch->fail();
    return;
  }
  int errors = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0 && read_error && *read_error == 0) *read_error = errno;
      if (errno != 0 && watch) watch->fail();
      if (errno != 0 && ++errors < max_read_errors) continue;
      break;
    }
    errors = 0;
    const char* name = e->d_name;
    if (name[0] == '.') continue;  // hidden, and the "." and ".." pseudo-entries
    bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
    if (!maybe_dir && !has_host_extension(name)) continue;
    struct stat st;
    if (::fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (watch) watch->fail();
      continue;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !has_host_extension(name)) continue;
    ListingEntry entry;
    entry.path = relative.empty() ? std::string(name) : relative + "/" + name;
    entry.isDir = is_dir;
    if (st.st_mtim.tv_sec >= 0)
      entry.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    if (is_dir) {
      std::string child = entry.path;
      out.push_back(std::move(entry));
      if (watch) {
        watch->folder_on(st.st_dev);
        watch->add(child);
      }
      int fd = ::openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && subfolders)
        subfolders->emplace_back(out.size() - 1, fd);
      else if (fd >= 0)
        list_folder(fd, child, out, watch);
      else if (watch)
        watch->fail();
    } else {
      out.push_back(std::move(entry));
    }
  }
  ::closedir(dir);
}

}  // namespace

void SipHasher13::write(const void* data, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(data);
  m_length += size;
  if (m_tail_len > 0) {
    while (size > 0 && m_tail_len < 8) {
      m_tail[m_tail_len++] = *p++;
      --size;
    }
    if (m_tail_len < 8) return;
    compress(m_v, load_le(m_tail));
    m_tail_len = 0;
  }
  while (size >= 8) {
    compress(m_v, load_le(p));
    p += 8;
    size -= 8;
  }
  std::memcpy(m_tail, p, size);
  m_tail_len = size;
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v[4] = {m_v[0], m_v[1], m_v[2], m_v[3]};
  std::uint64_t b = (m_length & 0xFF) << 56;
  for (std::size_t i = 0; i < m_tail_len; ++i) b |= static_cast<std::uint64_t>(m_tail[i]) << (8 * i);
  compress(v, b);
  v[2] ^= 0xFF;
  sip_round(v);
  sip_round(v);
  sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::vector<ListingEntry> list_host_files(const std::filesystem::path& root, FolderWatch* watch, const Spread& spread,
                                          int* root_error, std::optional<FolderId>* root_id) {
  std::vector<ListingEntry> out;
  int ignored = 0;
  int& error = root_error ? *root_error : ignored;
  error = 0;
  if (root_id) root_id->reset();
  if (watch) watch->add("");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    if (watch) watch->fail();
    return out;
  }
  if (watch || root_id) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      if (watch) watch->root_is(st.st_dev, st.st_ino);
      if (root_id) *root_id = FolderId{st.st_dev, st.st_ino};
    } else if (watch) {
      watch->fail();
    }
  }
  if (watch || !spread) {
    list_folder(fd, "", out, watch, nullptr, &error);
    return out;
  }
  // The root's folders are walked at once, then each one's entries are put right after its own entry, where
  // the walk of one thread puts them.
  std::vector<std::pair<std::size_t, int>> subfolders;
  list_folder(fd, "", out, nullptr, &subfolders, &error);
  std::vector<std::vector<ListingEntry>> inside(subfolders.size());
  try {
    spread(subfolders.size(), [&](std::size_t i) {
      int sub = std::exchange(subfolders[i].second, -1);
      list_folder(sub, out[subfolders[i].first].path, inside[i], nullptr);
    });
  } catch (...) {
    for (auto& [index, sub] : subfolders)
      if (sub >= 0) ::close(sub);
    throw;
  }
  std::vector<ListingEntry> all;
  std::size_t total = out.size();
  for (const auto& entries : inside) total += entries.size();
  all.reserve(total);
  std::size_t next = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    all.push_back(std::move(out[i]));
    if (next < subfolders.size() && subfolders[next].first == i) {
      for (auto& e : inside[next]) all.push_back(std::move(e));
      ++next;
    }
  }
  return all;
}

namespace {

std::atomic<long> fs_type_override{0};
std::atomic<bool> fs_type_overridden{false};

// File systems where the kernel itself makes every change, so inotify reports all of them. Network and FUSE
// file systems (NFS, SMB, sshfs, cloud mounts) are left out: changes made by another computer make no event.
bool watchable_fs(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0xEF53ul:      // ext2, ext3, ext4
    case 0x9123683Eul:  // btrfs
    case 0x58465342ul:  // xfs
    case 0x01021994ul:  // tmpfs
    case 0xF2F52010ul:  // f2fs
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch(FolderWatch&& other) noexcept { *this = std::move(other); }

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    drop();
    m_fd = other.m_fd;
    m_root = std::move(other.m_root);
    m_healthy = other.m_healthy;
    m_armed = other.m_armed;
    m_have_root = other.m_have_root;
    m_device = other.m_device;
    m_inode = other.m_inode;
    m_fingerprint = other.m_fingerprint;
    other.m_fd = -1;
    other.m_healthy = other.m_armed = other.m_have_root = false;
  }
  return *this;
}

FolderWatch::~FolderWatch() { drop(); }

void FolderWatch::drop() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_root.clear();
  m_healthy = m_armed = m_have_root = false;
}

void FolderWatch::begin(const std::filesystem::path& root) {
  drop();
  m_root = root.string();
  struct statfs sfs;
  if (::statfs(m_root.c_str(), &sfs) != 0) return;
  long type = fs_type_overridden.load() ? fs_type_override.load() : static_cast<long>(sfs.f_type);
  if (!watchable_fs(type)) return;
  m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  m_healthy = m_fd >= 0;
}

void FolderWatch::add(const std::string& relative) {
  if (!m_healthy) return;
  std::string path = relative.empty() ? m_root : m_root + "/" + relative;
  // The root may be reached through a link, as when it is opened; folders inside it never are.
  std::uint32_t mask = relative.empty() ? (watch_mask & ~IN_DONT_FOLLOW) : watch_mask;
  if (::inotify_add_watch(m_fd, path.c_str(), mask) < 0) m_healthy = false;  // e.g. the user's watch limit
}

void FolderWatch::root_is(dev_t device, ino_t inode) {
  m_device = device;
  m_inode = inode;
  m_have_root = true;
}

void FolderWatch::folder_on(dev_t device) {
  // A folder mounted inside the tree may be of another kind (a network share): walk it every time.
  if (!m_have_root || device != m_device) m_healthy = false;
}

void FolderWatch::arm(std::uint64_t fingerprint) {
  m_fingerprint = fingerprint;
  m_armed = m_healthy && m_have_root;
}

bool FolderWatch::quiet(const std::filesystem::path& root, std::uint64_t fingerprint) {
  if (!m_armed || root.string() != m_root || fingerprint != m_fingerprint) return false;
  alignas(struct inotify_event) char buffer[4096];
  ssize_t n = ::read(m_fd, buffer, sizeof buffer);
  if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    // Any event (an overflow and a removed watch included) or a failed read: walk, and re-arm from that walk.
    m_armed = false;
    return false;
  }
  // The path still names the folder that was walked (an ancestor renamed or a link pointed elsewhere makes
  // no event on the folder itself).
  struct stat st;
  if (::stat(m_root.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode) {
    m_armed = false;
    return false;
  }
  return true;
}

bool has_host_file(const std::vector<ListingEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const ListingEntry& e) { return !e.isDir; });
}

void FolderWatch::set_fs_type_for_tests(std::optional<long> type) {
  fs_type_override.store(type.value_or(0));
  fs_type_overridden.store(type.has_value());
}

void sort_listing(std::vector<ListingEntry>& entries, const Spread& spread) {
  if (entries.size() < 2) return;
  std::vector<std::pair<std::u32string, std::size_t>> keys(entries.size());
  spread_or_loop(spread, entries.size(), [&](std::size_t i) { keys[i] = {natural_key(entries[i].path), i}; });
  std::sort(keys.begin(), keys.end());  // keys differ for different paths, so no order among equals is lost
  std::vector<ListingEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

std::uint64_t listing_fingerprint(const std::vector<ListingEntry>& entries) {
  SipHasher13 h;
  for (const auto& e : entries) {
    h.write(e.path.data(), e.path.size());
    const std::uint8_t sep[2] = {0xFF, static_cast<std::uint8_t>(e.isDir ? 1 : 0)};
    h.write(sep, 2);
    std::uint8_t buf[24];
    for (int i = 0; i < 16; ++i) buf[i] = static_cast<std::uint8_t>(e.modified >> (8 * i));
    for (int i = 0; i < 8; ++i) buf[16 + i] = static_cast<std::uint8_t>(e.size >> (8 * i));
    h.write(buf, 24);
  }
  return h.finish();
}

}  // namespace hoststore
