#pragma once
// A folder that goes away while a program uses it, in each way the hosts folder does, and comes back; and how a
// write into the hosts folder is refused meanwhile.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/archive/atomic.hpp"
#include "src/hoststore/store.hpp"

namespace support {

// A folder bound over another one (mount --bind), undone when it goes.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : m_target(target) {
    m_error = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : errno;
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() { undo(); }
  explicit operator bool() const { return m_error == 0; }
  int error() const { return m_error; }
  void undo() {
    if (m_error == 0) ::umount2(m_target.c_str(), MNT_DETACH);
    m_error = -1;
  }

 private:
  std::filesystem::path m_target;
  int m_error;
};

// The folder at `path` goes away (`go`) and comes back (`back`):
// - moved: moved aside (a sync client, a drive taken out); nothing stands at its path;
// - swapped: moved aside and an empty folder made at its path (a sync client that fills it later);
// - unmounted: `path` is the mount point of a share (bound from "<path>-share"), which is unmounted; the bare folder
//   beneath shows.
// Its files are in `files()`: the folder itself, or the share.
class FolderAway {
 public:
  enum class Way { moved, swapped, unmounted };
  static constexpr Way ways[] = {Way::moved, Way::swapped, Way::unmounted};

  static const char* name(Way way) {
    return way == Way::moved ? "moved" : way == Way::swapped ? "swapped" : "unmounted";
  }

  FolderAway(Way way, std::filesystem::path path)
      : m_way(way), m_path(std::move(path)), m_aside(m_path.string() + "-away"), m_share(m_path.string() + "-share") {
    std::filesystem::create_directories(m_path);
    if (m_way != Way::unmounted) return;
    std::filesystem::create_directories(m_share);
    mount();
  }
  FolderAway(const FolderAway&) = delete;
  FolderAway& operator=(const FolderAway&) = delete;

  // Why this way cannot be shown here (mounts refused), else empty.
  const std::string& unusable() const { return m_unusable; }
  const std::filesystem::path& path() const { return m_path; }
  const std::filesystem::path& files() const { return m_way == Way::unmounted ? m_share : m_path; }

  void go() {
    if (m_way == Way::unmounted) {
      m_mount.reset();
      return;
    }
    std::filesystem::rename(m_path, m_aside);
    if (m_way == Way::swapped) std::filesystem::create_directory(m_path);
  }
  void back() {
    if (m_way == Way::unmounted) {
      mount();
      return;
    }
    if (m_way == Way::swapped) std::filesystem::remove(m_path);
    std::filesystem::rename(m_aside, m_path);
  }
  // While away: nothing was made or written where the folder was (no folder, or the stand-in still empty).
  bool untouched() const {
    if (m_way == Way::moved) return !std::filesystem::exists(std::filesystem::symlink_status(m_path));
    return std::filesystem::is_directory(m_path) && std::filesystem::is_empty(m_path);
  }

 private:
  void mount() {
    m_mount = std::make_unique<BindMount>(m_share, m_path);
    if (!*m_mount) m_unusable = std::string("mount --bind is not allowed here: ") + std::strerror(m_mount->error());
  }

  Way m_way;
  std::filesystem::path m_path;
  std::filesystem::path m_aside;
  std::filesystem::path m_share;
  std::unique_ptr<BindMount> m_mount;
  std::string m_unusable;
};

// How a key or snippet write is refused while the hosts folder is away in this way: gone, with the system's
// reason, when nothing stands at its path; else another folder without host files stands in its place.
inline nlohmann::json write_refusal(FolderAway::Way way) {
  if (way == FolderAway::Way::moved)
    return {{"key", hoststore::write_gone_key}, {"arg", archive::os_error_text(ENOENT)}, {"arg2", nullptr}};
  return {{"key", hoststore::write_replaced_key}, {"arg", nullptr}, {"arg2", nullptr}};
}

}  // namespace support
