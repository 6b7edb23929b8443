#pragma once
// The registry of the port-forward rules started since the program began: per rule id its state, the question
// its connection waits on, and the stop signal of its forward task.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/archive/records.hpp"
#include "src/lib/app.hpp"
#include "src/lib/command_error.hpp"
#include "src/ssh/profile.hpp"
#include "src/ssh/prompt.hpp"

namespace forward {

struct ForwardState {
  enum class Kind { stopped, starting, active, failed };
  Kind kind = Kind::stopped;
  std::optional<lib::CommandError> message;  // failed

  static ForwardState stopped() { return {}; }
  static ForwardState starting() { return {Kind::starting, {}}; }
  static ForwardState active() { return {Kind::active, {}}; }
  static ForwardState failed(lib::CommandError error) { return {Kind::failed, std::move(error)}; }

  bool busy() const { return kind == Kind::starting || kind == Kind::active; }
  nlohmann::json json() const;           // as events carry it
  nlohmann::ordered_json value() const;  // as forward_list writes it ("kind" first)
};

// The sending side of a task's stop signal. Sending, or dropping it unsent, stops the task.
class CancelSender {
 public:
  explicit CancelSender(std::stop_source source) : m_source(std::move(source)) {}
  CancelSender(CancelSender&& other) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept {
    if (this != &other) {
      send();
      m_source = std::move(other.m_source);
    }
    return *this;
  }
  ~CancelSender() { send(); }
  void send() { m_source.request_stop(); }

 private:
  std::stop_source m_source;
};

struct ForwardEntry {
  std::optional<CancelSender> cancel;
  std::optional<ssh::PromptRequest> prompt;
  ForwardState state;
  std::uint64_t task = 0;  // the forward task that owns the entry now; 0 when none was started
};

namespace detail {

struct Task {
  std::thread thread;
  std::stop_source stop;
  std::shared_ptr<std::atomic<bool>> done;
};

// What forward tasks and prompters share with the registry.
struct Registry {
  std::mutex entries_mutex;
  std::unordered_map<std::string, ForwardEntry> entries;
  ssh::PendingAnswers prompts;
  std::shared_ptr<lib::EventSink> sink;
  std::mutex tasks_mutex;
  std::uint64_t next_task = 1;
  std::list<Task> tasks;
  bool closing = false;
};

}  // namespace detail

using RegistryHandle = std::shared_ptr<detail::Registry>;

// Application state ("forwards"). Destroying it stops every forward task and waits for them.
class Forwards {
 public:
  explicit Forwards(std::shared_ptr<lib::EventSink> sink);
  ~Forwards();
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;

  const RegistryHandle& handle() const { return m_handle; }

 private:
  RegistryHandle m_handle;
};

// ---- operations (any thread; each takes a registry lock only for a short edit, and emits after it)

// Records the state of a rule id (creating its entry) and emits "forward-state".
void set_state(const RegistryHandle& registry, const std::string& rule_id, const ForwardState& state);
// The same for task `task`: nothing happens when a newer task owns the entry.
void set_task_state(const RegistryHandle& registry, const std::string& rule_id, std::uint64_t task,
                    const ForwardState& state);
// Hands the answers (none: cancelled) to the waiting question; unknown ids are dropped.
void answer_prompt(const RegistryHandle& registry, const std::string& prompt_id, ssh::PromptAnswer answers);
// Cancels the rule's question and signals its task to stop. Changes no state and emits nothing.
void stop_rule(const RegistryHandle& registry, const std::string& rule_id);
// [{id, state, prompt}] of every entry.
nlohmann::ordered_json list_rules(const RegistryHandle& registry);

// The rule of `connection` whose id equals `rule_id` ignoring the case of ASCII letters; the first one wins.
std::optional<ssh::Forward> find_rule(const archive::Connection& connection, const std::string& rule_id);

// The question a forward task's connection asks, through the rule's entry and the windows.
class ForwardPrompter final : public ssh::Prompter {
 public:
  ForwardPrompter(RegistryHandle registry, std::string rule_id, std::uint64_t task)
      : m_registry(std::move(registry)), m_rule_id(std::move(rule_id)), m_task(task) {}
  // Waits for the answer; none when cancelled, or at once when `stop` is requested (the ending task then
  // clears the entry's question).
  ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token stop) override;

 private:
  void store(std::optional<ssh::PromptRequest> request);
  RegistryHandle m_registry;
  std::string m_rule_id;
  std::uint64_t m_task;
};

}  // namespace forward
