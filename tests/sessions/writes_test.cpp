// Input goes out as the shell takes it, while the same loop keeps delivering output and honouring a Close.
#include "tests/sessions/session_fixture.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>

#include "tests/support/descriptors.hpp"

namespace {

using namespace testing_sessions;
using namespace std::chrono_literals;

constexpr std::size_t paste_size = 4 * 1024 * 1024;

// Printable bytes that a raw terminal passes through unchanged, in an order that shows a reordering.
std::string paste_text() {
  std::string text(paste_size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return text;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

TEST_F(SessionTest, ClosingDuringAPasteTheShellDoesNotReadEndsTheTab) {
  connect("T", host(server->port()));
  ASSERT_GE(wait_state("T", "connected"), 0) << server->log();
  ASSERT_TRUE(run("T", "stty raw -echo; echo RE''ADY; sleep 600", "READY")) << sink->output("T");
  sessions::send_input(*registry, "T", paste_text());
  // The paste fills the channel's window and stays half sent; the tab must still answer.
  std::this_thread::sleep_for(300ms);
  auto from = sink->count();
  auto asked = std::chrono::steady_clock::now();
  sessions::request_close(r(), "T");
  // Generous: only a loop stuck in a write misses it.
  ASSERT_GE(wait_state("T", "idle", from, 15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
}

TEST_F(SessionTest, PastedBytesArriveInOrderOnceTheShellReads) {
  connect("T", host(server->port()));
  ASSERT_GE(wait_state("T", "connected"), 0) << server->log();
  // The shell reads nothing for two seconds, then exactly the paste.
  auto text = paste_text();
  ASSERT_TRUE(run("T", "stty raw -echo; echo RE''ADY; sleep 2; head -c " + std::to_string(text.size()) +
                           " | sha256sum; stty sane",
                  "READY"))
      << sink->output("T");
  auto from = sink->output("T").size();
  sessions::send_input(*registry, "T", text);
  EXPECT_TRUE(sink->wait_output("T", sha256_hex(text) + "  -", from, 60s)) << sink->output("T").substr(from);
}

// Counts the output of one tab without keeping it.
class CountingSink final : public lib::EventSink {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    if (event == "terminal-data") m_bytes += payload["data"].get_ref<const std::string&>().size() / 4 * 3;
    if (event == "terminal-state") {
      std::lock_guard lock(m_mutex);
      m_states.push_back(payload["state"]["kind"]);
    }
  }
  std::size_t bytes() const { return m_bytes.load(); }
  bool saw(const std::string& kind) {
    std::lock_guard lock(m_mutex);
    return std::find(m_states.begin(), m_states.end(), kind) != m_states.end();
  }

 private:
  std::atomic<std::size_t> m_bytes{0};
  std::mutex m_mutex;
  std::vector<std::string> m_states;
};

TEST_F(SessionTest, OutputKeepsFlowingWithinBoundedMemoryWhileAPasteWaits) {
  auto counting = std::make_shared<CountingSink>();
  auto tabs = std::make_unique<sessions::TerminalRegistry>(counting);
  sessions::start_session(tabs->handle(), "Y", host(server->port()), {.connect = password_login()});
  ASSERT_TRUE(support::eventually([&] { return counting->saw("connected"); }));
  // `yes` never reads: the paste waits for the window while the output streams.
  sessions::send_input(*tabs, "Y", "stty raw -echo; yes\r");
  ASSERT_TRUE(support::eventually([&] { return counting->bytes() > 4u << 20; }));
  sessions::send_input(*tabs, "Y", paste_text());
  std::this_thread::sleep_for(500ms);
  auto rss_before = resident_bytes();
  auto bytes_before = counting->bytes();
  std::size_t rss_peak = rss_before;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    rss_peak = std::max(rss_peak, resident_bytes());
  }
  // The output kept arriving...
  EXPECT_GT(counting->bytes() - bytes_before, 8u << 20);
#if !defined(__SANITIZE_ADDRESS__)
  // ...and nothing piled up (the sanitizer's quarantine keeps freed memory, so only the plain build checks).
  EXPECT_LT(rss_peak - rss_before, std::size_t{64} << 20) << rss_before << " -> " << rss_peak;
#endif
  sessions::request_close(tabs->handle(), "Y");
  EXPECT_TRUE(support::eventually([&] { return counting->saw("idle"); }, 15s));
  tabs.reset();
}

TEST_F(SessionTest, CtrlCReachesTheShellWhileOutputStreams) {
  auto counting = std::make_shared<CountingSink>();
  auto tabs = std::make_unique<sessions::TerminalRegistry>(counting);
  sessions::start_session(tabs->handle(), "Y", host(server->port()), {.connect = password_login()});
  ASSERT_TRUE(support::eventually([&] { return counting->saw("connected"); }));
  // While the output streams, libssh is busy taking packets in: the interrupt must still go out.
  sessions::send_input(*tabs, "Y", "yes\r");
  ASSERT_TRUE(support::eventually([&] { return counting->bytes() > 8u << 20; }));
  sessions::send_input(*tabs, "Y", "\x03");
  // The output stops once the interrupt is through: no growth over half a second.
  EXPECT_TRUE(support::eventually(
      [&] {
        auto before = counting->bytes();
        std::this_thread::sleep_for(500ms);
        return counting->bytes() == before;
      },
      20s));
  sessions::request_close(tabs->handle(), "Y");
  EXPECT_TRUE(support::eventually([&] { return counting->saw("idle"); }, 15s));
  tabs.reset();
}

}  // namespace
