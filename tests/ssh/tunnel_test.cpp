// The jump-host tunnels carry a download without burning CPU while the next hop takes its time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"
#include "tests/ssh/ssh_env.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/jump_chain.hpp"
#include "tests/support/sshd.hpp"

namespace {

using namespace std::chrono_literals;

// User and system CPU ticks of a thread, from its /proc stat line.
long cpu_ticks(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line((std::istreambuf_iterator<char>(in)), {});
  auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 2));  // from field 3 on
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return ticks;
}

// CPU ticks of every thread of this process except the calling one.
long other_threads_ticks() {
  long self = ::syscall(SYS_gettid);
  long sum = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (auto* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::stol(entry->d_name) == self) continue;
    sum += cpu_ticks(std::string("/proc/self/task/") + entry->d_name + "/stat");
  }
  ::closedir(tasks);
  return sum;
}

class JumpTunnel : public sshtest::WarmServerTest {};

// A next hop that pauses leaves the tunnels with bytes to pass on and a session socket full of input:
// they must wait for the next hop, not poll the sockets in a loop (which cost a core per hop).
TEST_F(JumpTunnel, WaitsWhileTheNextHopPauses) {
  auto [first, second, target] = support::two_jump_hosts([&] { return host(); });
  ssh::publish_connections({first, second});
  int before = support::open_descriptors();
  {
    sshtest::ScriptPrompter prompter;
    auto session = ssh::connect(target, prompter);
    ASSERT_TRUE(session) << session.error().key;
    ASSERT_EQ(session->jumps.size(), 2u);
    ssh_channel channel = ssh_channel_new(session->get());
    ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(channel, "head -c 8M /dev/zero"), SSH_OK);
    char buffer[32768];
    std::size_t total = 0;
    int n;
    // A pause of the reader once the stream runs: the tunnels then hold bytes the next hop does not take.
    while (total < (1u << 20) && (n = ssh_channel_read(channel, buffer, sizeof buffer, 0)) > 0)
      total += static_cast<std::size_t>(n);
    long ticks_before = other_threads_ticks();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    auto paused = std::chrono::steady_clock::now() - start;
    long tunnel_ticks = other_threads_ticks() - ticks_before;
    while ((n = ssh_channel_read(channel, buffer, sizeof buffer, 0)) > 0) total += static_cast<std::size_t>(n);
    ssh_channel_free(channel);
    EXPECT_EQ(total, 8u << 20);
    // Waiting costs nothing; polling the sockets in a loop cost each tunnel a core for the whole pause.
    auto paused_ticks =
        std::chrono::duration_cast<std::chrono::milliseconds>(paused).count() * ::sysconf(_SC_CLK_TCK) / 1000;
    EXPECT_LT(tunnel_ticks, paused_ticks / 4) << "the pause took " << paused_ticks << " ticks";
    session->disconnect("done");
  }
  ssh::publish_connections({});
  EXPECT_EQ(support::open_descriptors(), before);
  EXPECT_TRUE(support::eventually([&] { return support::ended_sessions(server->log()) == 4; })) << server->log();
}

}  // namespace
