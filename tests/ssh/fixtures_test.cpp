// The fixtures themselves: each server answers as the other tests expect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/agent.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

// Returns what one read gets from a loopback port, at most 256 bytes. A refused connection, a
// close without data and a read error all come back as an empty string, which fails the
// comparisons in the tests below. The read has no timeout, so the server must be one that speaks
// first.
std::string first_bytes(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(Fixtures, SshdAnswersWithItsIdentification) {
  auto server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  // rfind with start 0 can match only at the very beginning, so 0 means "starts with"; an empty
  // answer gives npos.
  EXPECT_EQ(first_bytes(server->port()).rfind("SSH-2.0-OpenSSH", 0), 0u);
}

TEST(Fixtures, AgentListsAddedKey) {
  auto agent = support::Agent::start();
  if (!agent) GTEST_SKIP() << support::Agent::skip_reason();
  support::TempDir dir;
  auto key = support::make_key(dir, "agent_key");
  ASSERT_TRUE(agent->add(key.private_path));
  std::string out;
  ASSERT_EQ(support::run({"ssh-add", "-L"}, &out, {}, {{"SSH_AUTH_SOCK", agent->socket().string()}}), 0);
  // The first 40 characters cover the key type and the start of the key, so the comment at the end
  // of the line plays no part.
  EXPECT_NE(out.find(key.public_line.substr(0, 40)), std::string::npos);
}

TEST(Fixtures, ProxiesListen) {
  auto http = support::HttpProxy::start({22});
  if (!http) GTEST_SKIP() << support::HttpProxy::skip_reason();
  auto socks = support::SocksProxy::start();
  if (!socks) GTEST_SKIP() << support::SocksProxy::skip_reason();
  EXPECT_NE(http->port(), socks->port());
}

TEST(Fixtures, RelayForwardsUntilCutAndScriptedServerAnswers) {
  auto scripted = support::ScriptedServer::start("SSH-2.0-Scripted\r\n");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(first_bytes(scripted->port()), "SSH-2.0-Scripted\r\n");
  auto relay = support::Relay::start(scripted->port());
  ASSERT_TRUE(relay);
  EXPECT_EQ(first_bytes(relay->port()), "SSH-2.0-Scripted\r\n");
  // The direct connection to the scripted server does not count, only the one made through the
  // relay.
  EXPECT_EQ(relay->accepted(), 1);

  // A connection held open through the relay ends when the relay is cut.
  auto server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  auto to_sshd = support::Relay::start(server->port());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(to_sshd->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[256];
  // Taking the server's greeting first proves the relay had joined both sides before the cut.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  to_sshd->cut();
  // 0 is an orderly close and -1 a reset; either one ends the connection.
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

}  // namespace
