/*
 * Holds one slot per terminal tab and lets commands and session tasks work on it from different
 * threads. Output and state come in from a session task, are stored in the slot and go out as
 * events; input travels the other way, through a sender copied out of the slot. prompt_ask()
 * blocks its caller until deliver_answer() completes the prompt or a stop is requested. Slots are
 * read and changed under slots_mutex, while events and queue sends happen after it is released.
 * The task number in a slot keeps a replaced task's output and state away from its successor.
 */
#include "src/sessions/registry.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/archive/records.hpp"
#include "core/hoststore/natural.hpp"

namespace sessions {

// ---- records

namespace {

// The state as an object of J: nlohmann::json for event payloads (entries sorted by name), ordered_json for
// results written in declared order.
template <class J>
J state_object(const TerminalConnState& s) {
  // Only the entries that belong to the kind are written; idle and connecting carry "kind" alone.
  J state;
  switch (s.kind) {
    case TerminalConnState::Kind::idle: state["kind"] = "idle"; break;
    case TerminalConnState::Kind::connecting: state["kind"] = "connecting"; break;
    case TerminalConnState::Kind::connected:
      state["kind"] = "connected";
      state["subtitle"] = s.subtitle;
      break;
    case TerminalConnState::Kind::reconnecting:
      state["kind"] = "reconnecting";
      state["attempt"] = s.attempt;
      break;
    case TerminalConnState::Kind::failed:
      state["kind"] = "failed";
      // A failed state without an error still gets a default message, so the entry is present for
      // every failure.
      state["message"] = lib::command_error_as<J>(s.message.value_or(lib::CommandError{"Connessione interrotta."}));
      break;
  }
  return state;
}

}  // namespace

nlohmann::json TerminalConnState::json() const { return state_object<nlohmann::json>(*this); }

nlohmann::ordered_json TerminalConnState::value() const { return state_object<nlohmann::ordered_json>(*this); }

// Fills the buffer up to the limit first, then writes round in a circle. With a limit of 8, a full
// "abcdefgh" and new bytes "XY", the buffer becomes "XYcdefgh" with m_start 2, and contents()
// gives "cdefghXY".
void ScreenRing::append(std::string_view bytes) {
  // A chunk this large replaces everything, so only its tail is kept, already in order from index
  // 0.
  if (bytes.size() >= limit) {
    m_buffer.assign(bytes.substr(bytes.size() - limit));
    m_start = 0;
    return;
  }
  if (m_buffer.size() < limit) {
    std::size_t room = limit - m_buffer.size();
    m_buffer.append(bytes.substr(0, room));
    // substr() clamps its length by itself but remove_prefix() doesn't, hence the min.
    bytes.remove_prefix(std::min(room, bytes.size()));
  }
  // Full: the newest bytes overwrite the oldest.
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), limit - m_start);
    std::memcpy(m_buffer.data() + m_start, bytes.data(), n);
    m_start = (m_start + n) % limit;
    bytes.remove_prefix(n);
  }
}

std::string ScreenRing::contents() const {
  std::string out;
  out.reserve(m_buffer.size());
  // From the oldest byte to the end, then the wrapped part; until the buffer is full m_start is 0
  // and the second append adds nothing.
  out.append(m_buffer, m_start);
  out.append(m_buffer, 0, m_start);
  return out;
}

void ScreenRing::clear() {
  m_buffer.clear();
  m_start = 0;
}

// Drops the CR of a CR LF pair and turns the LF into CR; a lone CR passes through. "a\r\nb\n"
// becomes "a\rb\r\r": the script's own last line end and the added one both count. An empty script
// gives a single CR.
std::string script_keystrokes(std::string_view script) {
  std::string out;
  out.reserve(script.size() + 1);
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;  // CR LF is one line end
    out += c == '\n' ? '\r' : c;
  }
  out += '\r';
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in pieces that are a multiple of 3 bytes.
  constexpr std::size_t piece = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto n = std::min(piece, bytes.size() - at);
    // EVP_EncodeBlock also writes a NUL that its result doesn't count. The next piece overwrites
    // it, and after the last piece it falls on the string's own terminator.
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

// ---- the registry

TerminalRegistry::TerminalRegistry(std::shared_ptr<lib::EventSink> sink)
    : m_handle(std::make_shared<detail::Registry>()) {
  m_handle->sink = std::move(sink);
}

TerminalRegistry::~TerminalRegistry() {
  // Closing every input queue ends every session task (an abandoned connect included); then wait for them.
  std::vector<InputSender> inputs;
  {
    std::lock_guard lock(m_handle->slots_mutex);
    for (auto& [id, slot] : m_handle->slots)
      if (slot.input) inputs.push_back(std::move(*std::exchange(slot.input, std::nullopt)));
  }
  // Done without slots_mutex, because dropping a queue's last sender runs its close hook on this
  // thread.
  inputs.clear();
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks;
  {
    std::lock_guard lock(m_handle->tasks_mutex);
    // Set together with the swap, so a task added under tasks_mutex is either in the list joined
    // below or comes after the flag was set.
    m_handle->closing = true;
    tasks.swap(m_handle->tasks);
  }
  // The threads are joined without tasks_mutex, so a task that takes it while finishing can't
  // deadlock with this loop.
  for (auto& [thread, done] : tasks) {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
}

namespace {

// The slot of task `task`: null when the tab was closed or a newer task owns it.
TerminalSlot* task_slot(detail::Registry& r, const std::string& id, std::uint64_t task) {
  // The pointer is good only while the caller holds slots_mutex, since closing a tab erases the
  // slot.
  auto it = r.slots.find(id);
  if (it == r.slots.end() || it->second.task != task) return nullptr;
  return &it->second;
}

}  // namespace

void send_input(const RegistryHandle& registry, const std::string& id, TerminalInput input) {
  std::optional<InputSender> sender;
  {
    std::lock_guard lock(registry->slots_mutex);
    auto it = registry->slots.find(id);
    // Copied so that the send happens after the lock is released: a close input runs the queue's
    // hook on this thread.
    if (it != registry->slots.end()) sender = it->second.input;
  }
  if (sender) sender->send(std::move(input));
}

void send_resize(const RegistryHandle& registry, const std::string& id, std::uint32_t cols, std::uint32_t rows) {
  send_input(registry, id, TerminalInput::resize(cols, rows));
}

void request_close(const RegistryHandle& registry, const std::string& id) {
  std::optional<PromptRequest> prompt;
  {
    std::lock_guard lock(registry->slots_mutex);
    auto it = registry->slots.find(id);
    // Taken out of the slot, so later snapshots no longer show the prompt and a second close
    // doesn't cancel it again.
    if (it != registry->slots.end()) prompt = std::exchange(it->second.prompt, std::nullopt);
  }
  // Cancelled before the close is queued: a thread waiting in prompt_ask() isn't reading the input
  // queue.
  if (prompt) deliver_answer(registry, prompt->promptId, std::nullopt);
  send_input(registry, id, TerminalInput::close());
}

void close_tab(const RegistryHandle& registry, const std::string& id) {
  request_close(registry, id);
  // Must stay declared before the lock guard: locals are destroyed in reverse order, so the mutex
  // is released first.
  std::optional<TerminalSlot> removed;  // its input sender is released outside the lock
  std::lock_guard lock(registry->slots_mutex);
  auto it = registry->slots.find(id);
  if (it == registry->slots.end()) return;
  removed.emplace(std::move(it->second));
  registry->slots.erase(it);
}

void deliver_answer(const RegistryHandle& registry, const std::string& prompt_id,
                    std::optional<std::vector<std::string>> answers) {
  registry->prompts.answer(prompt_id, std::move(answers));
}

void push_output(const RegistryHandle& registry, const std::string& id, std::uint64_t task, std::string_view bytes) {
  std::uint64_t seq;
  {
    std::lock_guard lock(registry->slots_mutex);
    auto* slot = task_slot(*registry, id, task);
    if (!slot) return;  // the tab is closed: nothing shows or keeps this output
    slot->screen.append(bytes);
    // Raised under the same lock as the append, so a snapshot with seq 7 holds the output of
    // events up to 7, and a window can skip those when they arrive later. The first chunk gets 1.
    seq = ++slot->seq;
  }
  registry->sink->emit("terminal-data", {{"data", base64(bytes)}, {"id", id}, {"seq", seq}});
}

void set_state(const RegistryHandle& registry, const std::string& id, std::uint64_t task,
               const TerminalConnState& state) {
  {
    std::lock_guard lock(registry->slots_mutex);
    auto it = registry->slots.find(id);
    // When the tab has no slot the state isn't stored, but the event below still goes out.
    if (it != registry->slots.end()) {
      if (it->second.task != task) return;  // a newer session owns the tab
      it->second.state = state;
    }
  }
  registry->sink->emit("terminal-state", {{"id", id}, {"state", state.json()}});
}

// A null prompt is sent as JSON null and tells the windows that the question is over.
void emit_prompt(const RegistryHandle& registry, const std::string& id, const PromptRequest* prompt) {
  registry->sink->emit("terminal-prompt",
                       {{"id", id}, {"prompt", prompt ? ssh::prompt_request_json(*prompt) : nlohmann::json(nullptr)}});
}

nlohmann::ordered_json snapshot(const RegistryHandle& registry, const std::string& id) {
  TerminalConnState state;
  std::string screen;
  std::uint64_t seq = 0;
  std::optional<PromptRequest> prompt;
  {
    // One lock for all four values, so that screen and seq match; the encoding of up to 512 KiB is
    // left until after it.
    std::lock_guard lock(registry->slots_mutex);
    auto it = registry->slots.find(id);
    if (it != registry->slots.end()) {
      state = it->second.state;
      screen = it->second.screen.contents();
      seq = it->second.seq;
      prompt = it->second.prompt;
    }
  }
  nlohmann::ordered_json value;
  value["state"] = state.value();
  value["screen"] = base64(screen);
  value["seq"] = seq;
  value["prompt"] = prompt ? ssh::prompt_request_value(*prompt) : nlohmann::ordered_json(nullptr);
  return value;
}

nlohmann::ordered_json list_connected(const RegistryHandle& registry) {
  struct Item {
    std::string id, name, subtitle;
  };
  // Copies of the three texts, so that sorting and building the JSON need no lock.
  std::vector<Item> items;
  {
    std::lock_guard lock(registry->slots_mutex);
    for (const auto& [id, slot] : registry->slots)
      if (slot.state.kind == TerminalConnState::Kind::connected) items.push_back({id, slot.name, slot.state.subtitle});
  }
  hoststore::natural_sort(items, [](const Item& item) -> std::string_view { return item.name; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& item : items) {
    nlohmann::ordered_json entry;
    entry["id"] = std::move(item.id);
    entry["name"] = std::move(item.name);
    entry["subtitle"] = std::move(item.subtitle);
    list.push_back(std::move(entry));
  }
  return list;
}

std::optional<std::vector<std::string>> prompt_ask(const RegistryHandle& registry, const std::string& id,
                                                   PromptForm form, std::stop_token stop) {
  std::string prompt_id = ssh::new_prompt_id();
  // Registered before the prompt is shown anywhere, so even an immediate answer finds its entry.
  auto answer = registry->prompts.open(prompt_id);
  PromptRequest request{prompt_id, std::move(form)};
  {
    std::lock_guard lock(registry->slots_mutex);
    auto it = registry->slots.find(id);
    // Kept in the slot so that a window attaching later gets the open question from snapshot().
    if (it != registry->slots.end()) it->second.prompt = request;
  }
  emit_prompt(registry, id, &request);

  auto result = answer->wait(stop);
  if (stop.stop_requested()) return std::nullopt;  // abandoned: the ending session task clears the prompt
  {
    std::lock_guard lock(registry->slots_mutex);
    auto it = registry->slots.find(id);
    // Clears only this call's own prompt: request_close() may have taken it already, or another
    // may have replaced it.
    if (it != registry->slots.end() && it->second.prompt && it->second.prompt->promptId == prompt_id)
      it->second.prompt.reset();
  }
  emit_prompt(registry, id, nullptr);
  return result;
}

}  // namespace sessions
