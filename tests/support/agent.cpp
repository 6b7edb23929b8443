/*
 * Runs ssh-agent as a foreground child on a socket in its own temporary folder and drives it
 * through ssh-add. Start hands out an agent only after it has announced its socket, so keys can be
 * added at once.
 */
#include "tests/support/agent.hpp"

namespace support {

std::string Agent::skip_reason() {
  return have_program("ssh-agent") ? "ssh-agent did not start" : "ssh-agent is not installed (openssh-client)";
}

std::unique_ptr<Agent> Agent::start() {
  if (!have_program("ssh-agent") || !have_program("ssh-add")) return nullptr;
  auto agent = std::make_unique<Agent>();
  // The folder is declared before the child in the class, so the child is stopped first and the
  // folder removed after it.
  agent->m_dir = std::make_unique<TempDir>("ortivane-agent");
  agent->m_socket = agent->m_dir->path() / "agent.sock";
  Child::Options options;
  options.capture_output = true;
  // -D: foreground; it prints the SSH_AUTH_SOCK line once the socket listens.
  agent->m_child = Child::start({"ssh-agent", "-D", "-a", agent->m_socket.string()}, options);
  if (!agent->m_child) return nullptr;
  // Each line may take up to ten seconds. If the agent exits or stays silent, the loop ends and
  // the half-built object cleans up after itself.
  while (auto line = agent->m_child->output_line(std::chrono::seconds(10))) {
    if (line->find("SSH_AUTH_SOCK") != std::string::npos) return agent;
  }
  return nullptr;
}

bool Agent::add(const std::filesystem::path& private_key) {
  // The socket is set only in ssh-add's environment; the test process keeps its own SSH_AUTH_SOCK.
  return run({"ssh-add", "-q", private_key.string()}, nullptr, {}, {{"SSH_AUTH_SOCK", m_socket.string()}}) == 0;
}

bool Agent::remove_all() {
  return run({"ssh-add", "-D"}, nullptr, {}, {{"SSH_AUTH_SOCK", m_socket.string()}}) == 0;
}

}  // namespace support
