#pragma once
// The updater of the installed edition: an HTTPS manifest, a package verified with minisign (Ed25519 over the
// BLAKE2b-512 prehash, key id checked) against the configured public key, and the installed program replaced
// atomically. Nothing is installed unless the whole package arrived and its signature holds.
//
// The manifest (our format, see README.md):
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-12-02T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature file, or base64 of it>"}}}
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/command_error.hpp"

namespace platform {

struct UpdaterConfig {
  std::string endpoint;        // the manifest address; https only
  std::string pubkey;          // minisign public key: its key line, or the base64 of the whole key file
  std::string current_version; // the running version, "1.1.6"
  std::filesystem::path target;                    // the installed program to replace
  std::optional<std::filesystem::path> ca_file;    // trust these authorities instead of the system's (tests)
  std::uint64_t max_package = 1ull << 30;          // a package above this is refused
};

// The configuration of this build: the build's endpoint, key and version, and this program's own file.
UpdaterConfig default_updater_config();

// The program's own file as it was at start (after an update, /proc/self/exe names a deleted file). The first
// call fixes it: make that call at start.
const std::filesystem::path& program_path();

struct Update {
  std::string version;
  std::string body;   // release notes, may be empty
  std::string date;   // as the manifest gives it, may be empty
  std::string current_version;
  std::string url;
  std::string signature;  // the signature file's text
  nlohmann::json raw_json;
};

// Why an update could not be checked, fetched or installed. A failure to reach or talk to a server says which
// server and how, so that the page can tell the user in the interface language; every failure keeps an English
// text of its own as well (the network library's, or this module's).
struct UpdateError {
  enum class Kind {
    other,        // the text says it all: the manifest, the signature, the files
    unreachable,  // the server's name did not resolve, or nothing answered at its address in time
    interrupted,  // the connection broke off, or went silent, during the transfer
    untrusted,    // the server's certificate is not valid or not trusted
    http_status,  // the server answered with an error status
  };

  // Implicit: most failures are a text and nothing more.
  UpdateError(std::string text) : text(std::move(text)) {}
  UpdateError(Kind kind, std::string text, std::string server, long status = 0)
      : kind(kind), text(std::move(text)), server(std::move(server)), status(status) {}

  Kind kind = Kind::other;
  std::string text;
  std::string server;  // the host of the address, for every kind but `other`
  long status = 0;     // the HTTP status, for `http_status`
};

// The error record the page's updater facility rejects with, whose key the page translates; none for `other`,
// which is rejected with its text.
std::optional<lib::CommandError> update_error_record(const UpdateError& error);

// The update object the page receives: {version, body, currentVersion, date, rawJson}.
nlohmann::json update_value(const Update& update);

// "1.2.0" > "1.1.6"; a pre-release ("1.2.0-beta.1") is older than its release. False when either is unreadable.
bool version_newer(std::string_view offered, std::string_view current);

// Fetches the manifest: the update when it offers a newer version for this platform, none otherwise. Blocks.
std::expected<std::optional<Update>, UpdateError> check_for_update(const UpdaterConfig& config);
// Reads a manifest's text (from the network: anything) the same way.
std::expected<std::optional<Update>, std::string> parse_manifest(std::string_view body,
                                                                 const std::string& current_version);

// Progress as the page expects it: {"event": "Started", "data": {"contentLength": N}} (no contentLength when the
// size is unknown), {"event": "Progress", "data": {"chunkLength": N}} per received chunk, {"event": "Finished"}.
using UpdateProgress = std::function<void(const nlohmann::json& event)>;

// A package that arrived whole and whose signature holds, kept beside the target until it is installed. Dropping
// it removes the file.
class VerifiedPackage {
 public:
  explicit VerifiedPackage(std::filesystem::path path) : m_path(std::move(path)) {}
  VerifiedPackage(VerifiedPackage&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  VerifiedPackage& operator=(VerifiedPackage&&) = delete;
  ~VerifiedPackage();

  const std::filesystem::path& path() const { return m_path; }
  // The file is no longer ours to remove (it has been renamed over the target).
  void release() { m_path.clear(); }

 private:
  std::filesystem::path m_path;
};

// Downloads the package next to the target and verifies it; the target is not touched. On any failure the partial
// file is gone. Blocks.
std::expected<VerifiedPackage, UpdateError> download_package(const UpdaterConfig& config, const Update& update,
                                                             const UpdateProgress& progress);

// Renames a verified package over the target.
std::expected<void, std::string> install_package(const UpdaterConfig& config, VerifiedPackage package);

// Both steps: on any failure the target is unchanged and no partial file is left. Blocks.
std::expected<void, UpdateError> download_and_install(const UpdaterConfig& config, const Update& update,
                                                      const UpdateProgress& progress);

// minisign verification of `file` (already hashed with BLAKE2b-512 into `prehash`) against `pubkey`.
std::expected<void, std::string> minisign_verify(std::string_view pubkey, std::string_view signature_file,
                                                 std::string_view prehash);

// What the page's updater facility calls. The updates found by checks are kept, by id, for the install.
class UpdaterService {
 public:
  explicit UpdaterService(UpdaterConfig config) : m_config(std::move(config)) {}

  // op "check": the update object with "rid" added, or null when nothing newer is offered. Blocks: run it off
  // the main thread.
  std::expected<nlohmann::json, UpdateError> check();

  // op "download_and_install": the update of the check with this rid, or of the last check when none is given.
  // One install at a time. Blocks: run it off the main thread; `progress` is called on that thread.
  std::expected<void, UpdateError> download_and_install(std::optional<std::uint64_t> rid, const UpdateProgress& progress);

  // op "download": fetches and verifies the package of that update and keeps it for "install". A second download
  // of the same update replaces the kept package. Blocks, like download_and_install.
  std::expected<void, UpdateError> download(std::optional<std::uint64_t> rid, const UpdateProgress& progress);

  // op "install": installs the package that "download" kept for that update.
  std::expected<void, UpdateError> install(std::optional<std::uint64_t> rid);

 private:
  // Finds the update (the last checked one when no rid is given) and marks the service busy; none when it is
  // already busy or the update is unknown.
  std::expected<std::pair<std::uint64_t, Update>, std::string> begin(std::optional<std::uint64_t> rid);
  void end();

  UpdaterConfig m_config;
  std::mutex m_mutex;
  std::map<std::uint64_t, Update> m_updates;
  std::map<std::uint64_t, VerifiedPackage> m_downloaded;
  std::uint64_t m_next = 1;
  bool m_installing = false;
};

// Starts the program anew with `args` (its path first) and the present environment; the caller then ends this
// process. Release the single-instance socket before (SingleInstance::release), so that the new process becomes
// the running instance instead of handing itself over to this one. Answers the new process's id.
std::expected<int, std::string> spawn_restart(const std::vector<std::string>& args);

}  // namespace platform
