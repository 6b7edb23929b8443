#pragma once
// The terminal registry: per tab id the recent output (a bounded ring), the connection state, the waiting
// prompt and the input queue of the tab's session task; and the snippet cache.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/snippets/snippet.hpp"
#include "src/lib/app.hpp"
#include "src/lib/command_error.hpp"
#include "src/sessions/input_queue.hpp"
#include "src/sessions/prompt.hpp"

namespace sessions {

struct TerminalConnState {
  enum class Kind { idle, connecting, connected, reconnecting, failed };
  Kind kind = Kind::idle;
  std::string subtitle;       // connected
  std::uint32_t attempt = 0;  // reconnecting
  std::optional<lib::CommandError> message;  // failed

  static TerminalConnState idle() { return {}; }
  static TerminalConnState connecting() { return {Kind::connecting}; }
  static TerminalConnState connected(std::string subtitle) { return {Kind::connected, std::move(subtitle)}; }
  static TerminalConnState reconnecting(std::uint32_t attempt) { return {Kind::reconnecting, {}, attempt}; }
  static TerminalConnState failed(lib::CommandError error) { return {Kind::failed, {}, 0, std::move(error)}; }

  // Connecting, connected or reconnecting: a session task owns the tab.
  bool busy() const { return kind == Kind::connecting || kind == Kind::connected || kind == Kind::reconnecting; }
  nlohmann::json json() const;           // as events carry it
  nlohmann::ordered_json value() const;  // as snapshots carry it ("kind" first)
};

// The most recent output of a tab, oldest byte first, never more than `limit` bytes. Trimming overwrites the
// oldest bytes in place.
class ScreenRing {
 public:
  static constexpr std::size_t limit = 524288;  // 512 KiB: what a window re-attaching may have to take in
  void append(std::string_view bytes);
  std::string contents() const;
  std::size_t size() const { return m_buffer.size(); }
  void clear();

 private:
  std::string m_buffer;
  std::size_t m_start = 0;  // index of the oldest byte once the buffer is full; 0 until then
};

struct TerminalSlot {
  ScreenRing screen;
  std::string name;
  std::optional<PromptRequest> prompt;
  TerminalConnState state;
  std::optional<InputSender> input;
  std::uint64_t seq = 0;
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  std::uint64_t task = 0;  // the session task that owns the slot; 0 before the first connect
};

namespace detail {

// What session tasks and prompters share with the registry.
struct Registry {
  std::mutex slots_mutex;
  std::unordered_map<std::string, TerminalSlot> slots;
  ssh::PendingAnswers prompts;
  std::shared_ptr<lib::EventSink> sink;
  std::mutex tasks_mutex;
  std::uint64_t next_task = 1;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks;  // thread, finished flag
  bool closing = false;
};

}  // namespace detail

using RegistryHandle = std::shared_ptr<detail::Registry>;

// Application state ("sessions"). Destroying it ends every session and waits for the session tasks.
class TerminalRegistry {
 public:
  explicit TerminalRegistry(std::shared_ptr<lib::EventSink> sink);
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  const RegistryHandle& handle() const { return m_handle; }

 private:
  RegistryHandle m_handle;
};

// ---- operations (any thread; each takes a registry lock only for a short edit, and emits after it)

// Hands one input to the tab's session task; dropped when none runs. Creates no slot.
void send_input(const RegistryHandle& registry, const std::string& id, TerminalInput input);
inline void send_input(TerminalRegistry& registry, const std::string& id, std::string bytes) {
  send_input(registry.handle(), id, TerminalInput::data(std::move(bytes)));
}
void send_resize(const RegistryHandle& registry, const std::string& id, std::uint32_t cols, std::uint32_t rows);
// Cancels the tab's waiting prompt and asks its session task to end.
void request_close(const RegistryHandle& registry, const std::string& id);
// request_close, then removes the tab's slot.
void close_tab(const RegistryHandle& registry, const std::string& id);
// Completes a waiting prompt (none: cancelled); unknown ids change nothing.
void deliver_answer(const RegistryHandle& registry, const std::string& prompt_id,
                    std::optional<std::vector<std::string>> answers);

// Appends output of task `task` to the tab's screen and emits "terminal-data"; dropped when the slot is gone
// or owned by a newer task.
void push_output(const RegistryHandle& registry, const std::string& id, std::uint64_t task, std::string_view bytes);
// Stores the state (when the slot is the task's) and emits "terminal-state".
void set_state(const RegistryHandle& registry, const std::string& id, std::uint64_t task,
               const TerminalConnState& state);
void emit_prompt(const RegistryHandle& registry, const std::string& id, const PromptRequest* prompt);

// The TerminalSnapshot of a tab (the default idle one for an unknown id, which is not kept).
nlohmann::ordered_json snapshot(const RegistryHandle& registry, const std::string& id);
// The connected tabs {id, name, subtitle} in natural order of name.
nlohmann::ordered_json list_connected(const RegistryHandle& registry);

// Asks the user through the tab's windows and waits for the answer; none when cancelled or when `stop` is
// requested (the connect was abandoned: the slot's prompt is then cleared by the ending task).
std::optional<std::vector<std::string>> prompt_ask(const RegistryHandle& registry, const std::string& id,
                                                   PromptForm form, std::stop_token stop);

// Keystrokes of a script: CR LF and LF end lines as CR, plus one final CR.
std::string script_keystrokes(std::string_view script);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// ---- the snippet cache ("cache")

struct SnippetCache {
  std::mutex mutex;
  std::vector<snippets::Snippet> list;
};

}  // namespace sessions
