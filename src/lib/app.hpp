#pragma once
// What commands and registries need of the host that runs them: the desktop layer with its windows, or the
// headless command runner. Both implement AppHandle.
#include <cstdint>
#include <expected>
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
  // Sends an event to every window like `emit`, for a flood of updates of which a page needs only the newest: a
  // later event with the same `key` may take its place while both still wait to reach a window. `tally`, a running
  // count of what the updates stand for (bytes moved so far), goes with the event beside its payload, so that a
  // page that sums them loses nothing to an update replaced on the way. A host that delivers every event sends
  // it as it is.
  virtual void emit_latest(std::string_view event, JsonText payload, std::string_view key, std::uint64_t tally) {
    (void)key;
    (void)tally;
    emit(event, std::move(payload));
  }
  // Labels of the windows that exist now. Any thread.
  virtual std::vector<std::string> window_labels() = 0;

  // Builds a further window with this label (page "index.html", title "Ortivane", 1100 x 720, at least
  // 760 x 480, background #11131E). Any thread; returns once the window exists. Error: why it was not built.
  virtual std::expected<void, std::string> open_window(const std::string& label) {
    (void)label;
    return std::unexpected(std::string("this host has no windows"));
  }
  // Leaves the minimised state and takes the focus; failures are ignored. Main thread.
  virtual void present_window(const std::string& label) { (void)label; }
};

// The one-operation interface through which the registries and their tasks send events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  // See AppHandle::emit_latest.
  virtual void emit_latest(std::string_view event, nlohmann::json payload, std::string_view key, std::uint64_t tally) {
    (void)key;
    (void)tally;
    emit(event, std::move(payload));
  }
};

// The event sink over the application handle: the payload goes out as a JSON value (entries sorted by name).
class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(std::shared_ptr<AppHandle> app) : m_app(std::move(app)) {}
  void emit(std::string_view event, nlohmann::json payload) override { m_app->emit(event, to_text(payload)); }
  void emit_latest(std::string_view event, nlohmann::json payload, std::string_view key, std::uint64_t tally) override {
    m_app->emit_latest(event, to_text(payload), key, tally);
  }

 private:
  std::shared_ptr<AppHandle> m_app;
};

}  // namespace lib
