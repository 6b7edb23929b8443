#include "tests/secrets/invoker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace secrets_test {

std::string invoke_program() { return std::string(ORTIVANE_BINARY_DIR) + "/tools/ortivane-invoke"; }

Invoker::Invoker(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string var(*e);
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = invoke_program();
  char* argv[] = {program.data(), nullptr};

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
}

Invoker::~Invoker() {
  if (m_in >= 0) ::close(m_in);  // end of input: the runner answers what is pending and ends
  if (m_pid > 0) {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  if (m_out >= 0) ::close(m_out);
}

Answer Invoker::call(const std::string& cmd, const nlohmann::json& args) {
  long id = m_next++;
  std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the runner is gone");
  while (true) {
    auto nl = m_buffer.find('\n');
    if (nl == std::string::npos) {
      char chunk[65536];
      pollfd p{m_out, POLLIN, 0};
      // Generous: key derivations in a sanitizer build take seconds each.
      if (::poll(&p, 1, 120000) <= 0) throw std::runtime_error("no answer to " + cmd);
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the runner ended during " + cmd);
      m_buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    auto message = nlohmann::json::parse(m_buffer.substr(0, nl));
    m_buffer.erase(0, nl + 1);
    if (message.contains("event")) {
      m_events.emplace_back(message["event"].get<std::string>(), message["payload"]);
    } else if (message.value("id", -1L) == id) {
      if (message.contains("ok")) return {true, message["ok"]};
      return {false, message["err"]};
    }
  }
}

std::vector<std::pair<std::string, nlohmann::json>> Invoker::take_events() {
  auto out = std::move(m_events);
  m_events.clear();
  return out;
}

}  // namespace secrets_test
