#pragma once
// What commands and registries need of the host that runs them: the desktop layer with its windows, or the
// headless command runner. Both implement AppHandle.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/json.hpp"

namespace lib {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window (and in-process listener). Any thread; never blocks; failures are dropped.
  virtual void emit(std::string_view event, JsonText payload) = 0;
  // Sends an event to the window of one label only. Any thread; dropped when there is no such window.
  virtual void emit_to(std::string_view label, std::string_view event, JsonText payload) = 0;
  // Labels of the windows that exist now. Any thread.
  virtual std::vector<std::string> window_labels() = 0;
};

// The one-operation interface through which the registries and their tasks send events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
};

// The event sink over the application handle: the payload goes out as a JSON value (entries sorted by name).
class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(std::shared_ptr<AppHandle> app) : m_app(std::move(app)) {}
  void emit(std::string_view event, nlohmann::json payload) override { m_app->emit(event, to_text(payload)); }

 private:
  std::shared_ptr<AppHandle> m_app;
};

}  // namespace lib
