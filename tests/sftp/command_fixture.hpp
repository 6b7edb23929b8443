#pragma once
// Shared by the tests of the SFTP commands: the commands behind a dispatcher of their own, with every event they
// emit logged; and the same logged in to the suite's real sshd, which checks after each test that our
// descriptors are as before and that the server serves no session any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/invoke.hpp"
#include "src/sftp/commands.hpp"
#include "src/sftp/remote.hpp"
#include "tests/sftp/fake_server.hpp"
#include "tests/sftp/sftp_env.hpp"

namespace sftptest {

struct Event {
  std::string name;
  nlohmann::json payload;
  std::chrono::steady_clock::time_point at;
  std::string key;  // of an update a later one may replace on its way to a page
  std::optional<std::uint64_t> tally;
};

class EventLog final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override {
    record({std::string(event), nlohmann::json::parse(payload.text), std::chrono::steady_clock::now()});
  }
  void emit_latest(std::string_view event, lib::JsonText payload, std::string_view key, std::uint64_t tally) override {
    record({std::string(event), nlohmann::json::parse(payload.text), std::chrono::steady_clock::now(),
            std::string(key), tally});
  }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }

  // Runs on the emitting thread for every later event (a cancel at an exact point of a job).
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
  }
  // The first event from index `from` on that matches, waiting up to `limit` for it.
  std::optional<Event> wait(const std::function<bool(const Event&)>& match, std::size_t from = 0,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_mutex);
    std::optional<Event> found;
    m_cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (match(m_events[i])) return found.emplace(m_events[i]), true;
      return false;
    });
    return found;
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::vector<Event> since(std::size_t from) {
    std::lock_guard lock(m_mutex);
    return {m_events.begin() + static_cast<long>(std::min(from, m_events.size())), m_events.end()};
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }

 private:
  void record(Event e) {
    std::function<void(const Event&)> hook;
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back(e);
      hook = m_hook;
    }
    m_cv.notify_all();
    if (hook) hook(e);
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
  std::function<void(const Event&)> m_hook;
};

// [[path, isDir], ...] (braces alone would make an object of pairs).
inline nlohmann::json items(std::initializer_list<std::pair<std::string, bool>> list) {
  auto out = nlohmann::json::array();
  for (const auto& [path, dir] : list) out.push_back(nlohmann::json::array({path, dir}));
  return out;
}

inline bool state_is(const Event& e, const std::string& id, const char* kind) {
  return e.name == "sftp-state" && e.payload["id"] == id && e.payload["state"]["kind"] == kind;
}

// The test host on `port`, as a page sends it to "sftp_connect".
inline nlohmann::json host_json(std::uint16_t port) {
  auto c = host(port);
  return {{"id", host_id}, {"name", c.name}, {"host", c.host}, {"port", port}, {"username", c.username},
          {"auth", "password"}};
}

// Our temporary and set-aside names anywhere under `root`.
inline std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".ortivane-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

struct Reply {
  bool ok;
  nlohmann::json value;
  std::string text;
};

class CommandTest : public testing::Test {
 protected:
  void TearDown() override {
    context.reset();
    registry.reset();
  }
  // A new registry whose tabs log in through `connector` (empty: the program's own connect).
  void make_context(sftp::Connector connector) {
    context = std::make_unique<lib::Context>(app);
    registry = std::make_shared<sftp::SftpRegistry>(std::make_shared<lib::AppEventSink>(app), std::move(connector));
    context->states().put(registry);
    sftp::register_commands(context->table());
  }
  Reply call(std::string name, nlohmann::json args) { return call_async(std::move(name), std::move(args)).get(); }
  std::future<Reply> call_async(std::string name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    lib::dispatch(*context, {std::move(name), std::move(args), "main", [promise](lib::Reply r) {
                               std::string text = r ? r->text : r.error().text;
                               promise->set_value({r.has_value(), nlohmann::json::parse(text, nullptr, false), text});
                             }});
    return future;
  }
  // Puts a session over the scripted server into tab `id`.
  void install_fake(FakeServer& fake, const std::string& id = "FAKE") {
    auto opened = sftp::open_client(fake.start());
    ASSERT_TRUE(opened);
    sftp::install_session(registry->handle(), id, opened->first, "fake", opened->second);
  }
  static void expect_error(const Reply& r, const char* key, const std::optional<std::string>& arg = std::nullopt,
                           const std::optional<std::string>& arg2 = std::nullopt) {
    ASSERT_FALSE(r.ok) << r.text;
    ASSERT_TRUE(r.value.is_object()) << r.text;
    EXPECT_EQ(r.value["key"], key) << r.text;
    if (arg) {
      EXPECT_EQ(r.value["arg"], *arg) << r.text;
    }
    if (arg2) {
      EXPECT_EQ(r.value["arg2"], *arg2) << r.text;
    }
  }

  std::shared_ptr<EventLog> app = std::make_shared<EventLog>();
  std::shared_ptr<sftp::SftpRegistry> registry;
  std::unique_ptr<lib::Context> context;
};

// The tabs log in to the suite's sshd, typing the password.
class SshdCommandTest : public SshdSuite<CommandTest> {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    if (IsSkipped()) return;
    fds = open_fds();
    make_context(login);
  }
  void TearDown() override {
    CommandTest::TearDown();
    if (!server) return;
    EXPECT_EQ(settle(open_fds, fds), fds) << fd_list();
    EXPECT_EQ(settle([&] { return server_sessions(*server); }, 0), 0);
  }
  // Connects tab `id` (to the suite's server, or to `port`) and waits until it is connected.
  void connect(const std::string& id = "TAB", std::uint16_t port = 0) {
    auto from = app->count();
    ASSERT_EQ(call("sftp_connect", {{"id", id}, {"connection", host_json(port ? port : server->port())}}).text, "null");
    auto e = app->wait([&](const Event& e) { return state_is(e, id, "connected") || state_is(e, id, "failed"); }, from);
    ASSERT_TRUE(e) << server->log();
    ASSERT_EQ(e->payload["state"]["kind"], "connected") << e->payload.dump();
  }

  int fds = 0;
};

}  // namespace sftptest
