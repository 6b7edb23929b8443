/*
 * Reads, orders and serializes folder listings and does the local pane's file work. local_list
 * gathers a folder and sorts it before returning; serialize_listing turns such a record into JSON.
 * The functions share no state, and those that return an expected report failure as a CommandError
 * with a message key and its arguments.
 */
#include "src/sftp/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/archive/atomic.hpp"
#include "core/hoststore/natural.hpp"
#include "src/sftp/name_text.hpp"

namespace sftp {

void sort_entries(std::vector<DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return hoststore::natural_cmp(a.name, b.name) < 0;
  });
}

lib::JsonText serialize_listing(const DirListing& listing) {
  // Keys come out in the order they are assigned below; the default json type would sort them.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : listing.entries) {
    nlohmann::ordered_json entry;
    entry["name"] = name_text(e.name);
    entry["isDir"] = e.isDir;
    entry["isLink"] = e.isLink;
    entry["size"] = e.size;
    entry["modified"] = e.modified ? nlohmann::ordered_json(*e.modified) : nlohmann::ordered_json(nullptr);
    entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["path"] = name_text(listing.path);
  out["entries"] = std::move(entries);
  return lib::to_text(out);
}

// Only the number is used, read as an errno value, so the code must come from the system.
lib::CommandError io_command_error(const char* key, const std::string& path, std::error_code error) {
  return {key, path, archive::os_error_text(error.value())};
}

std::string local_home() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

// Works on the text alone, without the disk: "/a/b/./" is cut to "/a/b" and gives "/a". None means
// nothing lies above ("/", "/.", "." or empty); an empty string means a bare relative name such as
// "docs".
std::optional<std::string> local_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing "." components name the same folder.
  while (p.size() >= 2 && p.ends_with("/.")) {
    p.resize(p.size() - 2);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return std::string("/");
  return parent;
}

// Unlike local_parent, this gives a path for every input: the root, an empty path and a bare name
// give "/", and "/a/b/" gives "/a".
std::string remote_parent(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::expected<DirListing, lib::CommandError> local_list(const std::string& path) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(lib::CommandError{"Impossibile aprire %@", path, archive::os_error_text(errno)});
  DirListing listing{path, {}};
  // The descriptor belongs to the DIR and is closed with it. Looking names up through it stays in
  // the folder that was opened, even if the path is renamed meanwhile.
  int fd = ::dirfd(dir.get());
  while (dirent* d = ::readdir(dir.get())) {
    std::string name = d->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden, and "." and ".."
    struct stat st {};
    // The entry itself: a link to a folder is not a folder the pane opens.
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    e.name = std::move(name);
    e.isDir = S_ISDIR(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is negative and would wrap to a huge unsigned value, so it stays unset.
    if (st.st_mtim.tv_sec >= 0) e.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    listing.entries.push_back(std::move(e));
  }
  sort_entries(listing.entries);
  return listing;
}

std::expected<void, lib::CommandError> local_mkdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0)
    return std::unexpected(lib::CommandError{"Impossibile creare la cartella %@", path, archive::os_error_text(errno)});
  return {};
}

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // n counts the continuation bytes, so the last one is at i + n; a sequence cut off by the end
    // is refused.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The minimum for each n refuses overlong forms: C0 80 decodes to 0, below 0x80, while C3 A9
    // gives 3 << 6 | 0x29 = 0xE9 and passes.
    static const std::uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<std::string, lib::CommandError> read_text_file(const std::string& path) {
  auto fail = [](std::string text) {
    return std::unexpected(lib::CommandError{"Impossibile leggere il file: %@", std::move(text)});
  };
  // Without waiting: a pipe or device under the name must not hold the thread of the windows.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(archive::os_error_text(errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  // Type and size are asked of the open file, not of the path, so they describe the file that is
  // read.
  if (::fstat(fd, &st) != 0) return fail(archive::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(archive::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(archive::os_error_text(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > max_text_file) return fail(archive::os_error_text(EFBIG));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(archive::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since fstat, and some system files report size 0 yet hold data.
    if (text.size() > max_text_file) return fail(archive::os_error_text(EFBIG));
  }
  // Checked on the whole text, since a chunk's end may split a character.
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace sftp
