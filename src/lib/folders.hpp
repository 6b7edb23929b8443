#pragma once
// The data folder and the portable folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace portable {

// The portable folder, or none in the installed edition. Computed once per process (any thread), then fixed:
// none when ORTIVANE_DATA_DIR is present; else the value of ORTIVANE_PORTABLE_DIR when present; else the
// folder "Dati" beside the executable when it is a directory.
const std::optional<std::filesystem::path>& portable_data_dir();

// "segreti.dat" in the portable folder (the empty folder, from an empty ORTIVANE_PORTABLE_DIR, is the current
// folder), or none in the installed edition. The one path that portable_info reports and the secrets use.
std::optional<std::filesystem::path> secrets_file();

}  // namespace portable

namespace lib {

// The data folder: ORTIVANE_DATA_DIR when present, else the portable folder, else "Ortivane" in the user's
// configuration folder (XDG_CONFIG_HOME, else HOME/.config). Computed at every call; creates nothing.
std::expected<std::filesystem::path, std::string> data_dir();

// The archive files (arguments ending in ".ortivane", any case) of a command line whose first element is the
// program's path, each made absolute against `cwd` unless it already is.
std::vector<std::string> collect_archive_args(const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace lib
