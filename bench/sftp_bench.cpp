// SFTP transfers against OpenSSH's own `sftp -b`, in the same run, on a real sshd:
//  1. one large file down and up on loopback;
//  2. the same through a delay line that holds every chunk 10 ms each way (20 ms round trip), beside the raw TCP
//     figure through that line, which is the ceiling the ratios are read against;
//  3. 5,000 files of 4 KiB in 50 folders, down and up, on loopback.
// Targets: loopback >= 1.0x OpenSSH, delay line >= 1.4x, small files >= 2x. `sftp` is offered our cipher list, so
// both sides negotiate the same cipher.
//
// The kernel here has no netem, so the delay line is a user-space TCP relay of this program: each direction
// reads what arrives, stamps it, and writes it out 10 ms later; it holds at most 64 MiB per direction.
//
//   sftp_bench [MiB] [files] [rounds] [large|small|delay ...]   (root: the sshd fixture creates its test user)
//   Loopback rows run `rounds` times (3 by default), taking turns at going first. The optional names pick
//   sections (loopback large file, loopback small files, delay line); all by default.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/sftp_files.hpp"
#include "src/lib/app.hpp"
#include "src/sftp/channel.hpp"
#include "src/sftp/download.hpp"
#include "src/sftp/registry.hpp"
#include "src/sftp/upload.hpp"
#include "src/ssh/connect.hpp"
#include "tests/support/child.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the delay line

// One direction: what arrives on `from` leaves on `to` `delay` later.
void delay_pump(int from, int to, std::chrono::microseconds delay) {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t at = 0;
  };
  std::deque<Chunk> queue;
  std::size_t held = 0;
  constexpr std::size_t max_held = 64 << 20;
  std::vector<char> buffer(256 * 1024);
  bool open = true;
  for (;;) {
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      auto& c = queue.front();
      ssize_t n = ::send(to, c.bytes.data() + c.at, c.bytes.size() - c.at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return;
      if (n <= 0) break;
      c.at += static_cast<std::size_t>(n);
      held -= static_cast<std::size_t>(n);
      if (c.at == c.bytes.size()) queue.pop_front();
    }
    if (!open && queue.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    pollfd fds[2] = {{open && held < max_held ? from : -1, POLLIN, 0}, {-1, POLLOUT, 0}};
    int timeout = -1;
    if (!queue.empty()) {
      if (queue.front().due <= now) {
        fds[1].fd = to;
      } else {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - now).count());
      }
    }
    ::poll(fds, 2, timeout);
    if (fds[0].revents) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        queue.push_back({Clock::now() + delay, std::string(buffer.data(), static_cast<std::size_t>(n))});
        held += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EAGAIN) {
        open = false;
      }
    }
  }
}

class DelayLine {
 public:
  DelayLine(std::uint16_t target, std::chrono::microseconds one_way) : m_target(target), m_delay(one_way) {
    m_listener = support::listen_loopback(m_port);
    m_thread = std::thread([this] {
      for (;;) {
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = support::connect_loopback(m_target);
        if (server < 0) {
          ::close(client);
          continue;
        }
        std::thread([=, this] {
          std::thread back([=, this] { delay_pump(server, client, m_delay); });
          delay_pump(client, server, m_delay);
          back.join();
          ::close(client);
          ::close(server);
        }).detach();
      }
    });
  }
  ~DelayLine() {
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_thread.join();
  }
  std::uint16_t port() const { return m_port; }

 private:
  std::uint16_t m_target;
  std::chrono::microseconds m_delay;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

// Raw TCP through a line: MB/s of `bytes` sent one way to a sink.
double raw_tcp(std::size_t bytes, std::chrono::microseconds one_way) {
  std::uint16_t sink_port;
  int sink = support::listen_loopback(sink_port);
  std::thread reader([sink] {
    int c = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> b(1 << 20);
    while (::recv(c, b.data(), b.size(), 0) > 0) {
    }
    ::send(c, "k", 1, MSG_NOSIGNAL);
    ::close(c);
  });
  DelayLine line(sink_port, one_way);
  int fd = support::connect_loopback(line.port());
  std::vector<char> block(1 << 20, 'x');
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(fd, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char k;
  ::recv(fd, &k, 1, 0);  // the sink has everything
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  reader.join();
  ::close(sink);
  return bytes / seconds / 1e6;
}

// ---- the two clients

struct NullSink final : lib::EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

class PasswordPrompter final : public ssh::Prompter {
 public:
  ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token) override {
    return std::vector<std::string>(form.fields.size(), support::Sshd::password());
  }
};

struct Ours {
  sftp::SftpRegistry registry{std::make_shared<NullSink>()};
  std::shared_ptr<sftp::SftpHandle> handle;

  explicit Ours(std::uint16_t port) {
    archive::Connection c;
    c.id = *archive::Uuid::parse("0B6F2A9C-4D1E-4F7A-9C3B-2E5D6F7A8B90");
    c.host = "127.0.0.1";
    c.port = port;
    c.username = support::Sshd::user();
    c.auth = archive::AuthKind::password;
    PasswordPrompter prompter;
    auto session = ssh::connect(c, prompter);
    if (!session) throw std::runtime_error(std::string("connect: ") + session.error().key);
    auto transport = sftp::open_channel(std::move(*session));
    if (!transport) throw std::runtime_error(transport.error().key);
    auto opened = sftp::open_client(std::move(*transport));
    if (!opened) throw std::runtime_error(opened.error().key);
    handle = opened->first;
  }
  double run(bool down, const std::string& remote, const std::string& local_folder, std::uint64_t bytes, bool dir) {
    sftp::ProgressReporter reporter(registry.handle(), "BENCH", down ? "Download" : "Upload",
                                    std::make_shared<std::atomic<bool>>(false));
    auto start = Clock::now();
    auto outcome = down ? sftp::download(reporter, *handle->client, {{remote, dir}}, local_folder)
                        : sftp::upload(reporter, *handle->client, {local_folder}, remote);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!dir && outcome) {
      // A whole copy only: a fast figure for a short file would be no figure at all.
      auto copy = down ? fs::path(local_folder) / fs::path(remote).filename() : fs::path(remote) / "big";
      std::error_code ec;
      if (fs::file_size(copy, ec) != bytes) throw std::runtime_error("incomplete copy: " + copy.string());
    }
    if (!outcome) throw std::runtime_error(std::string(outcome.error().key) + " " + outcome.error().arg.value_or("") +
                                           " " + outcome.error().arg2.value_or(""));
    return bytes / seconds / 1e6;
  }
};

// Seconds of one `sftp -b` run.
double openssh_seconds(std::uint16_t port, const fs::path& key, const std::string& command, const fs::path& scratch) {
  auto batch = scratch / "batch";
  std::ofstream(batch) << command << "\n";
  // Offered our ciphers in our order, so both sides negotiate the same cipher and do the same work per byte.
  std::string line = "sftp -q -b " + batch.string() + " -i " + key.string() + " -P " + std::to_string(port) +
                     " -c " + ssh::cipher_preferences(ssh::cpu_has_aes()) + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
                     support::Sshd::user() + "@127.0.0.1 > /dev/null";
  auto start = Clock::now();
  if (std::system(line.c_str()) != 0) throw std::runtime_error("sftp failed: " + command);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of a transfer by `sftp -b`, without its start and login (a batch that does nothing, timed the same way),
// since our figures time the transfer alone.
double openssh(std::uint16_t port, const fs::path& key, const std::string& command, std::uint64_t bytes,
               const fs::path& scratch) {
  double setup = openssh_seconds(port, key, "pwd", scratch);
  double seconds = openssh_seconds(port, key, command, scratch) - setup;
  return bytes / std::max(seconds, 1e-3) / 1e6;
}

using bench::own;
using bench::write_random;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs both sides `rounds` times, taking turns at going first, since the load of a shared machine drifts. The row
// shows each side's median; the ratio is the median of the rounds' own ratios (a round's two runs share its load),
// and each round's ratio follows in brackets. `extra(ours)` adds a note to the row.
void compare(const char* what, int rounds, const std::function<double()>& ours, const std::function<double()>& theirs,
             const std::function<std::string(double)>& extra = {}) {
  std::vector<double> o, t, r;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) a = ours(), b = theirs();
    else b = theirs(), a = ours();
    o.push_back(a), t.push_back(b), r.push_back(a / b);
  }
  std::string each;
  for (double x : r) each += (each.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
  std::printf("%-34s ours %8.1f MB/s   sftp -b %8.1f MB/s   ratio %5.2fx%s%s\n", what, median(o), median(t), median(r),
              rounds > 1 ? ("   [" + each + "]").c_str() : "", extra ? extra(median(o)).c_str() : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rounds < 1) rounds = 1;
  std::set<std::string> sections(argv + std::min(argc, 4), argv + argc);
  auto wanted = [&](const char* name) { return sections.empty() || sections.count(name) != 0; };
  std::uint64_t size = mib << 20;
  support::TempDir data("sftp-bench-data");
  ::setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  support::TempDir keys("sftp-bench-keys");
  auto key = support::make_key(keys, "id_bench");
  auto server = support::Sshd::start({.authorized_keys = {key.public_line}});
  if (!server) {
    std::fprintf(stderr, "no sshd: %s\n", support::Sshd::skip_reason().c_str());
    return 1;
  }
  auto* pw = ::getpwnam(support::Sshd::user().c_str());
  fs::path remote = fs::path(pw->pw_dir) / "sftp-bench";
  fs::remove_all(remote);
  fs::create_directories(remote / "up");
  support::TempDir local("sftp-bench");
  std::printf("writing a %llu MiB file and %d small files...\n", static_cast<unsigned long long>(mib), files);
  write_random(remote / "big", size);
  write_random(local.path() / "big", size);
  auto small = remote / "small";
  for (int i = 0; i < files; ++i) {
    auto folder = small / ("d" + std::to_string(i % 50));
    fs::create_directories(folder);
    write_random(folder / ("f" + std::to_string(i)), 4096);
  }
  own(remote);
  // The files just written are on disk before any transfer starts, so their write-back lands on none of them.
  ::sync();
  auto reset_remote_up = [&] {
    fs::remove_all(remote / "up");
    fs::create_directories(remote / "up");
    own(remote / "up");
  };
  auto scratch = local.path();
  auto down_dir = scratch / "down";
  auto reset_down = [&] {
    fs::remove_all(down_dir);
    fs::create_directories(down_dir);
  };

  try {
    if (wanted("large") || wanted("small")) {
      std::printf("\nloopback, median of %d rounds\n", rounds);
      Ours ours(server->port());
      if (wanted("large")) {
        compare("one large file down", rounds,
                [&] {
                  reset_down();
                  return ours.run(true, (remote / "big").string(), down_dir.string(), size, false);
                },
                [&] {
                  reset_down();
                  return openssh(server->port(), key.private_path,
                                 "get " + (remote / "big").string() + " " + down_dir.string(), size, scratch);
                });
        compare("one large file up", rounds,
                [&] {
                  reset_remote_up();
                  return ours.run(false, (remote / "up").string(), (scratch / "big").string(), size, false);
                },
                [&] {
                  reset_remote_up();
                  return openssh(server->port(), key.private_path,
                                 "put " + (scratch / "big").string() + " " + (remote / "up").string(), size, scratch);
                });
      }
      if (wanted("small")) {
        std::uint64_t small_bytes = static_cast<std::uint64_t>(files) * 4096;
        char label[64];
        std::snprintf(label, sizeof label, "%d files of 4 KiB down", files);
        compare(label, rounds,
                [&] {
                  reset_down();
                  return ours.run(true, small.string(), down_dir.string(), small_bytes, true);
                },
                [&] {
                  reset_down();
                  return openssh(server->port(), key.private_path, "get -r " + small.string() + " " + down_dir.string(),
                                 small_bytes, scratch);
                });
        // Both sides upload the tree that the last download left.
        std::snprintf(label, sizeof label, "%d files of 4 KiB up", files);
        compare(label, rounds,
                [&] {
                  reset_remote_up();
                  return ours.run(false, (remote / "up").string(), (down_dir / "small").string(), small_bytes, true);
                },
                [&] {
                  reset_remote_up();
                  return openssh(server->port(), key.private_path,
                                 "put -r " + (down_dir / "small").string() + " " + (remote / "up").string(), small_bytes,
                                 scratch);
                });
      }
    }

    if (wanted("delay")) {
      // One round: these transfers are slow, and the targets far from the figures.
      std::printf("\ndelay line, 10 ms each way\n");
      double tcp = raw_tcp(size, 10ms);
      std::printf("%-34s raw TCP %8.1f MB/s\n", "one TCP connection", tcp);
      DelayLine line(server->port(), 10ms);
      Ours ours(line.port());
      auto of_tcp = [&](double o) {
        char extra[64];
        std::snprintf(extra, sizeof extra, "   (%.0f%% of raw TCP)", 100 * o / tcp);
        return std::string(extra);
      };
      compare("one large file down", 1,
              [&] {
                reset_down();
                return ours.run(true, (remote / "big").string(), down_dir.string(), size, false);
              },
              [&] {
                reset_down();
                return openssh(line.port(), key.private_path,
                               "get " + (remote / "big").string() + " " + down_dir.string(), size, scratch);
              },
              of_tcp);
      compare("one large file up", 1,
              [&] {
                reset_remote_up();
                return ours.run(false, (remote / "up").string(), (scratch / "big").string(), size, false);
              },
              [&] {
                reset_remote_up();
                return openssh(line.port(), key.private_path,
                               "put " + (scratch / "big").string() + " " + (remote / "up").string(), size, scratch);
              },
              of_tcp);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n%s\n", e.what(), server->log().c_str());
    fs::remove_all(remote);
    return 1;
  }
  fs::remove_all(remote);
  return 0;
}
