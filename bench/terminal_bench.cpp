// Terminal sessions against OpenSSH's own client, in the same run, on a real sshd on loopback:
//  1. output throughput: a large stream of base64 text produced on the server, from the shell's PTY through the
//     session task to the event sink (written out as the windows' JSON text), against
//     `ssh HOST CMD > /dev/null`;
//  2. keystroke echo: the time from terminal_write of one key to its echo arriving as "terminal-data".
// Targets: throughput at least 0.8 of OpenSSH's, echo under 2 ms.
//
//   terminal_bench [MiB] [keys]      (root: the sshd fixture creates its test user)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "src/lib/json.hpp"
#include "src/sessions/session.hpp"
#include "src/settings/settings.hpp"
#include "tests/support/sshd.hpp"
#include "core/archive/base64.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Writes every event as the desktop layer would (its JSON text), answers the password question, and watches
// the output of the tab for a marker.
class BenchSink final : public lib::EventSink {
 public:
  sessions::RegistryHandle registry;

  void emit(std::string_view event, nlohmann::json payload) override {
    auto text = lib::to_text(payload);
    if (event == "terminal-prompt" && !payload["prompt"].is_null()) {
      sessions::deliver_answer(registry, payload["prompt"]["promptId"],
                               std::vector<std::string>{support::Sshd::password()});
      return;
    }
    std::lock_guard lock(m_mutex);
    if (event == "terminal-state") m_state = payload["state"]["kind"];
    if (event == "terminal-data") {
      m_events += 1;
      m_bytes += text.text.size();
      const auto& b64 = payload["data"].get_ref<const std::string&>();
      m_tail += decode_tail(b64);
      if (m_tail.size() > 64) m_tail.erase(0, m_tail.size() - 64);
      if (!m_marker.empty() && m_tail.find(m_marker) != std::string::npos) {
        m_seen = Clock::now();
        m_marker.clear();
      }
    }
    m_cv.notify_all();
  }

  void expect(std::string marker) {
    std::lock_guard lock(m_mutex);
    m_marker = std::move(marker);
    m_tail.clear();
    m_events = 0;
    m_bytes = 0;
    m_seen.reset();
  }
  std::optional<Clock::time_point> wait_seen(std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] { return m_seen.has_value(); });
    return m_seen;
  }
  bool wait_state(const std::string& kind) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 30s, [&] { return m_state == kind; });
  }
  std::uint64_t events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  // The last bytes of a chunk are enough to find a short marker that ends it.
  static std::string decode_tail(const std::string& b64) {
    // Whole groups of four from the end, so the tail decodes on its own.
    std::string_view tail = b64;
    if (tail.size() > 64) tail = tail.substr(tail.size() - 64);
    return archive::base64_decode(tail).value_or("");
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_state;
  std::string m_marker;
  std::string m_tail;
  std::uint64_t m_events = 0;
  std::uint64_t m_bytes = 0;
  std::optional<Clock::time_point> m_seen;
};

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // this process only, not the ssh children
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double time_ssh(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  support::run(argv);
  return seconds_since(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 300;
  support::TempDir data("terminal-bench");
  setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  settings::store_settings(settings::TermSettings{});

  auto key = support::make_key(data, "bench_key");
  auto server = support::Sshd::start({.authorized_keys = {key.public_line}});
  if (!server) {
    std::printf("skipped: %s\n", support::Sshd::skip_reason().c_str());
    return 0;
  }
  const std::string user = support::Sshd::user();
  const std::string port = std::to_string(server->port());
  // Base64 text of `mib` MiB (the input is 3/4 of that), wrapped at 76 columns, then a marker.
  const std::string produce = "head -c " + std::to_string(mib * 1024 * 1024 / 4 * 3) + " /dev/zero | base64";

  auto sink = std::make_shared<BenchSink>();
  sessions::TerminalRegistry registry(sink);
  sink->registry = registry.handle();
  archive::Connection c;
  c.name = "bench";
  c.host = "127.0.0.1";
  c.port = server->port();
  c.username = user;
  sessions::start_session(registry, "BENCH", c, 80, 24, std::nullopt);
  if (!sink->wait_state("connected")) {
    std::printf("the terminal did not connect\n%s\n", server->log().c_str());
    return 1;
  }
  sessions::send_input(registry, "BENCH", "stty -echo\r");
  std::this_thread::sleep_for(300ms);

  // 1. Throughput.
  std::vector<std::string> ssh = {"ssh", "-q", "-i", key.private_path.string(), "-p", port,
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "BatchMode=yes", user + "@127.0.0.1"};
  auto ssh_cmd = [&](std::string command, bool tty) {
    auto a = ssh;
    if (tty) a.insert(a.begin() + 1, "-tt");
    a.push_back(std::move(command));
    return a;
  };
  double setup = time_ssh(ssh_cmd("true", false));
  double ours_best = 1e9, ssh_best = 1e9, ssh_tty_best = 1e9, ours_cpu = 0;
  std::uint64_t events = 0;
  for (int round = 0; round < 3; ++round) {
    sink->expect("END" + std::to_string(round + 40));
    auto start = Clock::now();
    auto cpu_start = cpu_seconds();
    sessions::send_input(registry, "BENCH", produce + "; echo END$((" + std::to_string(round) + "+40))\r");
    auto seen = sink->wait_seen(300s);
    if (!seen) {
      std::printf("the output did not arrive\n");
      return 1;
    }
    if (seconds_since(start, *seen) < ours_best) {
      ours_best = seconds_since(start, *seen);
      ours_cpu = cpu_seconds() - cpu_start;
    }
    events = sink->events();
    ssh_best = std::min(ssh_best, time_ssh(ssh_cmd(produce, false)) - setup);
    ssh_tty_best = std::min(ssh_tty_best, time_ssh(ssh_cmd(produce, true)) - setup);
  }
  double mb = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  std::printf("throughput, %ld MiB of base64 text (best of 3):\n", mib);
  std::printf("  terminal session -> event sink : %8.1f MB/s  (%llu events, %.0f%% of a core in this process)\n",
              mb / ours_best, static_cast<unsigned long long>(events), 100 * ours_cpu / ours_best);
  std::printf("  ssh HOST CMD > /dev/null       : %8.1f MB/s  (connect time %.0f ms taken off)\n", mb / ssh_best,
              setup * 1000);
  std::printf("  ssh -tt HOST CMD > /dev/null   : %8.1f MB/s  (with a PTY, like the terminal)\n", mb / ssh_tty_best);
  std::printf("  ratio to ssh                   : %8.2f   (target >= 0.80)\n", ssh_best / ours_best);
  std::printf("  ratio to ssh -tt               : %8.2f\n", ssh_tty_best / ours_best);

  // 2. Echo of one key.
  sessions::send_input(registry, "BENCH", "stty echo\r");
  std::this_thread::sleep_for(300ms);
  std::vector<double> echo_ms;
  for (int i = 0; i < keys; ++i) {
    char k = static_cast<char>('a' + i % 26);
    sink->expect(std::string(1, k));
    auto start = Clock::now();
    sessions::send_input(registry, "BENCH", std::string(1, k));
    auto seen = sink->wait_seen(5s);
    if (!seen) {
      std::printf("no echo for key %d\n", i);
      return 1;
    }
    echo_ms.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
    if (i % 40 == 39) {
      sink->expect("$ ");
      sessions::send_input(registry, "BENCH", "\x15\r");  // clear the line
      sink->wait_seen(5s);
    }
  }
  std::sort(echo_ms.begin(), echo_ms.end());
  auto at = [&](double q) { return echo_ms[static_cast<std::size_t>(q * (echo_ms.size() - 1))]; };
  std::printf("keystroke echo, %d keys: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms  (target < 2 ms)\n",
              keys, at(0.5), at(0.9), at(0.99), echo_ms.back());
  sessions::request_close(registry.handle(), "BENCH");
  return 0;
}
