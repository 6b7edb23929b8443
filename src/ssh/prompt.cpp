/*
 * Builds the JSON for a question to the user and carries the answer back between threads.
 * PendingAnswers::open files a slot under the prompt's id, the asking side blocks in
 * AnswerSlot::wait, and an answer or a close fills the slot once. Where both locks are held, the
 * map's is taken before the slot's.
 */
#include "src/ssh/prompt.hpp"

#include <cctype>

#include "core/archive/records.hpp"

namespace ssh {

std::string new_prompt_id() {
  std::string text = archive::Uuid::random().text();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Keys come out sorted, "prompt" before "promptId"; prompt_request_value keeps insertion order
// instead.
nlohmann::json prompt_request_json(const PromptRequest& request) {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& f : request.prompt.fields) fields.push_back({{"echo", f.echo}, {"text", f.text}});
  return {{"promptId", request.promptId},
          {"prompt", {{"fields", fields}, {"instruction", request.prompt.instruction}, {"title", request.prompt.title}}}};
}

nlohmann::ordered_json prompt_request_value(const PromptRequest& request) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& f : request.prompt.fields) {
    nlohmann::ordered_json field;
    field["text"] = f.text;
    field["echo"] = f.echo;
    fields.push_back(std::move(field));
  }
  nlohmann::ordered_json prompt;
  prompt["title"] = request.prompt.title;
  prompt["instruction"] = request.prompt.instruction;
  prompt["fields"] = std::move(fields);
  nlohmann::ordered_json out;
  out["promptId"] = request.promptId;
  out["prompt"] = std::move(prompt);
  return out;
}

void AnswerSlot::send(PromptAnswer answer) {
  {
    std::lock_guard lock(m_mutex);
    // The first answer wins; a later send or close changes nothing.
    if (m_done) return;
    m_done = true;
    m_answer = std::move(answer);
  }
  m_cv.notify_all();
}

void AnswerSlot::close() { send(std::nullopt); }

PromptAnswer AnswerSlot::wait(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  // A stop before any answer looks the same to the caller as a closed slot.
  if (!m_cv.wait(lock, stop, [this] { return m_done; })) return std::nullopt;
  return m_answer;
}

std::shared_ptr<AnswerSlot> PendingAnswers::open(const std::string& prompt_id) {
  auto slot = std::make_shared<AnswerSlot>();
  std::shared_ptr<AnswerSlot> stale;
  {
    std::lock_guard lock(m_mutex);
    auto& entry = m_slots[prompt_id];
    // Reusing an id must not leave the earlier waiter blocked, so its slot is closed, after the
    // map lock is released.
    stale = std::move(entry);
    entry = slot;
  }
  if (stale) stale->close();
  return slot;
}

void PendingAnswers::answer(const std::string& prompt_id, PromptAnswer answer) {
  std::lock_guard lock(m_mutex);
  auto it = m_slots.find(prompt_id);
  if (it == m_slots.end()) return;
  auto slot = std::move(it->second);
  // Removed before sending, so a second answer for the same id finds no slot and is ignored.
  m_slots.erase(it);
  slot->send(std::move(answer));
}

}  // namespace ssh
