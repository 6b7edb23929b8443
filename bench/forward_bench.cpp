// Port forwards beside OpenSSH's own client in the same run: the same sshd, the same servers behind it and the
// same clients in front of `ssh -N -L` / `ssh -N -D` and of our local and dynamic rules. Prints each figure and
// its ratio (ours / OpenSSH's). Targets: throughput at least 1.0x, round trip at most 1.1x, every connection
// of the burst served. Round trips on one connection while another downloads (through one SOCKS server, both
// share one SSH connection; our local rules each have their own) are shown without a target. OpenSSH's client is
// offered our cipher list, so both negotiate the same cipher. The bulk figures also print the processor seconds of
// each side's stages (the benchmark's thread, the forwarder, sshd), which hardly depend on the machine's load.
// Run from a Release build, as root (the sshd fixture needs it):
//   build/bench/forward_bench [rounds] [only]
// `only` runs just the figures whose name holds one of its '|'-separated parts (such as "server to client" or
// "-D 256 MiB, server|-D 1,000"), to profile one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/forward/registry.hpp"
#include "src/forward/task.hpp"
#include "src/ssh/connect.hpp"
#include "tests/support/child.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kBulk = 256ull << 20;
constexpr int kRoundTrips = 1000;
constexpr int kBurst = 200;
constexpr std::size_t kBurstBytes = 64 * 1024;

// Answers the rules' password question and tells when a rule is up.
class Sink final : public lib::EventSink {
 public:
  std::weak_ptr<forward::detail::Registry> registry;
  void emit(std::string_view event, nlohmann::json payload) override {
    if (event == "forward-prompt" && !payload["prompt"].is_null()) {
      if (auto r = registry.lock())
        forward::answer_prompt(r, payload["prompt"]["promptId"], std::vector<std::string>{support::Sshd::password()});
      return;
    }
    if (event != "forward-state") return;
    std::lock_guard lock(m_mutex);
    m_states[payload["id"]] = payload["state"]["kind"];
    m_cv.notify_all();
  }
  bool wait_active(const std::string& id) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 30s, [&] { return m_states[id] == "active"; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, std::string> m_states;
};

std::string socks_request(std::uint16_t to) {
  return std::string{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(to >> 8), static_cast<char>(to & 0xff)};
}
const std::string socks_success{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

bool recv_exact(int fd, char* out, std::size_t size) {
  while (size) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One way in: a local forward (a port per destination) or a SOCKS5 server (one port, the destination asked).
struct Route {
  std::function<std::uint16_t(std::uint16_t destination)> local;  // set for local forwards
  std::uint16_t socks = 0;

  int open(std::uint16_t destination) const {
    if (local) return support::connect_loopback(local(destination));
    int fd = support::connect_loopback(socks);
    if (fd < 0) return -1;
    auto request = socks_request(destination);
    char reply[12];
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !recv_exact(fd, reply, sizeof reply) || std::string(reply, sizeof reply) != socks_success) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

struct Servers {
  std::unique_ptr<support::LoopbackServer> echo, sink, source;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds a thread or a single-threaded process has run (its schedstat), 0 when it is gone.
double run_seconds(const std::string& schedstat) {
  std::ifstream in(schedstat);
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}
// Seconds a process and every process below it have run (sshd and its children are single-threaded).
double tree_seconds(int pid) {
  double total = run_seconds("/proc/" + std::to_string(pid) + "/schedstat");
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int child; children >> child;) total += tree_seconds(child);
  return total;
}

// Where the processor time of one transfer goes: the benchmark's reading or writing thread, the forwarder
// (our rules' threads, or OpenSSH's client) and the server (sshd's processes). Unlike the wall time, these hardly
// depend on the machine's load.
struct Cpu {
  double client = 0, forwarder = 0, server = 0;
  Cpu operator-(const Cpu& o) const { return {client - o.client, forwarder - o.forwarder, server - o.server}; }
  Cpu& operator+=(const Cpu& o) {
    client += o.client;
    forwarder += o.forwarder;
    server += o.server;
    return *this;
  }
};
struct Processes {
  int ssh = -1, sshd = -1;
  Cpu now(bool ours) const {
    Cpu c;
    c.client = run_seconds("/proc/self/task/" + std::to_string(::gettid()) + "/schedstat");
    if (ours) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (task.path().filename() != std::to_string(::gettid()))
          c.forwarder += run_seconds(task.path() / "schedstat");
    } else {
      c.forwarder = run_seconds("/proc/" + std::to_string(ssh) + "/schedstat");
    }
    c.server = tree_seconds(sshd);
    return c;
  }
};

// Seconds to send kBulk bytes and hear the sink's "done"; negative on failure.
double upload(const Route& route, const Servers& s) {
  std::vector<char> chunk(256 * 1024, 'u');
  auto start = Clock::now();
  int fd = route.open(s.sink->port());
  if (fd < 0) return -1;
  std::uint64_t sent = 0;
  while (sent < kBulk) {
    ssize_t n = ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), kBulk - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char done[4];
  bool ok = sent == kBulk && recv_exact(fd, done, 4) && std::string(done, 4) == "done";
  ::close(fd);
  return ok ? seconds(Clock::now() - start) : -1;
}

// Seconds to receive the source's kBulk bytes up to its end; negative on failure or a wrong byte.
double download(const Route& route, const Servers& s) {
  std::vector<char> chunk(256 * 1024);
  auto start = Clock::now();
  int fd = route.open(s.source->port());
  if (fd < 0) return -1;
  std::uint64_t got = 0;
  bool right = true;
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    right = right && chunk[0] == support::LoopbackServer::pattern(got) &&
            chunk[static_cast<std::size_t>(n) - 1] == support::LoopbackServer::pattern(got + static_cast<std::uint64_t>(n) - 1);
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return got == kBulk && right ? seconds(Clock::now() - start) : -1;
}

// Microseconds per one-byte round trip through the echo; negative on failure.
double round_trip(const Route& route, const Servers& s) {
  int fd = route.open(s.echo->port());
  if (fd < 0) return -1;
  char byte = 'x';
  bool ok = ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && recv_exact(fd, &byte, 1);  // the path is warm
  auto start = Clock::now();
  for (int i = 0; ok && i < kRoundTrips; ++i) ok = ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && recv_exact(fd, &byte, 1);
  auto elapsed = Clock::now() - start;
  ::close(fd);
  return ok ? seconds(elapsed) * 1e6 / kRoundTrips : -1;
}

// One-byte round trips through the echo while another connection of the same route downloads kBulk bytes:
// mean and worst in microseconds; negative on failure.
struct Busy {
  double mean = -1, worst = -1;
};
Busy round_trips_during_download(const Route& route, const Servers& s) {
  int fd = route.open(s.echo->port());
  if (fd < 0) return {};
  std::atomic<bool> done{false};
  double download_seconds = -1;
  std::thread downloader([&] {
    download_seconds = download(route, s);
    done = true;
  });
  std::this_thread::sleep_for(50ms);  // the download is under way
  char byte = 'x';
  bool ok = true;
  double sum = 0, worst = 0;
  int count = 0;
  while (ok && !done) {
    auto start = Clock::now();
    ok = ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && recv_exact(fd, &byte, 1);
    double us = seconds(Clock::now() - start) * 1e6;
    sum += us;
    worst = std::max(worst, us);
    ++count;
  }
  downloader.join();
  ::close(fd);
  if (!ok || download_seconds < 0 || count == 0) return {};
  return {sum / count, worst};
}

struct Burst {
  int served = 0;
  double seconds = -1;
};
Burst burst(const Route& route, const Servers& s) {
  auto start = Clock::now();
  Burst b;
  if (route.local)
    b.served = support::echo_burst(route.local(s.echo->port()), kBurst, kBurstBytes);
  else
    b.served = support::echo_burst(route.socks, kBurst, kBurstBytes, socks_request(s.echo->port()), socks_success);
  b.seconds = seconds(Clock::now() - start);
  return b;
}

// The best of `rounds` runs (smallest positive) of ours and of OpenSSH's, taken in turn so that both meet the
// same swings of the machine's load; negative when any run of that side failed.
std::pair<double, double> best_pair(const std::function<double(const Route&)>& run, const Route& ours,
                                    const Route& theirs, int rounds) {
  double best[2] = {-1, -1};
  bool failed[2] = {false, false};
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      if (failed[side]) continue;
      double v = run(side == 0 ? ours : theirs);
      if (v < 0) {
        failed[side] = true;
        best[side] = -1;
      } else {
        best[side] = best[side] < 0 ? v : std::min(best[side], v);
      }
    }
  }
  return {best[0], best[1]};
}

// The mean processor seconds of each side's runs, ours then OpenSSH's.
void cpu_line(const Cpu (&sum)[2], int rounds) {
  std::printf("   CPU s per run: ours bench %.2f, rules %.2f, sshd %.2f; OpenSSH bench %.2f, ssh %.2f, sshd %.2f\n",
              sum[0].client / rounds, sum[0].forwarder / rounds, sum[0].server / rounds, sum[1].client / rounds,
              sum[1].forwarder / rounds, sum[1].server / rounds);
}

void line(const char* what, double ours, double theirs, const char* unit, const char* target) {
  double ratio = ours > 0 && theirs > 0 ? ours / theirs : 0;
  std::printf("%-36s %12.1f %-5s %12.1f %-5s %7.2fx   %s\n", what, ours, unit, theirs, unit, ratio, target);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string only = argc > 2 ? argv[2] : "";
  support::TempDir data("forward-bench-data");
  ::setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  support::TempDir keys("forward-bench-keys");
  auto key = support::make_key(keys, "id_bench");
  auto server = support::Sshd::start({.authorized_keys = {key.public_line}});
  if (!server) {
    std::fprintf(stderr, "no sshd: %s\n", support::Sshd::skip_reason().c_str());
    return 1;
  }
  Servers s{support::LoopbackServer::start(support::LoopbackServer::Mode::echo),
            support::LoopbackServer::start(support::LoopbackServer::Mode::sink),
            support::LoopbackServer::start(support::LoopbackServer::Mode::source, false, kBulk)};

  // Ours: one local rule per destination and one dynamic rule.
  auto sink = std::make_shared<Sink>();
  forward::Forwards forwards(sink);
  sink->registry = forwards.handle();
  std::map<std::uint16_t, std::uint16_t> our_local;  // destination -> rule port
  nlohmann::json rules = nlohmann::json::array();
  for (auto destination : {s.echo->port(), s.sink->port(), s.source->port()}) {
    our_local[destination] = support::free_port();
    rules.push_back({{"id", "L" + std::to_string(destination)}, {"name", "l"}, {"kind", "local"},
                     {"localPort", our_local[destination]}, {"remoteHost", "127.0.0.1"}, {"remotePort", destination}});
  }
  std::uint16_t our_socks = support::free_port();
  rules.push_back({{"id", "D"}, {"name", "d"}, {"kind", "dynamic"}, {"localPort", our_socks}, {"remoteHost", ""},
                   {"remotePort", 0}});
  archive::Connection host;
  host.name = "bench";
  host.host = "127.0.0.1";
  host.port = server->port();
  host.username = support::Sshd::user();
  host.extra["forwards"] = rules;
  for (const auto& rule : rules) {
    forward::start_rule(forwards.handle(), host, rule["id"]);
    if (!sink->wait_active(rule["id"])) {
      std::fprintf(stderr, "rule %s did not start\n", rule["id"].get<std::string>().c_str());
      return 1;
    }
  }

  // OpenSSH: the same forwards in one client.
  std::map<std::uint16_t, std::uint16_t> their_local;
  // Both sides offer our ciphers in our order, so both negotiate the same one and do the same work per byte
  // (left to itself, `ssh` takes chacha20-poly1305 where we take AES-GCM, which costs sshd more per byte). Both
  // use 2 MiB channel windows and 32 KiB packets, no compression and no rekeying within the benchmark.
  const std::string ciphers = ssh::cipher_preferences(ssh::cpu_has_aes());
  std::vector<std::string> argv_ssh{"ssh", "-N", "-F", "/dev/null", "-i", key.private_path.string(), "-c", ciphers,
                                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                    "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                                    "-p", std::to_string(server->port())};
  for (auto destination : {s.echo->port(), s.sink->port(), s.source->port()}) {
    their_local[destination] = support::free_port();
    argv_ssh.insert(argv_ssh.end(), {"-L", "127.0.0.1:" + std::to_string(their_local[destination]) + ":127.0.0.1:" +
                                               std::to_string(destination)});
  }
  std::uint16_t their_socks = support::free_port();
  argv_ssh.insert(argv_ssh.end(), {"-D", "127.0.0.1:" + std::to_string(their_socks), support::Sshd::user() + "@127.0.0.1"});
  auto ssh = support::Child::start(argv_ssh, {});
  if (!ssh) {
    std::fprintf(stderr, "ssh did not start\n");
    return 1;
  }
  for (auto port : {their_local.begin()->second, their_socks})
    if (!support::wait_for_port(port, *ssh, 30s)) {
      std::fprintf(stderr, "ssh -N did not listen\n");
      return 1;
    }

  std::printf("Port forwarding, best of %d; ratio = Ortivane / OpenSSH %s\n", rounds,
              "(same sshd, same servers, same clients)");
  std::printf("Both offer the ciphers %s\n", ciphers.c_str());
  std::printf("%-36s %18s %18s %8s   %s\n", "", "Ortivane", "OpenSSH", "ratio", "target");
  struct Kind {
    const char* name;
    Route ours, theirs;
  };
  Kind kinds[] = {
      {"-L", {[&](std::uint16_t d) { return our_local[d]; }, 0}, {[&](std::uint16_t d) { return their_local[d]; }, 0}},
      {"-D", {{}, our_socks}, {{}, their_socks}},
  };
  Processes processes{ssh->pid(), server->pid()};
  // Wraps a run so that each side's processor seconds add up in `sum`.
  auto counted = [&](Cpu (&sum)[2], const Kind& k, std::function<double(const Route&)> run) {
    return [&sum, &k, &processes, run](const Route& r) {
      int side = &r == &k.ours ? 0 : 1;
      auto before = processes.now(side == 0);
      double v = run(r);
      sum[side] += processes.now(side == 0) - before;
      return v;
    };
  };
  bool all_served = true;
  for (const auto& k : kinds) {
    auto wanted = [&](const std::string& name) {
      for (std::size_t from = 0;;) {
        auto to = only.find('|', from);
        if (name.find(only.substr(from, to - from)) != std::string::npos) return true;
        if (to == std::string::npos) return false;
        from = to + 1;
      }
    };
    auto mbps = [](double secs) { return secs > 0 ? static_cast<double>(kBulk) / secs / 1e6 : -1; };
    std::string name = std::string(k.name) + " 256 MiB, client to server";
    if (wanted(name)) {
      Cpu cpu[2];
      auto [ours, theirs] =
          best_pair(counted(cpu, k, [&](const Route& r) { return upload(r, s); }), k.ours, k.theirs, rounds);
      line(name.c_str(), mbps(ours), mbps(theirs), "MB/s", ">= 1.0x");
      cpu_line(cpu, rounds);
    }
    name = std::string(k.name) + " 256 MiB, server to client";
    if (wanted(name)) {
      Cpu cpu[2];
      auto [ours, theirs] =
          best_pair(counted(cpu, k, [&](const Route& r) { return download(r, s); }), k.ours, k.theirs, rounds);
      line(name.c_str(), mbps(ours), mbps(theirs), "MB/s", ">= 1.0x");
      cpu_line(cpu, rounds);
    }
    name = std::string(k.name) + " 1,000 one-byte round trips";
    if (wanted(name)) {
      auto [ours, theirs] = best_pair([&](const Route& r) { return round_trip(r, s); }, k.ours, k.theirs, rounds);
      line(name.c_str(), ours, theirs, "us", "<= 1.1x");
    }
    name = std::string(k.name) + " round trips during a download";
    if (wanted(name)) {
      Busy worst[2];
      auto [ours, theirs] = best_pair(
          [&](const Route& r) {
            auto b = round_trips_during_download(r, s);
            auto& w = worst[&r == &k.ours ? 0 : 1];
            w.worst = std::max(w.worst, b.worst);
            return b.mean;
          },
          k.ours, k.theirs, rounds);
      line((name + ", mean").c_str(), ours, theirs, "us", "(shown)");
      line("   worst of all runs", worst[0].worst, worst[1].worst, "us", "");
    }
    name = std::string(k.name) + " 200 connections x 64 KiB";
    if (wanted(name)) {
      Burst b_ours, b_theirs;
      auto [ours, theirs] = best_pair(
          [&](const Route& r) {
            auto b = burst(r, s);
            (&r == &k.ours ? b_ours : b_theirs) = b;
            return b.served == kBurst ? b.seconds : -1;
          },
          k.ours, k.theirs, rounds);
      line(name.c_str(), ours, theirs, "s", "all served");
      std::printf("%-36s %12d %-5s %12d %-5s\n", "   served", b_ours.served, "", b_theirs.served, "");
      all_served = all_served && b_ours.served == kBurst;
    }
  }
  return all_served ? 0 : 2;
}
