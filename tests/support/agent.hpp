#pragma once
// A real ssh-agent on a socket in a private temporary folder, with keys added by ssh-add.
//
//   auto agent = support::Agent::start();
//   agent->add(key.private_path);
//   setenv("SSH_AUTH_SOCK", agent->socket().c_str(), 1);
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child.hpp"

namespace support {

class Agent {
 public:
  static std::unique_ptr<Agent> start();
  static std::string skip_reason();
  const std::filesystem::path& socket() const { return m_socket; }
  // Adds a private key file (unencrypted); true on success.
  bool add(const std::filesystem::path& private_key);
  // Removes every key from the agent; true on success.
  bool remove_all();

 private:
  std::unique_ptr<TempDir> m_dir;
  std::unique_ptr<Child> m_child;
  std::filesystem::path m_socket;
};

}  // namespace support
