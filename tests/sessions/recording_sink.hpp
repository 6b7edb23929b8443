#pragma once
// Collects the events the terminal registry sends, and waits for the ones a test expects.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/app.hpp"
#include "src/sessions/registry.hpp"
#include "core/archive/base64.hpp"

namespace testing_sessions {

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink final : public lib::EventSink {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back({std::string(event), std::move(payload)});
    }
    m_cv.notify_all();
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }

  // Waits until an event at or after index `from` matches; its index, or -1 after `limit`.
  long wait_for(const std::function<bool(const Event&)>& match, std::size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_mutex);
    long found = -1;
    m_cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (match(m_events[i])) {
          found = static_cast<long>(i);
          return true;
        }
      return false;
    });
    return found;
  }

  // The decoded output of tab `id` so far, in seq order.
  std::string output(const std::string& id) {
    std::string out;
    for (const auto& e : events())
      if (e.name == "terminal-data" && e.payload["id"] == id) out += decode(e.payload["data"].get<std::string>());
    return out;
  }

  // Waits until the output of tab `id` holds `text` (searched from byte `from`).
  bool wait_output(const std::string& id, const std::string& text, std::size_t from = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    for (;;) {
      std::string out;
      for (const auto& e : m_events)
        if (e.name == "terminal-data" && e.payload["id"] == id) out += decode(e.payload["data"].get<std::string>());
      if (out.size() > from && out.find(text, from) != std::string::npos) return true;
      if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

  static std::string decode(const std::string& b64) { return archive::base64_decode(b64).value_or(""); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

inline bool is_state(const Event& e, const std::string& id, const std::string& kind) {
  return e.name == "terminal-state" && e.payload["id"] == id && e.payload["state"]["kind"] == kind;
}

}  // namespace testing_sessions
