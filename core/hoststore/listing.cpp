#include "core/hoststore/listing.hpp"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

void list_folder(int dir_fd, const std::string& relative, std::vector<ListingEntry>& out) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  int errors = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0 && ++errors < max_read_errors) continue;
      break;
    }
    errors = 0;
    const char* name = e->d_name;
    if (name[0] == '.') continue;  // hidden, and the "." and ".." pseudo-entries
    bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
    if (!maybe_dir && !has_host_extension(name)) continue;
    struct stat st;
    if (::fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
      int fd = ::openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) list_folder(fd, child, out);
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

std::vector<ListingEntry> list_host_files(const std::filesystem::path& root) {
  std::vector<ListingEntry> out;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) list_folder(fd, "", out);
  return out;
}

void sort_listing(std::vector<ListingEntry>& entries) {
  if (entries.size() < 2) return;
  std::vector<std::pair<std::u32string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(natural_key(entries[i].path), i);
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
