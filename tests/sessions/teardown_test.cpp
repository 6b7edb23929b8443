// Every way a terminal tab ends closes its whole connection: the disconnect message reaches the server, the
// server's session ends, and this process holds no descriptor of it any more (jump tunnels included).
#include "tests/sessions/session_fixture.hpp"

#include <algorithm>
#include <cstdlib>

#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/jump_chain.hpp"

namespace {

using namespace testing_sessions;
using namespace std::chrono_literals;

class Teardown : public SessionTest {
 protected:
  Teardown() { ::setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1); }

  // A host that the program's own connect pipeline logs in to (with a remembered password).
  archive::Connection real_host(std::uint16_t port) {
    auto c = host(port);
    c.auth = archive::AuthKind::password;
    ssh::remember_password(c.id.text(), support::Sshd::password());
    return c;
  }
  void open(const std::string& id, const archive::Connection& c) {
    sessions::start_session(r(), id, c, sessions::SessionOptions{.connect = sessions::default_connector()});
  }
  int disconnects() { return support::occurrences(server->log(), "11: Ortivane: chiusura"); }
  int ended_sessions() { return support::ended_sessions(server->log()); }

  // Waits until every session task has ended and joins its thread (what the task held is then released).
  void join_ended_tasks() {
    ASSERT_TRUE(support::eventually([&] {
      std::lock_guard lock(r()->tasks_mutex);
      return std::all_of(r()->tasks.begin(), r()->tasks.end(), [](auto& task) { return task.second->load(); });
    }));
    std::lock_guard lock(r()->tasks_mutex);
    for (auto& [thread, done] : r()->tasks) thread.join();
    r()->tasks.clear();
  }
  // The descriptors return to `before` once the tasks have ended.
  void expect_descriptors(int before) {
    join_ended_tasks();
    EXPECT_EQ(support::open_descriptors(), before);
  }

  // Opens a tab and closes it at once, so that what libssh and OpenSSL keep open for the whole process
  // (random device, configuration) is open before the count starts.
  void warm_up() {
    open("warm", real_host(server->port()));
    ASSERT_GE(wait_state("warm", "connected"), 0) << server->log();
    sessions::close_tab(r(), "warm");
    ASSERT_GE(wait_state("warm", "idle"), 0);
    join_ended_tasks();
    // The server logs the warm-up session's end a moment later; counts taken before that would be off by one.
    ASSERT_TRUE(support::eventually([&] { return ended_sessions() == 1; })) << server->log();
  }

  support::TempDir data{"ortivane-teardown-data"};
};

TEST_F(Teardown, EveryWayATabEndsClosesItsConnection) {
  warm_up();
  struct Case {
    const char* name;
    std::function<void(sessions::TerminalRegistry&, const std::string&)> end;
  };
  const Case cases[] = {
      {"Close", [](auto& registry, const std::string& id) { sessions::close_tab(registry.handle(), id); }},
      {"Disconnect", [](auto& registry, const std::string& id) { sessions::request_close(registry.handle(), id); }},
      {"exit", [](auto& registry, const std::string& id) { sessions::send_input(registry, id, "exit\r"); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = support::open_descriptors();
    int disconnects_before = disconnects();
    int ended_before = ended_sessions();
    std::string id = std::string("T") + std::to_string(++round);
    open(id, real_host(server->port()));
    ASSERT_GE(wait_state(id, "connected"), 0) << server->log();
    EXPECT_TRUE(run(id, "echo A$((6*7))B", "A42B"));
    auto from = sink->count();
    c.end(*registry, id);
    ASSERT_GE(wait_state(id, "idle", from), 0);
    expect_descriptors(before);
    EXPECT_TRUE(support::eventually([&] { return disconnects() == disconnects_before + 1; })) << server->log();
    EXPECT_TRUE(support::eventually([&] { return ended_sessions() == ended_before + 1; })) << server->log();
  }
}

TEST_F(Teardown, AFailedReconnectLeavesNothingOpen) {
  warm_up();
  int before = support::open_descriptors();
  {
    auto relay = support::Relay::start(server->port());
    ASSERT_TRUE(relay);
    open("T", real_host(relay->port()));
    ASSERT_GE(wait_state("T", "connected"), 0) << server->log();
  }  // the relay goes: its connections are cut and its port refuses from now on
  ASSERT_GE(wait_state("T", "failed", 0, 30s), 0);
  EXPECT_EQ(states("T").back(), "failed");
  expect_descriptors(before);
}

TEST_F(Teardown, ATabThroughTwoJumpHostsClosesEveryHop) {
  warm_up();
  auto [first, second, target] = support::two_jump_hosts([&] { return real_host(server->port()); });
  ssh::publish_connections({first, second});
  int before = support::open_descriptors();
  int ended_before = ended_sessions();
  int disconnects_before = disconnects();
  open("T", target);
  ASSERT_GE(wait_state("T", "connected"), 0) << server->log();
  EXPECT_TRUE(run("T", "echo A$((6*7))B", "A42B"));
  auto from = sink->count();
  sessions::close_tab(r(), "T");
  ASSERT_GE(wait_state("T", "idle", from), 0);
  expect_descriptors(before);
  // The target's disconnect message went through both tunnels; all three sessions ended on the server.
  EXPECT_TRUE(support::eventually([&] { return disconnects() == disconnects_before + 1; })) << server->log();
  EXPECT_TRUE(support::eventually([&] { return ended_sessions() == ended_before + 3; })) << server->log();
  ssh::publish_connections({});
}

}  // namespace
