#pragma once
// A small client of the SSH agent protocol: the identities the agent at SSH_AUTH_SOCK holds (libssh has no
// call that lists them).
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "src/ssh/net.hpp"

namespace ssh {

struct AgentIdentity {
  std::string blob;     // public-key blob in wire encoding
  std::string type;     // its key type name, e.g. "ssh-ed25519" or "ssh-ed25519-cert-v01@openssh.com"
  std::string comment;
  bool certificate() const;
};

// The agent's socket path from SSH_AUTH_SOCK; empty when unset.
std::string agent_socket_path();

// Time limit of one exchange with the agent (an agent that never answers must not hold a connect).
inline constexpr std::chrono::seconds agent_limit{30};

// A connected (non-blocking) socket to the agent, or the reason it cannot be reached.
std::expected<Socket, std::string> agent_connect(const std::string& socket_path);

// Lists the identities within agent_limit. Fails (with a reason) when the agent cannot be reached; a failed
// request after connecting (also a stop or the time limit) counts as an empty list.
std::expected<std::vector<AgentIdentity>, std::string> agent_identities(const std::string& socket_path,
                                                                       std::stop_token stop = {});

}  // namespace ssh
