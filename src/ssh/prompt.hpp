#pragma once
// Questions that a connection asks the user: the records, their two JSON forms, the one-operation Prompter,
// and the pieces a registry needs to carry a question to the windows and its answer back.
//
// A registry's prompter, in outline:
//   PromptAnswer ask(PromptForm form, std::stop_token stop) override {
//     PromptRequest request{new_prompt_id(), std::move(form)};
//     auto slot = m_prompts->open(request.promptId);          // the registry's PendingAnswers
//     { lock slots; slot of the tab .prompt = request; }
//     sink.emit("terminal-prompt", {{"id", tab}, {"prompt", prompt_request_json(request)}});
//     auto answer = slot->wait(stop);                          // none when cancelled or stopped
//     if (stop.stop_requested()) return std::nullopt;           // the owner clears the slot when it ends
//     { lock slots; clear .prompt; }
//     sink.emit("terminal-prompt", {{"id", tab}, {"prompt", nullptr}});
//     return answer;
//   }
// and the answer command: m_prompts->answer(promptId, answers_or_none).
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ssh {

struct PromptField {
  std::string text;
  bool echo = false;
};

// A question without its identity, as the connect pipeline builds it.
struct PromptForm {
  std::string title;
  std::string instruction;
  std::vector<PromptField> fields;
};

// A question waiting for the user, under a fresh lower-case version-4 UUID.
struct PromptRequest {
  std::string promptId;
  PromptForm prompt;
};

// One text per field in order; none when the question was cancelled.
using PromptAnswer = std::optional<std::vector<std::string>>;

// Asks the user. Blocks the connecting thread until the answer or a cancel; must return none promptly once
// `stop` is requested. Called from the connect's own thread, one question at a time.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual PromptAnswer ask(PromptForm form, std::stop_token stop) = 0;
};

// A new promptId: 36 lower-case hyphenated characters.
std::string new_prompt_id();

// {"prompt": {"fields": [...], "instruction", "title"}, "promptId"}: the event form (keys sorted).
nlohmann::json prompt_request_json(const PromptRequest& request);
// {"promptId", "prompt": {"title", "instruction", "fields": [{"text", "echo"}]}}: the snapshot form (keys in
// declaration order). A waiting question absent is written as null by the caller.
nlohmann::ordered_json prompt_request_value(const PromptRequest& request);

// One answer handed from a command thread to the waiting connect.
class AnswerSlot {
 public:
  // Delivers the answer; only the first delivery counts.
  void send(PromptAnswer answer);
  // Waits for the answer; none when `stop` is requested or the slot was dropped (close()).
  PromptAnswer wait(std::stop_token stop);
  // The sending side is gone without an answer: the waiter gets none.
  void close();

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  bool m_done = false;
  PromptAnswer m_answer;
};

// A registry's prompts map: promptId -> the slot its waiter listens on. Its mutex is its own and is held only
// for one edit.
class PendingAnswers {
 public:
  // Registers a slot under promptId (a stale slot under the same id is closed) and returns it.
  std::shared_ptr<AnswerSlot> open(const std::string& prompt_id);
  // The answer command and the cancel path: removes the entry and, when there was one, sends `answer` to it
  // while holding the lock. Unknown or finished ids change nothing.
  void answer(const std::string& prompt_id, PromptAnswer answer);

 private:
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<AnswerSlot>> m_slots;
};

}  // namespace ssh
