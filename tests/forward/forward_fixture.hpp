#pragma once
// A forward registry with a recording sink that answers the password question, a real sshd, and the servers
// the forwarded connections reach: an echo server and HTTP servers on 127.0.0.1 and on ::1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/forward/registry.hpp"
#include "src/forward/task.hpp"
#include "tests/support/child.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/sshd.hpp"

namespace forwardtest {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink final : public lib::EventSink {
 public:
  // Called (outside the sink's lock) for every question that a rule's connection asks.
  std::function<void(const nlohmann::json& payload)> on_prompt;

  void emit(std::string_view event, nlohmann::json payload) override {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back({std::string(event), payload});
    }
    m_cv.notify_all();
    if (event == "forward-prompt" && !payload["prompt"].is_null() && on_prompt) on_prompt(payload);
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }
  // Index of the first event at or after `from` that matches; -1 after `limit`.
  long wait_for(const std::function<bool(const Event&)>& match, std::size_t from = 0,
                std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(m_mutex);
    long found = -1;
    m_cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (match(m_events[i])) return found = static_cast<long>(i), true;
      return false;
    });
    return found;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

// Every open descriptor and what it is, one per line.
std::string descriptor_list();
// Processes whose parent is `pid` (an sshd's connection children).
int children_of(int pid);
// Local addresses (hex as /proc/net/tcp* writes them) of the sockets listening on `port`, IPv4 and IPv6.
std::vector<std::string> listeners_on(std::uint16_t port);
// Sockets on local port `port` in TIME_WAIT.
int time_wait_on(std::uint16_t port);
// A TCP connection to 127.0.0.1 (or ::1) at `port`; -1 when refused.
int connect_to(std::uint16_t port, bool ipv6 = false);
// Reads until the peer ends its side (or 10 s pass); what came.
std::string read_to_end(int fd);

class ForwardTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A host record of the test server (or of `port`, such as a relay's) holding `rules`.
  archive::Connection host(const nlohmann::json& rules, std::uint16_t port = 0);
  static nlohmann::json local_rule(const std::string& id, std::uint16_t local, std::uint16_t remote,
                                   const std::string& remote_host = "127.0.0.1");
  static nlohmann::json dynamic_rule(const std::string& id, std::uint16_t local);

  // Starts rule `id` of `connection` and waits for its state after starting: "active" or "failed" (the
  // state object), or null when none came.
  nlohmann::json start(const archive::Connection& connection, const std::string& id,
                       forward::TaskOptions options = {});
  // The state object of the first "forward-state" of `id` whose kind is one of `kinds`, at or after event
  // `from`; null after `limit`.
  nlohmann::json wait_state(const std::string& id, const std::vector<std::string>& kinds, std::size_t from = 0,
                            std::chrono::milliseconds limit = 30s);
  void stop(const std::string& id);

  static std::unique_ptr<support::Sshd>& server();
  static std::unique_ptr<support::LoopbackServer>& echo();
  static std::unique_ptr<support::LoopbackServer>& http();
  static std::unique_ptr<support::LoopbackServer>& http6();

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<forward::Forwards> forwards;
  forward::RegistryHandle registry;
  int descriptors_before = 0;
};

}  // namespace forwardtest
