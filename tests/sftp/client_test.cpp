// Our SFTP client against the real sshd, and against a scripted server for what sshd never does.
#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <future>

#include "src/sftp/pipeline.hpp"
#include "src/sftp/remote.hpp"
#include "tests/sftp/fake_server.hpp"
#include "tests/sftp/sftp_env.hpp"

namespace {

using namespace sftptest;
using namespace std::chrono_literals;

class Client : public SshdSuite<> {
 protected:
  // `sent`: set to the session's count of the SSH messages we send, for as long as the session lives.
  std::shared_ptr<sftp::SftpHandle> open(const ssh_counter_struct** sent = nullptr) {
    PasswordPrompter prompter;
    auto session = ssh::connect(host(server->port()), prompter);
    EXPECT_TRUE(session) << (session ? "" : session.error().key) << server->log();
    if (!session) return nullptr;
    if (sent) *sent = &session->handle->packet_count();
    auto transport = sftp::open_channel(std::move(*session));
    EXPECT_TRUE(transport);
    if (!transport) return nullptr;
    auto opened = sftp::open_client(std::move(*transport));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().arg.value_or(""));
    if (!opened) return nullptr;
    home = opened->second;
    return opened->first;
  }

  std::string home;
};

TEST_F(Client, VersionExchangeRecordsExtensionsAndKeepsToLimits) {
  int fds = open_fds();
  {
    auto h = open();
    ASSERT_TRUE(h);
    auto& c = *h->client;
    EXPECT_EQ(home, user_home().string());
    EXPECT_TRUE(c.has_extension("posix-rename@openssh.com"));
    EXPECT_TRUE(c.has_extension("limits@openssh.com"));
    EXPECT_GT(c.limits().max_read, 0u);
    EXPECT_LE(c.read_size(), c.limits().max_read);
    EXPECT_LE(c.write_size(), c.limits().max_write);
    EXPECT_LE(c.write_size(), 261120u);
  }
  EXPECT_EQ(settle(open_fds, fds), fds) << fd_list();
  EXPECT_EQ(settle([&] { return server_sessions(*server); }, 0), 0);
}

TEST_F(Client, PipelinedWriteAndReadAreByteExact) {
  RemoteDir dir("client-pipe");
  auto h = open();
  ASSERT_TRUE(h);
  auto& c = *h->client;
  // Sizes around the request size and the window, and an empty file.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(c.write_size()), std::size_t(c.write_size() + 1),
                           std::size_t(9 * 1024 * 1024 + 17)}) {
    auto bytes = random_bytes(size, static_cast<unsigned>(size));
    auto path = (dir.path() / ("f" + std::to_string(size))).string();
    auto handle = c.open(path, sftp::fxf_write | sftp::fxf_creat | sftp::fxf_trunc);
    ASSERT_TRUE(handle) << sftp::error_text(handle.error());
    {
      sftp::FileWriter writer(c, *handle);
      // Uneven pieces, as a local read gives them.
      for (std::size_t at = 0; at < bytes.size(); at += 100000)
        ASSERT_TRUE(writer.write(std::string_view(bytes).substr(at, 100000)));
      ASSERT_TRUE(writer.finish());
    }
    ASSERT_TRUE(c.close_handle(*handle));
    EXPECT_EQ(sha256(read_file(path)), sha256(bytes)) << size;

    auto rh = c.open(path, sftp::fxf_read);
    ASSERT_TRUE(rh);
    std::string back;
    {
      // A wrong size hint must not change what is read.
      sftp::FileReader reader(c, *rh, size / 2);
      for (;;) {
        auto piece = reader.next();
        ASSERT_TRUE(piece) << sftp::error_text(piece.error());
        if (piece->empty()) break;
        back += piece->bytes();
      }
    }
    ASSERT_TRUE(c.close_handle(*rh));
    EXPECT_EQ(sha256(back), sha256(bytes)) << size;
  }
}

// A download widens the receive window rarely: one message per data packet would cost the server a read and a
// decryption for every 32 KiB it sends.
TEST_F(Client, ADownloadSendsLittleBesideItsReads) {
  RemoteDir dir("client-window");
  constexpr std::size_t size = 32 << 20;
  auto bytes = random_bytes(size, 7);
  write_file(dir.path() / "big", bytes);
  give_to_user(dir.path() / "big");
  const ssh_counter_struct* sent = nullptr;
  {
    auto h = open(&sent);
    ASSERT_TRUE(h);
    auto& c = *h->client;
    auto handle = c.open((dir.path() / "big").string(), sftp::fxf_read);
    ASSERT_TRUE(handle);
    std::uint64_t before = sent->out_packets;
    std::string back;
    {
      sftp::FileReader reader(c, *handle, size);
      for (;;) {
        auto piece = reader.next();
        ASSERT_TRUE(piece) << sftp::error_text(piece.error());
        if (piece->empty()) break;
        back += piece->bytes();
      }
    }
    std::uint64_t reads = size / c.read_size() + 2;
    EXPECT_LT(sent->out_packets - before, reads + 64) << reads << " reads";
    ASSERT_TRUE(c.close_handle(*handle));
    EXPECT_EQ(sha256(back), sha256(bytes));
  }
}

TEST_F(Client, StatusRepliesBecomeTheirErrors) {
  auto h = open();
  ASSERT_TRUE(h);
  auto missing = h->client->stat(home + "/no such file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_status(sftp::fx_no_such_file));
  EXPECT_EQ(sftp::error_text(missing.error()), "No such file: No such file");
  auto denied = h->client->opendir("/root");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is_status(sftp::fx_permission_denied));
}

TEST(ClientErrors, TextsAndReasons) {
  struct Case {
    sftp::Error error;
    const char* text;
    const char* reason;
  };
  using K = sftp::Error::Kind;
  const Case cases[] = {
      {sftp::Error::status(2, "gone"), "No such file: gone", "non esiste"},
      {sftp::Error::status(3, ""), "Permission denied: ", "permesso negato"},
      {sftp::Error::status(4, "x"), "Failure: x", "operazione fallita"},
      {sftp::Error::status(8, "x"), "Operation unsupported: x", "operazione non supportata"},
      {sftp::Error::status(7, "x"), "Connection lost: x", "errore SFTP 7"},
      {sftp::Error::status(1, ""), "Eof: ", "errore SFTP 1"},
      {sftp::Error::status(42, ""), "Status 42: ", "errore SFTP 42"},
      {sftp::Error::io("broken pipe"), "I/O: broken pipe", "I/O: broken pipe"},
      {sftp::Error{K::timeout}, "Timeout", "Timeout"},
      {sftp::Error{K::limit, 0, "Handle limit reached"}, "Limit exceeded: Handle limit reached",
       "Limit exceeded: Handle limit reached"},
      {sftp::Error{K::unexpected_packet}, "Unexpected packet", "Unexpected packet"},
      {sftp::Error{K::unexpected, 0, "Bad packet length 0"}, "Bad packet length 0", "Bad packet length 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sftp::error_text(c.error), c.text);
    auto e = sftp::status_error("Impossibile aprire %@", "", c.error);
    EXPECT_STREQ(e.key, "Impossibile aprire %@");
    EXPECT_EQ(e.arg, "");
    EXPECT_EQ(e.arg2, c.reason) << c.text;
  }
}

TEST(ClientPaths, ChildPathAndParent) {
  EXPECT_EQ(sftp::child_path("/", "a"), "/a");
  EXPECT_EQ(sftp::child_path("/home/anna", "a"), "/home/anna/a");
  EXPECT_EQ(sftp::child_path("/home/anna/", "a"), "/home/anna/a");
  EXPECT_EQ(sftp::child_path("", "a"), "/a");
}

TEST(ClientFake, ARequestWithoutAnswerTimesOut) {
  FakeServer fake;
  fake.silent = true;
  auto client = sftp::Client::start(fake.start(), {200ms});
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto reply = (*client)->stat("/x");
  ASSERT_FALSE(reply);
  EXPECT_EQ(sftp::error_text(reply.error()), "Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Passes the stream through, noting the size asked by the last read that brought bytes: over SSH that count is
// the receive window. It is noted before the bytes are handed on, so a reply's caller sees the read that brought it.
class ReadSizes final : public sftp::Transport {
 public:
  explicit ReadSizes(std::unique_ptr<sftp::Transport> inner) : m_inner(std::move(inner)) {}
  int read_fd() const override { return m_inner->read_fd(); }
  int write_fd() const override { return m_inner->write_fd(); }
  long write_some(int lane, const char* data, std::size_t size) override { return m_inner->write_some(lane, data, size); }
  long read_some(int lane, char* buffer, std::size_t size) override {
    long n = m_inner->read_some(lane, buffer, size);
    if (n > 0) last_asked = size;
    return n;
  }
  bool wants_write() override { return m_inner->wants_write(); }
  void close() override { m_inner->close(); }
  std::string failure() const override { return m_inner->failure(); }
  std::atomic<std::size_t> last_asked{0};

 private:
  std::unique_ptr<sftp::Transport> m_inner;
};

// Hands the stream over at most `cut` bytes per read, so that packets arrive cut at every kind of place.
class CutReads final : public sftp::Transport {
 public:
  CutReads(std::unique_ptr<sftp::Transport> inner, std::size_t cut) : m_inner(std::move(inner)), m_cut(cut) {}
  int read_fd() const override { return m_inner->read_fd(); }
  int write_fd() const override { return m_inner->write_fd(); }
  long write_some(int lane, const char* data, std::size_t size) override { return m_inner->write_some(lane, data, size); }
  long read_some(int lane, char* buffer, std::size_t size) override {
    return m_inner->read_some(lane, buffer, std::min(size, m_cut));
  }
  bool wants_write() override { return m_inner->wants_write(); }
  void close() override { m_inner->close(); }
  std::string failure() const override { return m_inner->failure(); }

 private:
  std::unique_ptr<sftp::Transport> m_inner;
  std::size_t m_cut;
};

// Large replies are gathered in buffers of their own, small ones whole: wherever the stream cuts them, every reply
// reaches its request byte-exact.
TEST(ClientFake, RepliesCutAnywhereArriveWhole) {
  // 32 KiB data replies (large), a short last one and the other replies (small).
  std::string content = random_bytes(6 * 32768 + 100, 11);
  for (std::size_t cut : {std::size_t(1), std::size_t(4), std::size_t(5), std::size_t(9), std::size_t(10),
                          std::size_t(4099), std::size_t(32768 + 13), std::size_t(1) << 20}) {
    FakeServer fake;
    fake.files["/f"] = content;
    auto client = sftp::Client::start(std::make_unique<CutReads>(fake.start(), cut));
    ASSERT_TRUE(client) << cut;
    auto& c = **client;
    EXPECT_EQ(c.read_size(), 32768u);
    auto handle = c.open("/f", sftp::fxf_read);
    ASSERT_TRUE(handle) << cut;
    std::string back;
    {
      sftp::FileReader reader(c, *handle, content.size());
      for (;;) {
        auto piece = reader.next();
        ASSERT_TRUE(piece) << cut << ": " << sftp::error_text(piece.error());
        if (piece->empty()) break;
        back += piece->bytes();
      }
    }
    EXPECT_TRUE(back == content) << cut << ": " << back.size() << " bytes";
    auto home = c.realpath(".");
    ASSERT_TRUE(home) << cut;
    EXPECT_EQ(*home, "/fake") << cut;
  }
}

// The bodies of data replies go back to the client's pool once their bytes are used and come out again for later
// replies, gathered or whole: every file still reads byte-exact (a reused buffer brings none of its old bytes), the
// pool holds no more than the few a small window needs at once, and nothing stays kept once no file is read.
TEST(ClientFake, ReplyBuffersAreReusedWhileReadingAndFreedAfter) {
  std::string first = random_bytes(40 * 32768 + 7, 21), second = random_bytes(40 * 32768 - 5, 22);
  for (std::size_t cut : {std::size_t(0), std::size_t(5), std::size_t(32768 + 13)}) {
    FakeServer fake;
    fake.files["/a"] = first;
    fake.files["/b"] = second;
    std::unique_ptr<sftp::Transport> transport = fake.start();
    if (cut) transport = std::make_unique<CutReads>(std::move(transport), cut);
    auto client = sftp::Client::start(std::move(transport));
    ASSERT_TRUE(client) << cut;
    auto& c = **client;
    {
      // Files read one after another while another one is open, the later ones from buffers given back before.
      auto a = c.open("/a", sftp::fxf_read);
      ASSERT_TRUE(a) << cut;
      sftp::FileReader outer(c, *a, first.size(), 4);
      for (const auto& [path, content] : {std::pair{"/b", &second}, std::pair{"/a", &first}}) {
        auto handle = c.open(path, sftp::fxf_read);
        ASSERT_TRUE(handle) << cut;
        std::string back;
        {
          sftp::FileReader reader(c, *handle, content->size(), 4);
          for (;;) {
            auto piece = reader.next();
            ASSERT_TRUE(piece) << cut << ": " << sftp::error_text(piece.error());
            if (piece->empty()) break;
            back += piece->bytes();
          }
        }
        EXPECT_TRUE(back == *content) << cut << " " << path << ": " << back.size() << " bytes";
        // Four requests ahead and the piece in hand: 41 replies went through at most five buffers.
        auto kept = c.bodies()->kept();
        EXPECT_GE(kept, 1u) << cut << " " << path;
        EXPECT_LE(kept, 5u) << cut << " " << path;
      }
    }
    EXPECT_EQ(c.bodies()->kept(), 0u) << cut;
  }
}

// A wide window only makes a nearby server hold more in its buffers; a distant one needs it to keep the link full.
TEST(ClientFake, TheReceiveWindowWidensForADistantServer) {
  for (auto [delay, window] : {std::pair{0ms, std::size_t(4) << 20}, std::pair{10ms, std::size_t(8) << 20}}) {
    FakeServer fake;
    fake.delay = delay;
    auto transport = std::make_unique<ReadSizes>(fake.start());
    auto* sizes = transport.get();
    auto client = sftp::Client::start(std::move(transport));
    ASSERT_TRUE(client);
    // The shortest of several round trips counts: a busy machine may hold up some of them, the first ones too. The
    // read that brings the last reply was asked after the others had come back.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*client)->realpath("."));
    ASSERT_TRUE((*client)->realpath("."));
    EXPECT_EQ(sizes->last_asked.load(), window) << delay.count() << " ms";
  }
}

TEST(ClientFake, CloseFromAnotherThreadFailsPendingRequests) {
  FakeServer fake;
  fake.silent = true;
  auto client = sftp::Client::start(fake.start());
  ASSERT_TRUE(client);
  std::vector<std::future<sftp::Result<sftp::Reply>>> pending;
  for (int i = 0; i < 10; ++i) pending.push_back((*client)->request(sftp::fxp_stat, sftp::Writer().str("/x")));
  std::thread([&] { (*client)->close(); }).join();
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto reply = f.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, sftp::Error::Kind::io);
  }
  // Later requests fail at once.
  EXPECT_FALSE((*client)->realpath("."));
}

TEST(ClientFake, ABrokenServerFailsTheStart) {
  int to_server[2], to_client[2];
  ASSERT_EQ(::pipe(to_server), 0);
  ASSERT_EQ(::pipe(to_client), 0);
  // A packet length far beyond any reply.
  std::string garbage("\xff\xff\xff\xff\x02", 5);
  ASSERT_EQ(::write(to_client[1], garbage.data(), garbage.size()), 5);
  auto client = sftp::Client::start(std::make_unique<sftp::PipeTransport>(to_client[0], to_server[1]), {2s});
  ::close(to_server[0]);
  ::close(to_client[1]);
  ASSERT_FALSE(client);
  EXPECT_EQ(sftp::error_text(client.error()), "Bad packet length 4294967295");
}

}  // namespace
