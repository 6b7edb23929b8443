// Port forwards against a real sshd: curl through local and SOCKS5 rules, the SOCKS replies byte for byte, a
// port in use, restarting at once, a lost session, and 200 connections at once.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/forward/forward_fixture.hpp"
#include "tests/support/relay.hpp"

namespace forwardtest {
namespace {

std::string bytes(std::initializer_list<int> list) {
  // Built byte by byte because the messages hold zeros, at which a plain string literal would end,
  // and values such as 0xff.
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// curl's output for `url` (through the SOCKS5 server at `socks` when given); empty when it failed.
std::string curl(const std::string& url, std::uint16_t socks = 0) {
  std::vector<std::string> argv{"curl", "-s", "-g", "--max-time", "20"};
  if (socks) argv.insert(argv.end(), {"--socks5-hostname", "127.0.0.1:" + std::to_string(socks)});
  argv.push_back(url);
  std::string out;
  if (support::run(argv, &out) != 0) return {};
  return out;
}

std::string loopback_listener_hex() { return "0100007F"; }

TEST_F(ForwardTest, LocalRuleCarriesCurlAndListensOnIpv4LoopbackOnly) {
  if (!support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R1", port, http()->port())}));
  ASSERT_EQ(start(c, "R1"), nlohmann::json({{"kind", "active"}}));

  auto url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(curl(url), http()->body());
  EXPECT_EQ(curl(url), http()->body());  // the listener serves the next client too

  // Comparing the whole list proves two things: there is a single listener over both address
  // families, and it is bound to loopback, since a wildcard bind would show 00000000.
  EXPECT_EQ(listeners_on(port), std::vector<std::string>{loopback_listener_hex()});
  EXPECT_EQ(connect_to(port, true), -1) << "the IPv6 loopback must not reach the rule";
  auto disconnects = [] { return support::occurrences(server()->log(), "Received disconnect from"); };
  // The server and its log serve the whole suite, so the count is compared with the one just
  // before the stop instead of with 1.
  int before = disconnects();
  stop("R1");
  EXPECT_TRUE(listeners_on(port).empty());
  EXPECT_TRUE(support::eventually([&] { return disconnects() == before + 1; })) << "a stop says goodbye to the server";
}

TEST_F(ForwardTest, DynamicRuleCarriesCurlToNamesAndAddressLiterals) {
  if (!support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({dynamic_rule("S1", port)}));
  ASSERT_EQ(start(c, "S1"), nlohmann::json({{"kind", "active"}}));

  auto v4 = std::to_string(http()->port());
  // The name travels through the rule as text; the two literals after it make the rule handle
  // addresses as well. Equal bodies show that each form reached its server, as curl() returns an
  // empty string on failure.
  EXPECT_EQ(curl("http://localhost:" + v4 + "/", port), http()->body()) << "domain name, resolved by the server";
  EXPECT_EQ(curl("http://127.0.0.1:" + v4 + "/", port), http()->body()) << "IPv4 literal";
  EXPECT_EQ(curl("http://[::1]:" + std::to_string(http6()->port()) + "/", port), http6()->body())
      << "IPv6 literal";
  EXPECT_EQ(listeners_on(port), std::vector<std::string>{loopback_listener_hex()});
  stop("S1");
}

TEST_F(ForwardTest, SocksRepliesByteForByte) {
  auto port = support::free_port();
  auto closed = support::free_port();  // nothing listens there
  auto c = host(nlohmann::json::array({dynamic_rule("S2", port)}));
  ASSERT_EQ(start(c, "S2"), nlohmann::json({{"kind", "active"}}));

  auto ipv4_request = [](int command, std::uint16_t to) {
    // Version 5, the command, a reserved 0, address type 1 for IPv4, the address, then the port
    // with its high byte first: 8080 ends the request with 31, 144.
    return bytes({5, command, 0, 1, 127, 0, 0, 1, to >> 8, to & 0xff});
  };
  struct Case {
    const char* name;
    std::string send;
    std::string expect;  // everything the client receives before the connection ends
  };
  // A full expectation is 12 bytes: 5, 0 accepts the greeting, then come 5, the reply code, 0,
  // address type 1, and six zeros for address and port. Code 7 refuses the command, 8 the address
  // type, and 5 reports a refused connection, also used for the empty name. 5, 0xff means that no
  // offered method is acceptable. In the UTF-8 case 0xc3 announces a second byte that 0x28 cannot
  // be, and the connection ends after the greeting's answer.
  const Case cases[] = {
      {"bind is refused as a command", bytes({5, 1, 0}) + ipv4_request(2, 80), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 5 is refused", bytes({5, 1, 0, 5, 1, 0, 5}), bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"a destination the server cannot reach", bytes({5, 1, 0}) + ipv4_request(1, closed),
       bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"an empty host name", bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"username and password only", bytes({5, 1, 2}), bytes({5, 0xff})},
      {"no methods", bytes({5, 0}), bytes({5, 0xff})},
      {"socks4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
      {"domain name not UTF-8", bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}), bytes({5, 0})},
      {"the client ends in the middle", bytes({5, 1, 0, 5, 1, 0}), bytes({5, 0})},
  };
  for (const auto& k : cases) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << k.name;
    ASSERT_EQ(::send(fd, k.send.data(), k.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.send.size()));
    // This request stops after three bytes, so the rule would go on waiting for the rest; the
    // half-close tells it that nothing more comes. In the other cases the rule has to end the
    // connection by itself.
    if (std::string(k.name) == "the client ends in the middle") ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), k.expect) << k.name;
    ::close(fd);
  }

  // A successful request gets REP 0 and then the stream, here an echo.
  int fd = connect_to(port);
  // Greeting, request and payload go out in one send, without waiting for the replies. The rule
  // may therefore read "ping" together with the request and must pass those bytes on to the
  // destination instead of dropping them.
  auto request = bytes({5, 1, 0}) + ipv4_request(1, echo()->port()) + "ping";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping");
  ::close(fd);
  // None of the refused or broken clients above may have ended the rule itself.
  EXPECT_EQ(forward::list_rules(registry)[0]["state"], nlohmann::json({{"kind", "active"}}));
  stop("S2");
}

TEST_F(ForwardTest, LocalRuleToARefusedDestinationClosesEachClientAndStaysActive) {
  auto port = support::free_port();
  // The remote port is one where nothing listens, so the SSH login works and each forwarded
  // connection is refused at the far end.
  auto c = host(nlohmann::json::array({local_rule("R2", port, support::free_port())}));
  ASSERT_EQ(start(c, "R2"), nlohmann::json({{"kind", "active"}}));
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // A local rule has no protocol of its own in which to report the refusal, so the client just
    // sees the stream end without a byte.
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  // A client that connects and leaves at once does not disturb the listener either.
  ::close(connect_to(port));
  // A fresh connection after the one that left at once shows that the listener is still accepting.
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(forward::list_rules(registry)[0]["state"], nlohmann::json({{"kind", "active"}}));
  stop("R2");
}

TEST_F(ForwardTest, PortInUseFailsWithTheSystemsWords) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 in the zeroed address, so the system picks a free one; getsockname then
  // writes it back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &size);
  auto port = ntohs(a.sin_port);

  auto from = sink->count();
  auto c = host(nlohmann::json::array({local_rule("R3", port, echo()->port())}));
  auto state = start(c, "R3");
  // The key is a template that stays unfilled: the port and the system's text travel apart as arg
  // and arg2, both strings. 98 is Linux's number for an address in use.
  EXPECT_EQ(state, nlohmann::json({{"kind", "failed"},
                                   {"message",
                                    {{"key", "Impossibile usare la porta %lld: %@"},
                                     {"arg", std::to_string(port)},
                                     {"arg2", "Address already in use (os error 98)"}}}}));
  // start() passed over this state while waiting for the outcome. It can be looked up afterwards
  // because the sink keeps its events and from was taken before the start.
  EXPECT_EQ(wait_state("R3", {"starting"}, from), nlohmann::json({{"kind", "starting"}}));
  ::close(taken);
}

TEST_F(ForwardTest, StopAndStartAgainAtOnceAfterAConnectionClosed) {
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R4", port, http()->port())}));
  ASSERT_EQ(start(c, "R4"), nlohmann::json({{"kind", "active"}}));
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The reply has headers in front of the body, so the body is searched for instead of compared.
  EXPECT_NE(read_to_end(fd).find(http()->body()), std::string::npos);
  ::close(fd);
  // The rule's side ended first, so its end of that connection waits in TIME_WAIT on the rule's port.
  EXPECT_TRUE(support::eventually([&] { return time_wait_on(port) > 0; }));

  stop("R4");
  // Binding a port that still has a connection in TIME_WAIT fails on Linux unless the listener
  // sets SO_REUSEADDR; without it this start would end as failed.
  ASSERT_EQ(start(c, "R4"), nlohmann::json({{"kind", "active"}}));
  // The second start under the same id takes over the existing entry instead of adding another.
  EXPECT_EQ(forward::list_rules(registry).size(), 1u);
  fd = connect_to(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_to_end(fd).find(http()->body()), std::string::npos);
  ::close(fd);
  stop("R4");
}

TEST_F(ForwardTest, LostSessionIsReportedFailedAtOnce) {
  auto relay = support::Relay::start(server()->port());
  ASSERT_TRUE(relay);
  auto port = support::free_port();
  // The host record names the relay's port, so the SSH session runs through the relay and can be
  // broken without a stop and without touching the shared server.
  auto c = host(nlohmann::json::array({local_rule("R5", port, echo()->port())}), relay->port());
  ASSERT_EQ(start(c, "R5"), nlohmann::json({{"kind", "active"}}));
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ::send(fd, "abc", 3, MSG_NOSIGNAL);

  auto from = sink->count();
  relay->cut();
  // Waiting for stopped as well makes a wrongly reported stop show up in the comparison at once
  // instead of as a timeout. The 3 s limit is what holds the rule to noticing the loss quickly.
  EXPECT_EQ(wait_state("R5", {"failed", "stopped"}, from, 3s),
            nlohmann::json({{"kind", "failed"},
                            {"message", {{"key", "Connessione SSH interrotta."}, {"arg", nullptr}, {"arg2", nullptr}}}}));
  // The forwarded connection ends with the session.
  std::string got = read_to_end(fd);
  // The cut races with the echo of the three bytes, so both outcomes are right; a part of them or
  // anything else is not.
  EXPECT_TRUE(got == "" || got == "abc") << got;
  ::close(fd);
  // Checked without waiting: by the time the failure is reported and the client is closed, the
  // port must be free.
  EXPECT_TRUE(listeners_on(port).empty());
}

TEST_F(ForwardTest, TwoHundredConnectionsAtOnceAreEchoedByteExact) {
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R6", port, echo()->port())}));
  ASSERT_EQ(start(c, "R6"), nlohmann::json({{"kind", "active"}}));

  // Each client sends 64 KiB, ends its side (a half-close) and reads the echo until the rule ends the stream.
  EXPECT_EQ(support::echo_burst(port, 200, 64 * 1024), 200);
  stop("R6");
}

}  // namespace
}  // namespace forwardtest

namespace forwardtest {
namespace {

TEST_F(ForwardTest, ALongDownloadArrivesByteExact) {
  // Long enough for the channel's window to be widened several times while bytes are on their way.
  constexpr std::uint64_t kSize = 24ull << 20;
  auto source = support::LoopbackServer::start(support::LoopbackServer::Mode::source, false, kSize);
  ASSERT_TRUE(source);
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R12", port, source->port())}));
  ASSERT_EQ(start(c, "R12"), nlohmann::json({{"kind", "active"}}));
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::uint64_t got = 0, wrong = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // Each byte is checked against the pattern at its place in the whole stream: with 4096 bytes
    // already counted, buffer[3] must equal pattern(4099). Data that is lost, repeated or swapped
    // would thus show up as wrong bytes, not just as a wrong total.
    for (ssize_t i = 0; i < n; ++i) wrong += buffer[i] != support::LoopbackServer::pattern(got + static_cast<std::uint64_t>(i));
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(wrong, 0u);
  stop("R12");
  EXPECT_TRUE(support::eventually([&] { return source->open_connections() == 0; }));
}

TEST_F(ForwardTest, RuleIdIsMatchedIgnoringAsciiCaseAndKeptAsPassed) {
  auto first = support::free_port();
  auto second = support::free_port();
  // Both ids equal the one passed below once ASCII case is ignored, and the letter between the
  // hyphens is the same two bytes c3 a8 in both. The rule that comes first in the list has to win.
  auto c = host(nlohmann::json::array({local_rule("rule-\xc3\xa8-a", first, echo()->port()),
                                       local_rule("RULE-\xc3\xa8-A", second, echo()->port())}));
  ASSERT_EQ(start(c, "Rule-\xc3\xa8-a"), nlohmann::json({{"kind", "active"}}));
  EXPECT_EQ(listeners_on(first).size(), 1u) << "the first of the two rules";
  EXPECT_TRUE(listeners_on(second).empty());

  // A second start while active changes nothing and says nothing.
  auto before = sink->count();
  forward::start_rule(registry, c, "Rule-\xc3\xa8-a");
  // Compared right after the call, so a repeated starting or active state sent from within
  // start_rule would be caught.
  EXPECT_EQ(sink->count(), before);

  auto list = forward::list_rules(registry);
  ASSERT_EQ(list.size(), 1u);
  // Checked as text to fix the order id, state, prompt, as well as the spelling of the id that the
  // caller passed.
  EXPECT_EQ(list[0].dump(), "{\"id\":\"Rule-\xc3\xa8-a\",\"state\":{\"kind\":\"active\"},\"prompt\":null}");
  // Other bytes than ASCII letters must match exactly.
  forward::start_rule(registry, c, "Rule-\xc3\x88-a");
  // c3 88 is the capital form of the letter c3 a8. Folding case beyond ASCII would match the two
  // and find a rule, so failed is the right outcome.
  EXPECT_EQ(wait_state("Rule-\xc3\x88-a", {"failed"}),
            nlohmann::json({{"kind", "failed"},
                            {"message", {{"key", "Regola non trovata."}, {"arg", nullptr}, {"arg2", nullptr}}}}));
  stop("Rule-\xc3\xa8-a");
}

TEST_F(ForwardTest, StopWhileTheConnectionAsksEndsTheQuestionAndTheRule) {
  // Cleared before the start, so the question stays open for as long as the test needs it.
  sink->on_prompt = nullptr;  // nobody answers
  auto c = host(nlohmann::json::array({local_rule("R7", support::free_port(), echo()->port())}));
  auto from = sink->count();
  forward::start_rule(registry, c, "R7");
  // A prompt event with a null prompt announces that a question was cleared, so the match asks for
  // one that carries a question.
  auto asked = sink->wait_for(
      [](const Event& e) { return e.name == "forward-prompt" && !e.payload["prompt"].is_null(); }, from);
  ASSERT_GE(asked, 0);
  auto listed = forward::list_rules(registry);
  ASSERT_EQ(listed.size(), 1u);
  // Event and list must give the same promptId, as a caller may take the id for its answer from
  // either.
  EXPECT_EQ(listed[0]["prompt"]["promptId"], sink->events()[asked].payload["prompt"]["promptId"]);

  forward::stop_rule(registry, "R7");
  // Read straight after stop_rule: the question has to leave the list at once, not when the task
  // gets round to ending.
  EXPECT_TRUE(forward::list_rules(registry)[0]["prompt"].is_null());
  // Either end is accepted here; what matters is that one comes and that the list agrees with the
  // event.
  auto end = wait_state("R7", {"stopped", "failed"}, from);
  ASSERT_FALSE(end.is_null());
  EXPECT_TRUE(forward::list_rules(registry)[0]["prompt"].is_null());
  // Dumping and parsing turns the list's value into a plain nlohmann::json, so the two compare by
  // content.
  EXPECT_EQ(nlohmann::json::parse(forward::list_rules(registry)[0]["state"].dump()), end);
}

TEST_F(ForwardTest, AnsweredQuestionLogsInAndIsCleared) {
  auto c = host(nlohmann::json::array({local_rule("R8", support::free_port(), echo()->port())}));
  auto from = sink->count();
  // The sink's callback answers the question with the password from within emit, so start() needs
  // no help to reach active.
  ASSERT_EQ(start(c, "R8"), nlohmann::json({{"kind", "active"}}));
  std::vector<std::string> seen;
  auto events = sink->events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    // Events of this rule are reduced to one word each, so the comparison below checks order,
    // number and kind together.
    if (e.payload["id"] != "R8") continue;
    seen.push_back(e.name == "forward-state" ? e.payload["state"]["kind"].get<std::string>()
                                             : e.payload["prompt"].is_null() ? "prompt cleared" : "prompt");
  }
  // The question has to be cleared before the rule becomes active; otherwise a listener would show
  // a question on a rule that is already running.
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "prompt", "prompt cleared", "active"}));
  EXPECT_TRUE(forward::list_rules(registry)[0]["prompt"].is_null());
  stop("R8");
}

}  // namespace
}  // namespace forwardtest

namespace forwardtest {
namespace {

TEST_F(ForwardTest, AClientThatDoesNotReadIsHeldBackWithoutStallingTheOthers) {
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R9", port, echo()->port())}));
  ASSERT_EQ(start(c, "R9"), nlohmann::json({{"kind", "active"}}));

  // It sends into the echo and never reads: once every buffer on the way is full, its sending stops.
  int greedy = connect_to(port);
  ASSERT_GE(greedy, 0);
  std::string chunk(1 << 16, 'g');
  std::uint64_t sent = 0;
  // 256 MiB, meant to be well above what the buffers between client and echo hold, so reaching it
  // means that nothing pushes back.
  constexpr std::uint64_t kBound = 256ull << 20;
  for (;;) {
    pollfd p{greedy, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0 || sent > kBound) break;  // a second without room: held back
    // poll reports room even when less than 64 KiB fits, and a blocking send could then wait
    // forever. Without blocking, send takes what fits and returns that count, which is why sent
    // adds n and not the size of the chunk.
    ssize_t n = ::send(greedy, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  EXPECT_LT(sent, kBound) << "the rule kept taking bytes that nobody read";

  // Another connection of the same rule still goes both ways.
  int other = connect_to(port);
  ASSERT_GE(other, 0);
  ::send(other, "still here", 10, MSG_NOSIGNAL);
  ::shutdown(other, SHUT_WR);
  // One full connection must not hold up the SSH session that both share, so this echo has to come
  // back while the first is still stuck.
  EXPECT_EQ(read_to_end(other), "still here");
  ::close(other);

  // Reading now brings back every byte, in order.
  ::shutdown(greedy, SHUT_WR);
  std::uint64_t got = 0;
  bool same = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(greedy, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) same = same && buffer[i] == 'g';
    got += static_cast<std::uint64_t>(n);
  }
  // Equality shows that holding back dropped nothing: every byte accepted by send before the pause
  // comes back after it.
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(same);
  ::close(greedy);
  stop("R9");
}

TEST_F(ForwardTest, AnOldTaskNeverTouchesTheRuleOfANewerOne) {
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R10", port, echo()->port())}));
  ASSERT_EQ(start(c, "R10"), nlohmann::json({{"kind", "active"}}));
  // The rule is looked up in a host that no longer has it: failed, while the first task still runs.
  forward::start_rule(registry, host(nlohmann::json::array()), "R10");
  // Started again: the first task ends (its stop signal is dropped) but says nothing about the rule.
  auto from = sink->count();
  // This works on the same port, so the first task's listener has to be out of the way by the time
  // the new one binds.
  ASSERT_EQ(start(c, "R10"), nlohmann::json({{"kind", "active"}}));
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ::send(fd, "x", 1, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "x");
  ::close(fd);
  auto events = sink->events();
  // The list is walked from the second start on. Prompt events have no state; indexing this copy
  // gives null for them, which differs from stopped and so passes.
  for (std::size_t i = from; i < events.size(); ++i)
    EXPECT_NE(events[i].payload["state"], nlohmann::json({{"kind", "stopped"}})) << "an old task spoke for the rule";
  EXPECT_EQ(nlohmann::json::parse(forward::list_rules(registry)[0]["state"].dump()), nlohmann::json({{"kind", "active"}}));
  stop("R10");
}

}  // namespace
}  // namespace forwardtest


namespace forwardtest {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(ForwardTest, ASocksClientThatDoesNotFinishItsRequestInTimeIsClosedWithoutAReply) {
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({dynamic_rule("S3", port)}));
  forward::TaskOptions options;
  // Shortened for this rule, so that the silent clients below are closed after half a second.
  options.socks_limit = 500ms;
  ASSERT_EQ(start(c, "S3", options), nlohmann::json({{"kind", "active"}}));

  struct Case {
    const char* name;
    std::string send;
    std::string expect;
  };
  // The clients stall before the greeting, after it, and inside the address. What they get back
  // shows how far they came: nothing, or the answer to the greeting without any reply to the
  // request.
  const Case cases[] = {
      {"silent", "", ""},
      {"greeting only", bytes({5, 1, 0}), bytes({5, 0})},
      {"half a request", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0}), bytes({5, 0})},
  };
  for (const auto& k : cases) {
    auto begin = Clock::now();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << k.name;
    ::send(fd, k.send.data(), k.send.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[64];
    // recv is called here instead of read_to_end because the last result matters: 0 is a close by
    // the rule, -1 the socket's own 10 s timeout.
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << k.name << ": not closed (the read timed out)";
    EXPECT_EQ(got, k.expect) << k.name;
    // The clock starts before the connection does, so the measured time cannot be shorter than the
    // rule's limit unless the rule closed early.
    EXPECT_GE(Clock::now() - begin, 500ms) << k.name << ": closed before the limit";
    ::close(fd);
  }

  // The limit covers the request only: a client that asked in time may stay quiet for longer.
  int fd = connect_to(port);
  auto request = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo()->port() >> 8, echo()->port() & 0xff});
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Two bytes answer the greeting and ten the request; taking exactly these leaves the stream at
  // the first echoed byte.
  std::string reply(12, '\0');
  ASSERT_EQ(::recv(fd, reply.data(), reply.size(), MSG_WAITALL), 12);
  // Longer than the 500 ms limit, so a timer left running after the request would close the
  // connection before "late" is sent.
  std::this_thread::sleep_for(800ms);
  ::send(fd, "late", 4, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), "late");
  ::close(fd);
  stop("S3");
}

// The state letter of a thread ('S' asleep, 'R' running or waiting for a processor), read from its stat file;
// '?' once the thread has ended.
char thread_state(int stat_fd) {
  char text[512];
  // Reading at offset 0 through a descriptor opened earlier gives fresh content each time and
  // needs no new descriptor, which the caller relies on once none is left.
  ssize_t n = ::pread(stat_fd, text, sizeof text - 1, 0);
  if (n <= 0) return '?';
  text[n] = '\0';
  // The thread's name may contain a closing parenthesis, so the last one marks its end: in `4711
  // (worker) S 1` close[2] is S.
  const char* close = std::strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : '?';
}

std::set<std::string> thread_ids() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(entry.path().filename().string());
  return out;
}

TEST_F(ForwardTest, AListenerOutOfDescriptorsRestsAndServesOnceThereAreSome) {
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({local_rule("R11", port, echo()->port())}));
  // Taken before the start, so the difference afterwards holds the threads that the rule brought
  // with it.
  auto before = thread_ids();
  ASSERT_EQ(start(c, "R11"), nlohmann::json({{"kind", "active"}}));
  std::vector<int> stat_fds;  // the rule's thread is among the threads started since
  // Opened now because nothing can be opened once the limit is lowered; the client socket below is
  // made early for the same reason.
  for (const auto& id : thread_ids())
    if (!before.count(id)) stat_fds.push_back(::open(("/proc/self/task/" + id + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE(stat_fds.empty());
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // No descriptor is left: the next one the process would get is at the limit.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Starting from the saved values keeps the hard limit as it was, so the soft limit can be raised
  // again later.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // The kernel completes the connection; the rule cannot take it. Instead of trying again at once, over and
  // over, its thread sleeps between tries: not seen running at 25 looks in a row.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // One attempt is 25 looks 4 ms apart, about 100 ms; a single R ends it and eventually tries
  // again. Without a connection there is nothing to accept, so the watch is skipped.
  bool rests = connected == 0 && support::eventually([&] {
    for (int look = 0; look < 25; ++look) {
      for (int fd : stat_fds)
        if (thread_state(fd) == 'R') return false;
      std::this_thread::sleep_for(4ms);
    }
    return true;
  }, 10s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The results are checked after the limit is back, so that a failing check does not leave the
  // process short of descriptors.
  EXPECT_EQ(connected, 0);
  EXPECT_TRUE(rests) << "the rule's thread kept trying to accept";

  // With descriptors again, the waiting client is served.
  timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(client, "back", 4, MSG_NOSIGNAL);
  ::shutdown(client, SHUT_WR);
  // The four bytes were sent to a connection that the kernel may still hold in its queue; they
  // wait there until the rule accepts it.
  EXPECT_EQ(read_to_end(client), "back");
  ::close(client);
  for (int fd : stat_fds) ::close(fd);
  stop("R11");
}

}  // namespace
}  // namespace forwardtest

namespace forwardtest {
namespace {

// A SOCKS5 connection through the rule's server at `port` to 127.0.0.1:`to`; -1 when refused.
int socks_connect(std::uint16_t port, std::uint16_t to) {
  int fd = connect_to(port);
  if (fd < 0) return -1;
  // As in the byte tests, greeting and request go out together, with the port split into high and
  // low byte.
  auto request = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, to >> 8, to & 0xff});
  char reply[12];
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  if (got != sizeof reply || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ForwardTest, AConnectionIsCarriedBothWaysWhileAnotherDownloadsThroughTheSameSession) {
  // Far more than can arrive while the other connection talks: the download is still streaming throughout.
  constexpr std::uint64_t kSize = 8ull << 30;
  auto source = support::LoopbackServer::start(support::LoopbackServer::Mode::source, false, kSize);
  ASSERT_TRUE(source);
  auto port = support::free_port();
  auto c = host(nlohmann::json::array({dynamic_rule("R13", port)}));
  ASSERT_EQ(start(c, "R13"), nlohmann::json({{"kind", "active"}}));

  int download = socks_connect(port, source->port());
  ASSERT_GE(download, 0);
  // The reader thread writes these while the test reads them, so they are atomic.
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> wrong{false}, ended{false}, enough{false};
  std::thread reader([&] {
    std::vector<char> buffer(1 << 18);
    for (;;) {
      ssize_t n = ::recv(download, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      auto at = received.load();
      // Checking the ends of each piece is cheap enough to keep the download fast and still
      // catches a shift: with 1000 bytes received and n at 500, the places are 1000 and 1499.
      if (buffer[0] != support::LoopbackServer::pattern(at) ||
          buffer[n - 1] != support::LoopbackServer::pattern(at + static_cast<std::uint64_t>(n) - 1))
        wrong = true;
      received += static_cast<std::uint64_t>(n);
    }
    // An end that comes after Finish has set enough is the test's own doing and does not count as
    // early.
    ended = !enough;
  });
  // A failed ASSERT returns from the test, and destroying a std::thread that was not joined would
  // terminate the program.
  struct Finish {  // the reader stops however the test ends
    std::atomic<bool>& enough;
    int fd;
    std::thread& reader;
    ~Finish() {
      // The order matters: enough is set first so the end is not taken for an early one, shutdown
      // wakes the blocked recv, and close waits for the join so that the descriptor's number
      // cannot be reused under the reader.
      enough = true;
      ::shutdown(fd, SHUT_RDWR);
      reader.join();
      ::close(fd);
    }
  };
  {
    Finish finish{enough, download, reader};
    // More than 8,388,608 bytes must have arrived, so the stream is well under way before the
    // second connection opens.
    ASSERT_TRUE(support::eventually([&] { return received.load() > (8u << 20); })) << "the download did not start";

    // The other connection: small pieces into the echo, each answered before the next goes.
    int talk = socks_connect(port, echo()->port());
    ASSERT_GE(talk, 0);
    auto before = received.load();
    std::string echoed, expected;
    // Waiting for each answer makes 200 round trips, so the small pieces have to get through again
    // and again between the download's data.
    for (int i = 0; i < 200; ++i) {
      std::string piece = "piece " + std::to_string(i) + ";";
      expected += piece;
      if (::send(talk, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      // The longest piece, "piece 199;", has 10 characters, so 32 bytes are enough.
      char back[32];
      std::size_t got = 0;
      while (got < piece.size()) {
        ssize_t n = ::recv(talk, back + got, piece.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      echoed.append(back, got);
      // expected already contains this piece, so leaving early makes the comparison below fail.
      if (got < piece.size()) break;
    }
    ::close(talk);
    EXPECT_EQ(echoed, expected);
    EXPECT_GT(received.load(), before) << "the download was not streaming meanwhile";
    EXPECT_FALSE(ended.load()) << "the download ended early";
    EXPECT_FALSE(wrong.load());
  }
  // The block above has closed the download by now, so the stop and the check on the source start
  // with no client left.
  stop("R13");
  EXPECT_TRUE(support::eventually([&] { return source->open_connections() == 0; }));
}

}  // namespace
}  // namespace forwardtest
