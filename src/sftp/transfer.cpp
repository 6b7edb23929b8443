/*
 * Makes the names under which a copy waits beside its target, cuts and joins paths at "/", and
 * classifies errors for the transfer jobs. An upload can split a target with folder_part and
 * last_component and put a generated name after the folder part, so that copy and target share a
 * folder. When opening that name fails, no_temp_here tells the job whether to try another way of
 * writing.
 */
#include "src/sftp/transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string_view>

#include "core/archive/atomic.hpp"

namespace sftp {

namespace {

// The longest name a folder takes on the systems we meet.
constexpr std::size_t max_name = 255;

std::string random_suffix() {
  // One generator per thread needs no lock. Twelve digits of four bits use the low 48 of the 64
  // bits drawn.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  auto v = generator();
  for (int i = 0; i < 12; ++i, v >>= 4) out += digits[v & 15];
  return out;
}

std::string marked_name(const std::string& name, std::string_view ending, bool hidden) {
  std::string tail = ".ortivane-" + random_suffix() + std::string(ending);
  // For a hidden ".part" name the tail is 10 + 12 + 5 = 27 bytes, leaving 255 - 1 - 27 = 227, so a
  // 250-byte ASCII name loses its last 23.
  std::size_t keep = std::min(name.size(), max_name - (hidden ? 1 : 0) - tail.size());
  // Cut between characters, never inside one.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return (hidden ? "." : "") + name.substr(0, keep) + tail;
}

}  // namespace

Outcome Loops::outcome() const {
  if (!first) return {};
  if (count == 1) return std::unexpected(lib::CommandError{loop_key, *first});
  return std::unexpected(lib::CommandError{loops_key, *first, std::to_string(count - 1)});
}

lib::CommandError io_error(const char* key, const std::string& path, int error) {
  return {key, path, archive::os_error_text(error)};
}

std::string temp_name(const std::string& name) { return marked_name(name, ".part", true); }
std::string visible_temp_name(const std::string& name) { return marked_name(name, ".part", false); }
std::string aside_name(const std::string& name) { return marked_name(name, ".old", true); }

bool outranks_cancel(const lib::CommandError& error) {
  std::string_view key = error.key;
  return key == aside_left_key || key == mode_lost_key || key == written_whole_key || key == removed_key;
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string local_child(const std::string& folder, const std::string& name) {
  // No slash after an empty folder: "/a" would point at the root instead of the current folder.
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

std::string folder_part(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// marked_name stops at 255 bytes, but a file system may take fewer.
bool no_temp_here(int error) { return error == EACCES || error == EPERM || error == ENAMETOOLONG; }

// OpenSSH's server answers a name too long for its folder with SSH_FX_BAD_MESSAGE. SSH_FX_FAILURE stands for a
// full disk too, so it is not taken as one.
bool no_temp_here(const Error& error) {
  return error.is_status(fx_permission_denied) || error.is_status(fx_bad_message);
}

}  // namespace sftp
