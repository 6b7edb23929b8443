#pragma once
// A small client of the SSH agent protocol: the identities the agent at SSH_AUTH_SOCK holds (libssh has no
// call that lists them).
#include <expected>
#include <string>
#include <vector>

namespace ssh {

struct AgentIdentity {
  std::string blob;     // public-key blob in wire encoding
  std::string type;     // its key type name, e.g. "ssh-ed25519" or "ssh-ed25519-cert-v01@openssh.com"
  std::string comment;
  bool certificate() const;
};

// The agent's socket path from SSH_AUTH_SOCK; empty when unset.
std::string agent_socket_path();

// Lists the identities. Fails (with a reason) when the agent cannot be reached; a failed request after
// connecting counts as an empty list.
std::expected<std::vector<AgentIdentity>, std::string> agent_identities(const std::string& socket_path);

}  // namespace ssh
