#pragma once
// Calling commands as a window would, without a display: an application handle with windows as plain labels
// that records the events it is given, and a call that waits for the command's answer. The real windows are
// covered by the desktop layer's tests.
#include <algorithm>
#include <expected>
#include <optional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/invoke.hpp"

namespace support {

class TestApp final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload.text);
  }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex);
    return labels;
  }
  std::expected<void, std::string> open_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    if (refuse_windows) return std::unexpected(std::string("no display"));
    labels.push_back(label);
    return {};
  }
  void present_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    presented.push_back(label);
  }
  void close(const std::string& label) {
    std::lock_guard lock(mutex);
    std::erase(labels, label);
  }
  std::vector<std::pair<std::string, std::string>> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<std::string> labels{"main"};
  std::vector<std::string> presented;
  std::vector<std::pair<std::string, std::string>> events;
  bool refuse_windows = false;
};

struct Answer {
  bool ok;
  std::string text;  // the result, or the rejection value
  nlohmann::json json() const { return nlohmann::json::parse(text); }
};

// Runs one command as the window `window` would and waits for its answer.
inline Answer call(lib::Context& context, const std::string& name, nlohmann::json body = nlohmann::json::object(),
                   std::optional<std::string> window = "main") {
  std::promise<lib::Reply> promise;
  auto future = promise.get_future();
  lib::Invocation inv{name, std::move(body), std::move(window),
                      [&promise](lib::Reply r) { promise.set_value(std::move(r)); }};
  if (!context.invoke_handler(std::move(inv))) return {false, "unknown command"};
  auto reply = future.get();
  return {reply.has_value(), reply ? reply->text : reply.error().text};
}

}  // namespace support
