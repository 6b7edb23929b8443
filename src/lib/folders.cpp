/*
 * Works out where the program keeps its data and picks archive paths out of a command line. The
 * portable choice is made once and kept in a function-local static, and both the secrets path and
 * the data folder build on it. The data folder itself reads the environment afresh at each call.
 */
#include "src/lib/folders.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <unicode/unistr.h>

namespace {

// Keeps set-but-empty apart from unset: an empty variable gives an engaged empty string, so
// callers that test only for presence accept it.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> compute_portable_dir() {
  if (env("ORTIVANE_DATA_DIR")) return std::nullopt;
  if (auto dir = env("ORTIVANE_PORTABLE_DIR")) return std::filesystem::path(*dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  auto dati = exe.parent_path() / "Dati";
  if (std::filesystem::is_directory(dati, ec) && !ec) return dati;
  return std::nullopt;
}

}  // namespace

namespace portable {

const std::optional<std::filesystem::path>& portable_data_dir() {
  // Initialisation of a local static is thread-safe, and environment changes after the first call
  // are not seen here.
  static const std::optional<std::filesystem::path> dir = compute_portable_dir();
  return dir;
}

std::optional<std::filesystem::path> secrets_file() {
  const auto& dir = portable_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "segreti.dat";
}

}  // namespace portable

namespace lib {

std::expected<std::filesystem::path, std::string> data_dir() {
  if (auto dir = env("ORTIVANE_DATA_DIR")) return std::filesystem::path(*dir);
  if (const auto& portable = portable::portable_data_dir()) return *portable;
  // Unlike the two choices above, an empty value here counts as unset and falls through to HOME.
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty())
    return std::filesystem::path(*config) / "Ortivane";
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config" / "Ortivane";
  return std::unexpected(std::string("variabile APPDATA assente"));
}

std::vector<std::string> collect_archive_args(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    // The lowered copy serves only the suffix test; the output keeps the original spelling, so
    // "A.ORTIVANE" stays as typed.
    std::string lower;
    icu::UnicodeString::fromUTF8(args[i]).toLower().toUTF8String(lower);
    if (!lower.ends_with(".ortivane")) continue;
    std::filesystem::path p(args[i]);
    out.push_back(p.is_absolute() ? p.string() : (cwd / p).string());
  }
  return out;
}

}  // namespace lib
