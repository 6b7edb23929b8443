// The keepalive rule against a real server: a live connection stays up, a silent one counts as lost.
#include <gtest/gtest.h>

#include "src/ssh/connect.hpp"
#include "src/ssh/keepalive.hpp"
#include "tests/ssh/ssh_env.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

TEST(Keepalive, LiveConnectionStaysSilentOneIsLost) {
  auto server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  auto relay = support::Relay::start(server->port());
  ASSERT_TRUE(relay);
  auto c = sshtest::host(relay->port(), archive::AuthKind::password, support::Sshd::user());
  sshtest::ScriptPrompter prompter([](const ssh::PromptForm&) { return std::vector<std::string>{support::Sshd::password()}; });
  auto session = ssh::connect(c, prompter);
  ASSERT_TRUE(session);
  ssh_channel channel = ssh_channel_new(session->get());
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(channel, "sleep 30"), SSH_OK);

  // An owner's loop: wait for the channel until the keepalive deadline, then run the rule.
  const auto interval = std::chrono::milliseconds(100);
  ssh::Keepalive keepalive(*session, interval, 3);
  auto run_for = [&](std::chrono::milliseconds span) {
    auto end = ssh::Clock::now() + span;
    while (ssh::Clock::now() < end) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(keepalive.deadline() - ssh::Clock::now());
      ssh_channel_poll_timeout(channel, static_cast<int>(std::max<long long>(wait.count(), 0)), 0);
      if (!keepalive.tick()) return false;
    }
    return true;
  };
  EXPECT_TRUE(run_for(std::chrono::milliseconds(800)));
  relay->freeze();
  auto frozen_at = ssh::Clock::now();
  EXPECT_FALSE(run_for(std::chrono::seconds(5)));
  // Lost only after several silent intervals (three unanswered keepalives), not at the first one.
  EXPECT_GE(ssh::Clock::now() - frozen_at, 2 * interval);
  ssh_channel_free(channel);
}

}  // namespace
