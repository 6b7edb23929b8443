#pragma once
// One run of the headless command runner (tools/ortivane-invoke) with an environment of its own: a second
// "computer" or a restarted program. Requests go in one at a time; events seen meanwhile are collected.
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace secrets_test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the result, or the rejection
};

class Invoker {
 public:
  // env: variables to set (an empty value unsets it); everything else is inherited.
  explicit Invoker(const std::map<std::string, std::string>& env);
  ~Invoker();
  Invoker(const Invoker&) = delete;
  Invoker& operator=(const Invoker&) = delete;

  bool running() const { return m_pid > 0; }
  Answer call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The events received since the last call to this, in order.
  std::vector<std::pair<std::string, nlohmann::json>> take_events();

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  long m_next = 1;
  std::string m_buffer;
  std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

std::string invoke_program();

}  // namespace secrets_test
