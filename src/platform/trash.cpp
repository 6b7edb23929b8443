#include "src/platform/trash.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (trashed) return {};
  std::string message = error ? error->message : "trash refused";
  if (error) g_error_free(error);
  // Only plain files and links are deleted in place of the trash; a folder stays.
  if (S_ISDIR(st.st_mode)) return std::unexpected(message);
  if (::unlink(path.c_str()) != 0 && ::lstat(path.c_str(), &st) == 0) return std::unexpected(message);
  return {};
}

}  // namespace platform
