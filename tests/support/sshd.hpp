#pragma once
// A real OpenSSH sshd on 127.0.0.1 for tests: generated config and host key in a private temporary folder, a
// free port, started and waited for. Logins: password and keyboard-interactive (PAM, for a test user that the
// fixture creates when it runs as root) and public keys listed in `authorized_keys`.
//
//   auto server = support::Sshd::start();
//   if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
//   connect to 127.0.0.1:server->port() as support::Sshd::user() with support::Sshd::password()
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace support {

struct SshdOptions {
  bool password = true;           // PasswordAuthentication
  bool keyboard_interactive = true;  // KbdInteractiveAuthentication (PAM)
  bool pubkey = true;              // PubkeyAuthentication
  std::vector<std::string> authorized_keys;  // public-key lines accepted for the test user
  std::string host_key_type = "ed25519";     // ssh-keygen -t value of the host key
  std::vector<std::string> extra_config;     // further sshd_config lines, e.g. "AllowTcpForwarding no"
  bool sftp = true;                          // offers the "sftp" subsystem (internal-sftp)
  int max_sessions = 50;                     // MaxSessions: channels with a shell or subsystem per connection
};

class Sshd {
 public:
  // Starts a server; null when it cannot run here (see skip_reason()).
  static std::unique_ptr<Sshd> start(SshdOptions options = {});
  static std::string skip_reason();

  // The test account and its password (a throwaway account that only these servers let in).
  static std::string user();
  static std::string password();

  ~Sshd();
  std::uint16_t port() const { return m_port; }
  // The listening server's process: every connection it serves is a child of it.
  int pid() const;
  // The host key as a public-key line "type base64 comment".
  const std::string& host_public_key() const { return m_host_public; }
  const std::filesystem::path& folder() const { return m_dir->path(); }
  // The server's log so far (for failure messages).
  std::string log() const;
  // Ends the server now.
  void stop();

 private:
  Sshd() = default;
  std::unique_ptr<TempDir> m_dir;
  std::shared_ptr<Child> m_child;
  std::uint16_t m_port = 0;
  std::string m_host_public;
};

// A key pair made by ssh-keygen in a temporary folder.
struct KeyPair {
  std::string private_text;  // the OpenSSH (or PEM) private key file's text
  std::string public_line;   // "type base64 comment"
  std::filesystem::path private_path;
};
// type: "ed25519", "rsa", "ecdsa"; passphrase empty for an unencrypted key; pem: PEM instead of OpenSSH format.
KeyPair make_key(const TempDir& dir, const std::string& name, const std::string& type = "ed25519",
                 const std::string& passphrase = {}, bool pem = false);

}  // namespace support
