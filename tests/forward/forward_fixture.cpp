/*
 * Runs forward rules inside the test process against an SSH server and loopback servers that the
 * suite shares, and checks after each test that nothing stayed open. The suite setup starts the
 * servers and warms the process up with one rule; each test then gets its own registry, whose
 * events land in the sink. Starting and stopping a rule work by noting the event count first,
 * making the call, and waiting for a later state event. The /proc readers give the tests and the
 * teardown the system's own view of sockets, descriptors and processes.
 */
#include "tests/forward/forward_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "src/ssh/users.hpp"

namespace forwardtest {

namespace {

// known_hosts.json and the settings of this run live in a folder of the program's own, fixed before anything
// reads them.
struct DataFolder {
  support::TempDir dir{"forward-data"};
  DataFolder() { ::setenv("ORTIVANE_DATA_DIR", dir.path().c_str(), 1); }
};
// Built during static initialization, so the variable is set before main runs a test; nothing uses
// the object by name.
[[maybe_unused]] const DataFolder g_data;

}  // namespace

// ---- helpers

std::string descriptor_list() {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    out += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  return out;
}

int children_of(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries that are not processes, and processes gone since the listing, give no line and are
    // passed over.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing one, so
    // parsing begins after the last. From `812 (sshd) S 640 ...` the rest is `S 640 ...`, which
    // counts when pid is 640.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int parent;
    if (rest >> state >> parent && parent == pid) ++n;
  }
  return n;
}

namespace {

// Lines of /proc/net/tcp or tcp6 for local port `port` in state `state` (hex, "0A" listening).
std::vector<std::string> sockets_on(std::uint16_t port, const char* state) {
  std::vector<std::string> out;
  char port_hex[8];
  // The kernel writes ports as four upper-case hex digits: 8080 becomes 1F90.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      auto colon = local.find(':');
      if (colon != std::string::npos && local.substr(colon + 1) == port_hex && st == state)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> listeners_on(std::uint16_t port) { return sockets_on(port, "0A"); }
int time_wait_on(std::uint16_t port) { return static_cast<int>(sockets_on(port, "06").size()); }

int connect_to(std::uint16_t port, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each later recv: a peer that stays silent for 10 s makes it return -1, so a test fails
  // instead of hanging.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // End, error and timeout look alike here; a caller that must tell a close from a timeout has
    // to call recv itself.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- ForwardTest

std::unique_ptr<support::Sshd>& ForwardTest::server() {
  // Kept in a function-local static and returned by reference, so the suite's setup can fill it
  // and its teardown can empty it.
  static std::unique_ptr<support::Sshd> s;
  return s;
}
std::unique_ptr<support::LoopbackServer>& ForwardTest::echo() {
  static std::unique_ptr<support::LoopbackServer> s;
  return s;
}
std::unique_ptr<support::LoopbackServer>& ForwardTest::http() {
  static std::unique_ptr<support::LoopbackServer> s;
  return s;
}
std::unique_ptr<support::LoopbackServer>& ForwardTest::http6() {
  static std::unique_ptr<support::LoopbackServer> s;
  return s;
}

void ForwardTest::SetUpTestSuite() {
  server() = support::Sshd::start();
  echo() = support::LoopbackServer::start(support::LoopbackServer::Mode::echo);
  http() = support::LoopbackServer::start(support::LoopbackServer::Mode::http);
  http6() = support::LoopbackServer::start(support::LoopbackServer::Mode::http, true);
  // Without a server there is nothing to warm up, and SetUp skips each test.
  if (!server()) return;
  // One rule started and stopped before any test counts descriptors: what the process opens once on first use
  // (the secret store's bus connection with its wake-up descriptors) is then already there.
  auto sink = std::make_shared<RecordingSink>();
  forward::Forwards warm(sink);
  std::weak_ptr<forward::detail::Registry> weak = warm.handle();
  // The callback holds the registry weakly: a strong handle stored in the sink would keep the
  // registry alive past its Forwards.
  sink->on_prompt = [weak](const nlohmann::json& payload) {
    if (auto r = weak.lock())
      forward::answer_prompt(r, payload["prompt"]["promptId"], std::vector<std::string>{support::Sshd::password()});
  };
  archive::Connection c;
  c.host = "127.0.0.1";
  c.port = server()->port();
  c.username = support::Sshd::user();
  c.extra["forwards"] = nlohmann::json::array(
      {{{"id", "warm"}, {"name", "warm"}, {"kind", "local"}, {"localPort", 0}, {"remoteHost", "127.0.0.1"},
        {"remotePort", echo()->port()}}});
  forward::start_rule(warm.handle(), c, "warm");
  auto active = [](const Event& e) { return e.name == "forward-state" && e.payload["state"]["kind"] == "active"; };
  // A negative index means that the rule did not become active within the limit, so there is no
  // active rule to stop.
  if (sink->wait_for(active) >= 0) forward::stop_rule(warm.handle(), "warm");
}

void ForwardTest::TearDownTestSuite() {
  server().reset();
  echo().reset();
  http().reset();
  http6().reset();
}

void ForwardTest::SetUp() {
  if (!server()) GTEST_SKIP() << support::Sshd::skip_reason();
  ASSERT_TRUE(echo() && http() && http6());
  // Counted before the registry exists, so whatever it opens has to be closed again by the check
  // in TearDown.
  descriptors_before = support::open_descriptors();
  forwards = std::make_unique<forward::Forwards>(sink);
  registry = forwards->handle();
  std::weak_ptr<forward::detail::Registry> weak = registry;
  sink->on_prompt = [weak](const nlohmann::json& payload) {
    if (auto r = weak.lock())
      forward::answer_prompt(r, payload["prompt"]["promptId"], std::vector<std::string>{support::Sshd::password()});
  };
}

void ForwardTest::TearDown() {
  // TearDown also runs after a skipped SetUp, when forwards was not created.
  if (!server()) return;
  sink->on_prompt = nullptr;
  // The test's own handle goes first, so that it does not keep the registry alive when forwards is
  // reset.
  registry.reset();
  forwards.reset();  // stops every rule and waits for its task
  // Nothing of the rules stays open: not here, not at the servers they reached, not at the SSH server.
  EXPECT_TRUE(support::eventually([&] { return echo()->open_connections() == 0 && http()->open_connections() == 0; }));
  EXPECT_TRUE(support::eventually([&] { return support::open_descriptors() == descriptors_before; }))
      << support::open_descriptors() << " descriptors open, " << descriptors_before << " before:\n" << descriptor_list();
  EXPECT_TRUE(support::eventually([&] { return children_of(server()->pid()) == 0; }))
      << children_of(server()->pid()) << " sessions left at the server";
}

archive::Connection ForwardTest::host(const nlohmann::json& rules, std::uint16_t port) {
  archive::Connection c;
  c.name = "forward host";
  c.host = "127.0.0.1";
  // Port 0 stands for the test server itself.
  c.port = port ? port : server()->port();
  c.username = support::Sshd::user();
  c.auth = archive::AuthKind::password;
  c.extra["forwards"] = rules;
  return c;
}

nlohmann::json ForwardTest::local_rule(const std::string& id, std::uint16_t local, std::uint16_t remote,
                                       const std::string& remote_host) {
  return {{"id", id}, {"name", "local " + id}, {"kind", "local"}, {"localPort", local},
          {"remoteHost", remote_host}, {"remotePort", remote}};
}

nlohmann::json ForwardTest::dynamic_rule(const std::string& id, std::uint16_t local) {
  return {{"id", id}, {"name", "socks " + id}, {"kind", "dynamic"}, {"localPort", local},
          {"remoteHost", ""}, {"remotePort", 0}};
}

nlohmann::json ForwardTest::wait_state(const std::string& id, const std::vector<std::string>& kinds,
                                       std::size_t from, std::chrono::milliseconds limit) {
  auto index = sink->wait_for(
      [&](const Event& e) {
        if (e.name != "forward-state" || e.payload["id"] != id) return false;
        for (const auto& k : kinds)
          if (e.payload["state"]["kind"] == k) return true;
        return false;
      },
      from, limit);
  // The sink appends and does not erase, so the index found is still right when the events are
  // copied afterwards.
  if (index < 0) return nullptr;
  return sink->events()[static_cast<std::size_t>(index)].payload["state"];
}

nlohmann::json ForwardTest::start(const archive::Connection& connection, const std::string& id,
                                  forward::TaskOptions options) {
  // Taken before the call, as events may come while start_rule runs. On a restart it also leaves
  // out the active state of the earlier run; starting is not among the kinds, so it is passed
  // over.
  auto from = sink->count();
  forward::start_rule(registry, connection, id, options);
  return wait_state(id, {"active", "failed", "stopped"}, from);
}

void ForwardTest::stop(const std::string& id) {
  auto from = sink->count();
  forward::stop_rule(registry, id);
  EXPECT_EQ(wait_state(id, {"stopped"}, from), nlohmann::json({{"kind", "stopped"}}));
}

}  // namespace forwardtest
