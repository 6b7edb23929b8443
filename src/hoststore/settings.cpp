/*
 * Keeps one choice, the hosts folder, as a small JSON object on disk, and turns folder paths into
 * storable text and back. Reading goes from the data folder through a strict parse, where a
 * doubtful file yields no settings. Writing goes through a temporary file and a rename. In the
 * portable edition the path helpers work relative to the folder that holds the data folder, so the
 * choice survives a move of both together.
 */
#include "src/hoststore/settings.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "src/lib/folders.hpp"

namespace hoststore {

namespace fs = std::filesystem;

std::string settings_text(const Settings& settings) {
  if (!settings.hostsRoot) return "{}";
  // The replace handler turns invalid UTF-8 in a path into U+FFFD; the default handler would
  // throw.
  return "{\n  \"hostsRoot\": " + nlohmann::json(*settings.hostsRoot).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n}";
}

std::optional<Settings> parse_settings(std::string_view text) {
  if (!archive::json_depth_within(text)) return std::nullopt;
  int roots = 0;
  auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means a key of the outermost object, so a nested "hostsRoot" is not counted. The
    // parsed object keeps a single value per key, so a repeat can only be noticed here.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "hostsRoot") ++roots;
    return true;
  };
  auto value = nlohmann::json::parse(text, count, false);
  if (value.is_discarded() || !value.is_object() || roots > 1) return std::nullopt;
  Settings settings;
  auto it = value.find("hostsRoot");
  if (it != value.end()) {
    if (it->is_string()) settings.hostsRoot = it->get<std::string>();
    else if (!it->is_null()) return std::nullopt;
  }
  return settings;
}

std::optional<Settings> read_settings() {
  auto dir = lib::data_dir();
  if (!dir) return std::nullopt;
  auto bytes = archive::read_regular_file(*dir / "settings.json");
  if (!bytes) return std::nullopt;
  return parse_settings(*bytes);
}

std::expected<void, std::string> write_settings(const Settings& settings) {
  auto dir = lib::data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(archive::os_error_text(ec.value()));
  const fs::path temp = *dir / "settings.json.tmp";
  const std::string text = settings_text(settings);
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return std::unexpected(archive::os_error_text(errno));
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write. The
  // return below then precedes the rename and leaves the old file in place.
  if (std::fclose(f) != 0 && written) {
    written = false;
    e = errno;
  }
  if (!written) return std::unexpected(archive::os_error_text(e));
  if (std::rename(temp.c_str(), (*dir / "settings.json").c_str()) != 0)
    return std::unexpected(archive::os_error_text(errno));
  return {};
}

namespace {

std::optional<fs::path> portable_parent() {
  const auto& portable = portable::portable_data_dir();
  if (!portable) return std::nullopt;
  fs::path parent = portable->lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();  // "…/Dati/" names the same folder as "…/Dati"
  if (!parent.has_relative_path()) return std::nullopt;      // a root has no parent
  parent = parent.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

fs::path settings_root_path(const std::string& text) {
  fs::path path(text);
  if (auto parent = portable_parent(); parent && !path.is_absolute()) return *parent / path;
  return path;
}

std::string settings_root_text(const fs::path& root) {
  auto parent = portable_parent();
  if (!parent) return root.string();
  auto p = parent->begin();
  auto r = root.begin();
  // Compares whole components, not characters: with parent "/media/usb", the root
  // "/media/usb2/Hosts" stays absolute, while "/media/usb/Hosts" becomes "Hosts".
  for (; p != parent->end(); ++p, ++r) {
    if (p->empty()) continue;
    if (r == root.end() || *r != *p) return root.string();
  }
  fs::path rest;
  for (; r != root.end(); ++r)
    if (!r->empty()) rest /= *r;
  return rest.string();
}

}  // namespace hoststore
