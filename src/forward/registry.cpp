/*
 * Keeps, per rule id, what the windows may know of a forward and the means to end it, and carries
 * questions between a connection and the windows. States are edited under entries_mutex and
 * emitted after its release, so a sink that calls back in cannot deadlock. A task's number decides
 * whether it may still touch its entry. A question goes from ask into the entry and out as an
 * event; answer_prompt or stop_rule then ends the wait.
 */
#include "src/forward/registry.hpp"

#include <type_traits>

namespace forward {

namespace {

// The state as an object of J: nlohmann::json for event payloads (entries sorted by name), ordered_json for
// results written in declared order.
template <class J>
J state_object(const ForwardState& s) {
  J state;
  switch (s.kind) {
    case ForwardState::Kind::stopped: state["kind"] = "stopped"; break;
    case ForwardState::Kind::starting: state["kind"] = "starting"; break;
    case ForwardState::Kind::active: state["kind"] = "active"; break;
    case ForwardState::Kind::failed:
      state["kind"] = "failed";
      state["message"] = lib::command_error_as<J>(s.message.value_or(lib::CommandError{"Connessione SSH interrotta."}));
      break;
  }
  return state;
}

void emit_state(const RegistryHandle& registry, const std::string& rule_id, const ForwardState& state) {
  registry->sink->emit("forward-state", {{"id", rule_id}, {"state", state.json()}});
}

// Bytes outside A to Z, those of UTF-8 text included, must match exactly, whatever the locale.
bool ascii_equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

nlohmann::json ForwardState::json() const { return state_object<nlohmann::json>(*this); }
nlohmann::ordered_json ForwardState::value() const { return state_object<nlohmann::ordered_json>(*this); }

Forwards::Forwards(std::shared_ptr<lib::EventSink> sink) : m_handle(std::make_shared<detail::Registry>()) {
  m_handle->sink = std::move(sink);
}

// Setting closing under tasks_mutex makes a later start_rule return before it takes a number. The
// list is swapped out so that the joins hold no lock.
Forwards::~Forwards() {
  std::list<detail::Task> tasks;
  {
    std::lock_guard lock(m_handle->tasks_mutex);
    m_handle->closing = true;
    tasks.swap(m_handle->tasks);
  }
  // All are told to stop before the first join, so they wind down side by side.
  for (auto& task : tasks) task.stop.request_stop();
  for (auto& task : tasks)
    if (task.thread.joinable()) task.thread.join();
}

void set_state(const RegistryHandle& registry, const std::string& rule_id, const ForwardState& state) {
  {
    std::lock_guard lock(registry->entries_mutex);
    registry->entries[rule_id].state = state;
  }
  emit_state(registry, rule_id, state);
}

void set_task_state(const RegistryHandle& registry, const std::string& rule_id, std::uint64_t task,
                    const ForwardState& state) {
  {
    std::lock_guard lock(registry->entries_mutex);
    auto& entry = registry->entries[rule_id];
    // A late "stopped" from task 3 must not overwrite the "starting" of task 4. Numbers begin at
    // 1, so an entry just created here, with task 0, matches none.
    if (entry.task != task) return;  // a newer task owns the rule
    entry.state = state;
  }
  emit_state(registry, rule_id, state);
}

void answer_prompt(const RegistryHandle& registry, const std::string& prompt_id, ssh::PromptAnswer answers) {
  registry->prompts.answer(prompt_id, std::move(answers));
}

void stop_rule(const RegistryHandle& registry, const std::string& rule_id) {
  std::optional<CancelSender> cancel;
  std::optional<ssh::PromptRequest> prompt;
  {
    std::lock_guard lock(registry->entries_mutex);
    auto it = registry->entries.find(rule_id);
    if (it == registry->entries.end()) return;
    // Taken out under the lock, so a second stop finds neither. A busy state stays until the task
    // records its end; till then start_rule ignores the rule.
    cancel = std::exchange(it->second.cancel, std::nullopt);
    prompt = std::exchange(it->second.prompt, std::nullopt);
  }
  // The question first, so that a connection that takes it up ends as cancelled; then the stop signal.
  if (prompt) answer_prompt(registry, prompt->promptId, std::nullopt);
  if (cancel) cancel->send();
}

nlohmann::ordered_json list_rules(const RegistryHandle& registry) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::lock_guard lock(registry->entries_mutex);
  // The lock is held for the whole loop, so the list is one consistent picture; the map gives it
  // no fixed order.
  for (const auto& [id, entry] : registry->entries) {
    nlohmann::ordered_json item;
    item["id"] = id;
    item["state"] = entry.state.value();
    item["prompt"] = entry.prompt ? ssh::prompt_request_value(*entry.prompt) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<ssh::Forward> find_rule(const archive::Connection& connection, const std::string& rule_id) {
  for (auto& rule : ssh::read_host_profile(connection.extra).forwards)
    if (ascii_equal_ignoring_case(rule.id, rule_id)) return rule;
  return std::nullopt;
}

void ForwardPrompter::store(std::optional<ssh::PromptRequest> request) {
  std::optional<ssh::PromptRequest> released;  // an earlier question goes outside the lock
  std::lock_guard lock(m_registry->entries_mutex);
  auto it = m_registry->entries.find(m_rule_id);
  // A replaced task can neither overwrite nor clear its successor's question.
  if (it == m_registry->entries.end() || it->second.task != m_task) return;
  released = std::exchange(it->second.prompt, std::move(request));
}

ssh::PromptAnswer ForwardPrompter::ask(ssh::PromptForm form, std::stop_token stop) {
  ssh::PromptRequest request{ssh::new_prompt_id(), std::move(form)};
  // Opened before the question is published, since an answer to an unknown id is dropped and the
  // wait would miss it.
  auto slot = m_registry->prompts.open(request.promptId);
  auto event = ssh::prompt_request_json(request);
  // Stored before the event, so a window that lists the rules on hearing it finds the question.
  store(std::move(request));
  m_registry->sink->emit("forward-prompt", {{"id", m_rule_id}, {"prompt", std::move(event)}});
  auto answer = slot->wait(stop);
  if (stop.stop_requested()) return std::nullopt;  // the attempt is abandoned; the ending task clears the entry
  store(std::nullopt);
  m_registry->sink->emit("forward-prompt", {{"id", m_rule_id}, {"prompt", nullptr}});
  return answer;
}

}  // namespace forward
