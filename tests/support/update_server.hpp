#pragma once
// A local HTTPS server for the updater's tests: 127.0.0.1 on a port chosen at run time, a certificate of a test
// authority made at start, and minisign keys made with Debian's minisign. Everything lives in a private folder
// that goes away with the server.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support {

class UpdateServer {
 public:
  // Null, with the reason in `why`, when openssl, python3 or the server cannot be started.
  static std::unique_ptr<UpdateServer> start(std::string& why);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // The folder of the files served: GET /NAME answers root()/NAME. Under /truncated/NAME the server announces
  // the whole length and closes after half of it; under /nolength/NAME it sends the file in chunks without a
  // length.
  const std::filesystem::path& root() const { return m_root; }
  // The test authority's certificate, to trust instead of the system's.
  const std::filesystem::path& ca_file() const { return m_ca; }
  // A scratch folder beside the server's, removed with it.
  const std::filesystem::path& scratch() const { return m_scratch; }
  std::string url(std::string_view path) const;

 private:
  UpdateServer() = default;
  std::filesystem::path m_dir, m_root, m_ca, m_scratch;
  int m_pid = -1;
  int m_port = 0;
};

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_line;  // the base64 key line of the public key file
};

// A new key pair without a password in `dir`; none when minisign fails.
std::optional<MinisignKey> make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs `file` into `signature` (prehashed, or the legacy form); the signature file's text, none on failure.
std::optional<std::string> minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                         const std::filesystem::path& signature, bool legacy = false);

// Whether a program is found in PATH (or is an executable path).
bool program_available(const std::string& name);

}  // namespace support
