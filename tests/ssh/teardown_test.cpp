// Connections end completely: the connection test and the owners' close path leave no descriptor behind and
// the server sees the disconnect; a stop ends a connect that waits on a silent agent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"
#include "tests/ssh/ssh_env.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/jump_chain.hpp"
#include "tests/support/sshd.hpp"

namespace {

using namespace std::chrono_literals;

class Teardown : public sshtest::WarmServerTest {
 protected:
  int disconnects() { return support::occurrences(server->log(), "Received disconnect from"); }
  int ended() { return support::ended_sessions(server->log()); }
};

TEST_F(Teardown, ConnectionTestDisconnectsAndClosesEverything) {
  int before = support::open_descriptors();
  int disconnects_before = disconnects();
  for (int i = 0; i < 5; ++i) {
    auto result = ssh::connection_test(host());
    ASSERT_EQ(result["kind"], "ok") << result.dump();
  }
  EXPECT_EQ(support::open_descriptors(), before);
  EXPECT_TRUE(support::eventually([&] { return disconnects() == disconnects_before + 5; })) << server->log();
  EXPECT_TRUE(support::eventually([&] { return ended() == 6; })) << server->log();
}

TEST_F(Teardown, TheClosePathEndsTheSessionAndItsJumpHosts) {
  auto [first, second, target] = support::two_jump_hosts([&] { return host(); });
  ssh::publish_connections({first, second});
  sshtest::ScriptPrompter prompter;
  int before = support::open_descriptors();
  int disconnects_before = disconnects();
  {
    auto session = ssh::connect(target, prompter);
    ASSERT_TRUE(session) << session.error().key;
    ASSERT_EQ(session->jumps.size(), 2u);
    session->disconnect("fine");
    EXPECT_EQ(session->get(), nullptr);
    EXPECT_TRUE(session->jumps.empty());
    EXPECT_EQ(support::open_descriptors(), before);
    session->disconnect("again");  // closing twice changes nothing
  }
  ssh::publish_connections({});
  // The target's message went through both tunnels; the three sessions are gone on the server.
  EXPECT_TRUE(support::eventually([&] { return disconnects() == disconnects_before + 1; })) << server->log();
  EXPECT_NE(server->log().find(":11: fine"), std::string::npos) << server->log();
  EXPECT_TRUE(support::eventually([&] { return ended() == 4; })) << server->log();
  EXPECT_EQ(support::open_descriptors(), before);
}

TEST_F(Teardown, DroppingAConnectedSessionClosesIt) {
  sshtest::ScriptPrompter prompter;
  int before = support::open_descriptors();
  {
    auto session = ssh::connect(host(), prompter);
    ASSERT_TRUE(session) << session.error().key;
    ssh::ConnectedSession moved;
    moved = std::move(*session);
    moved = ssh::ConnectedSession{};  // assigning over a live session closes it
    EXPECT_EQ(support::open_descriptors(), before);
  }
  EXPECT_TRUE(support::eventually([&] { return ended() == 2; })) << server->log();
}

// Sets SSH_AUTH_SOCK for one test and puts the previous value back.
class AuthSock {
 public:
  explicit AuthSock(const std::string& path) {
    const char* saved = std::getenv("SSH_AUTH_SOCK");
    if (saved) m_previous = saved;
    ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  }
  ~AuthSock() {
    if (m_previous) ::setenv("SSH_AUTH_SOCK", m_previous->c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
  }

 private:
  std::optional<std::string> m_previous;
};

TEST_F(Teardown, AnAgentLoginLeavesNoDescriptor) {
  auto agent = support::Agent::start();
  if (!agent) GTEST_SKIP() << support::Agent::skip_reason();
  support::TempDir dir{"ortivane-agent-key"};
  auto key = support::make_key(dir, "id_ed25519");
  auto keyed = support::Sshd::start({.authorized_keys = {key.public_line}});
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(agent->add(key.private_path));
  AuthSock sock(agent->socket().string());
  auto c = sshtest::host(keyed->port(), archive::AuthKind::agent, support::Sshd::user());
  sshtest::ScriptPrompter prompter;
  ASSERT_TRUE(ssh::connect(c, prompter));  // the first login opens what stays open for the process
  int before = support::open_descriptors();
  for (int i = 0; i < 3; ++i) {
    auto session = ssh::connect(c, prompter);
    ASSERT_TRUE(session) << session.error().key;
    session->disconnect("");
  }
  EXPECT_EQ(support::open_descriptors(), before);
}

TEST_F(Teardown, AStopEndsAConnectWaitingOnASilentAgent) {
  // An agent that accepts nothing and answers nothing (its queue takes the connection).
  support::TempDir dir{"ortivane-silent-agent"};
  auto path = (dir.path() / "agent.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  AuthSock sock(path);

  auto c = sshtest::host(server->port(), archive::AuthKind::agent, support::Sshd::user());
  sshtest::ScriptPrompter prompter;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = ssh::connect(c, prompter, stop.get_token());
  auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_FALSE(result);
  // Generous: only a connect that waits for the agent misses it.
  EXPECT_LT(took, 10s);

  ::close(listener);
}

}  // namespace
