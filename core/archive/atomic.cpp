#include "core/archive/atomic.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace archive {

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// A fresh file at the temporary name. Whatever already sits there (a stale file, a pipe, a link placed by
// another computer or a sync client) is removed first and never opened: opening a pipe would wait for a
// reader, and opening through a link would write outside the folder. O_EXCL refuses anything that appears
// in between, which is removed in turn; a folder there cannot be removed and fails the write.
int create_temporary(int dir_fd, const std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<void, std::string> write_atomic_in(int dir_fd, const std::string& name, std::string_view bytes) {
  const std::string temp = name + ".tmp";
  int fd = create_temporary(dir_fd, temp);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error_text(e));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error_text(e));
  }
  ::close(fd);
  // The rename replaces whatever the target is (a link too) and never writes through it.
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(os_error_text(e));
  }
  return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  namespace fs = std::filesystem;
  // A path that is empty or names only a root has no folder to put the file in.
  if (target.empty() || !target.has_filename() || target == target.root_path())
    return std::unexpected("percorso senza cartella");
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_atomic_in(dir_fd, target.filename().string(), bytes);
  ::close(dir_fd);
  return written;
}

}  // namespace archive
