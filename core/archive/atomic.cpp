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
  fs::path temp = target;
  temp += ".tmp";

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(e));
  }
  return {};
}

}  // namespace archive
