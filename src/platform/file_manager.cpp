/*
 * Turns a folder path into a URI and asks GIO to launch its default handler, freeing each GLib
 * object and copying the error text before the error is freed.
 */
#include "src/platform/file_manager.hpp"

#include <gio/gio.h>

namespace platform {

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) return {};
  std::string message = error ? error->message : "impossibile aprire la cartella";
  if (error) g_error_free(error);
  return std::unexpected(message);
}

}  // namespace platform
