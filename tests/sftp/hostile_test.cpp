// What a broken or hostile server does to the SFTP tabs: names that are not UTF-8, trees deeper than any stack,
// listings that never end, servers that go silent mid-operation or during the start. The program stays alive,
// bounded and cancellable. The scripted server stands in where no real sshd misbehaves that way.
#include <malloc.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "src/sftp/name_text.hpp"
#include "tests/sftp/command_fixture.hpp"
#include "tests/sftp/noisy_server.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/relay.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of what is allocated (its header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace sftptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No sshd: the scripted server, or connects of the test's own.
class Hostile : public CommandTest {
 protected:
  void SetUp() override {
    data_dir();
    fds = support::open_descriptors();
    make_context({});
  }
  void TearDown() override {
    CommandTest::TearDown();
    EXPECT_TRUE(support::eventually([&] { return support::open_descriptors() == fds; })) << fd_list();
  }

  int fds = 0;
};

// ---- names that are not UTF-8

TEST(NameText, BytesAndTheirTextForm) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80"},  // valid UTF-8 stays
      {"caf\xE9", "caf\xEF\x9F\xA9"},               // a Latin-1 byte: U+F7E9
      {"\x80\xFF", "\xEF\x9E\x80\xEF\x9F\xBF"},      // the first and the last byte that is escaped
      {"\xC3", "\xEF\x9F\x83"},                      // a sequence cut short
      {"\xC0\xAF", "\xEF\x9F\x80\xEF\x9E\xAF"},      // an overlong "/" is two bytes, never a separator
      {"\xED\xA0\x80", "\xEF\x9F\xAD\xEF\x9E\xA0\xEF\x9E\x80"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\x9F\xB4\xEF\x9E\x90\xEF\x9E\x80\xEF\x9E\x80"},  // beyond U+10FFFF
      // A real U+F7E9 in a name goes through the escape itself, so it cannot be taken for the byte E9.
      {"\xEF\x9F\xA9", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xA9"},
      {"\xEF\x9E\x80", "\xEF\x9F\xAF\xEF\x9E\x9E\xEF\x9E\x80"},  // U+F780
      {"\xEF\x9E\x7F", "\xEF\x9F\xAF\xEF\x9E\x9E\x7F"},          // not a character at all: two bytes, then ASCII
      {"\xEE\x80\x80", "\xEE\x80\x80"},  // private use outside the escape range stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sftp::name_text(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(sftp::name_bytes(c.text), c.bytes) << testing::PrintToString(c.bytes);
  }
  // Every byte pair and triple comes back exact, and the text form is always valid UTF-8 (JSON can carry it).
  std::string all;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      std::string bytes{char(a), char(b), char(0xBF)};
      auto text = sftp::name_text(bytes);
      ASSERT_EQ(sftp::name_bytes(text), bytes) << a << " " << b;
      all += text;
    }
  EXPECT_NO_THROW((void)nlohmann::json(all).dump());
  // Joining at "/" commutes with the form: the page builds child paths from the listing's path and names.
  EXPECT_EQ(sftp::name_text("/d\xE9/" + std::string("f\xFC")), sftp::name_text("/d\xE9") + "/" + sftp::name_text("f\xFC"));
}

TEST_F(Hostile, NamesThatAreNotUtf8ListRenameDownloadAndDeleteByTheirExactBytes) {
  const std::string latin = "caf\xE9.txt";      // a legacy server's Latin-1 name
  const std::string odd = "\xEF\x9F\xA9-real";  // a real U+F7E9 in a name
  const std::string folder = "/fake/d\xE9j\xE0";
  FakeServer fake;
  fake.folders[folder] = {{latin, 0100644, 5}, {odd, 0100644, 3}};
  fake.files[folder + "/" + latin] = "LATIN";
  fake.files[folder + "/" + odd] = "ODD";
  fake.stat_modes[folder] = 040755;
  install_fake(fake);

  auto listing = call("sftp_list", {{"id", "FAKE"}, {"path", sftp::name_text(folder)}});
  ASSERT_TRUE(listing.ok) << listing.text;
  EXPECT_EQ(listing.value["path"], sftp::name_text(folder));
  ASSERT_EQ(listing.value["entries"].size(), 2u);
  std::vector<std::string> shown;
  for (const auto& e : listing.value["entries"]) shown.push_back(e["name"]);
  EXPECT_EQ(shown, (std::vector<std::string>{sftp::name_text(latin), sftp::name_text(odd)}));
  EXPECT_NE(shown[0], latin);  // the page gets text, not the raw bytes

  // The page builds paths from what it was given; the server sees the exact bytes.
  std::string dir_text = listing.value["path"];
  auto renamed = call("sftp_rename", {{"id", "FAKE"}, {"from", dir_text + "/" + shown[0]},
                                      {"to", dir_text + "/" + sftp::name_text("n\xF6u")}});
  ASSERT_TRUE(renamed.ok) << renamed.text;

  support::TempDir local("sftp-names");
  auto into = sftp::name_text(local.path().string());
  auto down = call("sftp_download", {{"id", "FAKE"},
                                     {"items", items({{dir_text + "/" + shown[0], false}, {dir_text + "/" + shown[1], false}})},
                                     {"into", into}});
  ASSERT_TRUE(down.ok) << down.text;
  EXPECT_EQ(read_file(local.path() / latin), "LATIN");
  EXPECT_EQ(read_file(local.path() / odd), "ODD");
  // The local pane lists the downloaded files in the same form, and takes that form back.
  auto here = call("local_list", {{"path", into}});
  ASSERT_TRUE(here.ok) << here.text;
  std::vector<std::string> local_names;
  for (const auto& e : here.value["entries"]) local_names.push_back(e["name"]);
  EXPECT_EQ(local_names, shown);
  auto made = call("local_mkdir", {{"path", into + "/" + sftp::name_text("sub\xFF")}});
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_TRUE(fs::is_directory(local.path() / "sub\xFF"));

  auto deleted = call("sftp_delete", {{"id", "FAKE"}, {"items", items({{dir_text + "/" + shown[1], false}})}});
  ASSERT_TRUE(deleted.ok) << deleted.text;

  std::vector<std::string> edits;
  for (const auto& line : fake.requests())
    if (line.starts_with("RENAME") || line.starts_with("OPEN ") || line.starts_with("REMOVE")) edits.push_back(line);
  EXPECT_EQ(edits, (std::vector<std::string>{"RENAME " + folder + "/" + latin + " -> " + folder + "/n\xF6u",
                                             "OPEN " + folder + "/" + latin, "OPEN " + folder + "/" + odd,
                                             "REMOVE " + folder + "/" + odd}));

  // An error about such a name says it in the same form.
  auto missing = call("sftp_download", {{"id", "FAKE"}, {"items", items({{dir_text + "/" + sftp::name_text("gone\xE9"), false}})},
                                        {"into", into}});
  expect_error(missing, "Impossibile aprire %@", sftp::name_text(folder + "/gone\xE9"));
  auto no_folder = call("local_list", {{"path", into + "/" + sftp::name_text("none\xE9")}});
  expect_error(no_folder, "Impossibile aprire %@", into + "/" + sftp::name_text("none\xE9"));
}

// ---- a server's bytes, read by the client

std::string body(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}
std::string be32(std::uint32_t v) { return sftp::Writer().u32(v).bytes(); }
std::string str(std::string_view v) { return sftp::Writer().str(v).bytes(); }

TEST(ReplyReaders, ShortAndLyingRepliesAreErrorsNeverSuccesses) {
  using sftp::Reply;
  // A status must at least carry its code: an empty one once read as code 0, a success.
  auto empty_status = sftp::status_reply(Reply{sftp::fxp_status, ""});
  ASSERT_FALSE(empty_status);
  EXPECT_EQ(sftp::error_text(empty_status.error()), "Malformed status reply");
  // Some servers leave the message out.
  EXPECT_TRUE(sftp::status_reply(Reply{sftp::fxp_status, be32(0)}));
  EXPECT_TRUE(sftp::status_reply(Reply{sftp::fxp_status, be32(4)}).error().is_status(sftp::fx_failure));

  struct Case {
    const char* what;
    std::uint8_t type;
    std::string body;
    const char* error;  // the error text, or null when the batch reads
    std::size_t names = 0;
  };
  const Case batches[] = {
      {"an empty batch is no end", sftp::fxp_name, be32(0), nullptr, 0},
      {"a count beyond the names", sftp::fxp_name, body({be32(2), str("a"), str(""), be32(0)}), "Malformed name reply"},
      {"a count of 2^32-1", sftp::fxp_name, body({be32(0xFFFFFFFF), str("a"), str(""), be32(0)}), "Malformed name reply"},
      {"a name longer than the reply", sftp::fxp_name, body({be32(1), be32(1000), "ab"}), "Malformed name reply"},
      {"extension pairs beyond the reply", sftp::fxp_name,
       body({be32(1), str("a"), str(""), be32(sftp::attr_extended), be32(0xFFFFFFFF), str("k"), str("v")}),
       "Malformed name reply"},
      {"two names", sftp::fxp_name, body({be32(2), str("a"), str("-"), be32(0), str("b"), str(""), be32(0)}), nullptr, 2},
  };
  for (const auto& c : batches) {
    auto batch = sftp::name_batch_reply(Reply{c.type, c.body});
    if (c.error) {
      ASSERT_FALSE(batch) << c.what;
      EXPECT_EQ(sftp::error_text(batch.error()), c.error) << c.what;
    } else {
      ASSERT_TRUE(batch && *batch) << c.what;
      EXPECT_EQ((*batch)->size(), c.names) << c.what;
    }
  }
  EXPECT_FALSE(*sftp::name_batch_reply(Reply{sftp::fxp_status, body({be32(sftp::fx_eof), str(""), str("")})}));
  EXPECT_EQ(sftp::error_text(sftp::handle_reply(Reply{sftp::fxp_handle, be32(5) + "ab"}).error()), "Malformed handle");
  EXPECT_EQ(sftp::error_text(sftp::attrs_reply(Reply{sftp::fxp_attrs, be32(sftp::attr_size) + "abc"}).error()),
            "Malformed attributes");
  EXPECT_EQ(sftp::error_text(sftp::first_name_reply(Reply{sftp::fxp_name, be32(0)}).error()), "Empty name reply");
  EXPECT_EQ(sftp::error_text(sftp::version_reply(be32(2)).error()), "Unsupported protocol version 2");
  EXPECT_FALSE(sftp::limits_reply(Reply{sftp::fxp_extended_reply, be32(1)}));
}

TEST(ReplyReaders, TheFramerJudgesALengthOnceItsFourBytesAreIn) {
  struct Nothing final : sftp::Framer::Sink {
    int packets = 0;
    void packet(std::string_view) override { ++packets; }
    void large(std::uint8_t, std::uint32_t, std::string) override { ++packets; }
  } sink;
  for (std::uint32_t length : {0u, sftp::Framer::max_packet + 1, 0xFFFFFFFFu}) {
    sftp::Framer framer(std::make_shared<sftp::BodyPool>());
    auto bytes = be32(length);
    // The length arrives in two reads and nothing follows it: it is refused all the same.
    EXPECT_TRUE(framer.take(std::string_view(bytes).substr(0, 1), sink));
    EXPECT_FALSE(framer.take(std::string_view(bytes).substr(1), sink)) << length;
    EXPECT_EQ(framer.bad_length(), length);
  }
  // The longest packet we take comes through, in pieces.
  sftp::Framer framer(std::make_shared<sftp::BodyPool>());
  auto longest = be32(sftp::Framer::max_packet) + std::string(1, char(sftp::fxp_data)) + be32(7) +
                 std::string(sftp::Framer::max_packet - 5, 'x');
  for (std::size_t at = 0; at < longest.size(); at += 65536)
    ASSERT_TRUE(framer.take(std::string_view(longest).substr(at, 65536), sink));
  EXPECT_EQ(sink.packets, 1);
}

// ---- bounds

TEST_F(Hostile, ATreeDeeperThanAnyStackIsDeletedInOrder) {
  // Deeper than a thread's stack held when each level was a nested call (about 18,700 levels). Every request
  // carries its whole path, so the bytes sent grow with the square of the depth (20,000 levels: 0.8 GB), and
  // each level is five round trips.
  constexpr std::size_t depth = 20'000;
  FakeServer fake;
  fake.deep = depth;
  install_fake(fake);
  auto r = call("sftp_delete", {{"id", "FAKE"}, {"items", items({{fake.deep_root, true}})}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(fake.deep_opened(), depth + 1);
  EXPECT_EQ(fake.deep_removed(), depth + 1);
  EXPECT_EQ(fake.deepest_removed(), depth);
}

TEST_F(Hostile, AListingThatNeverEndsStopsAtItsBound) {
  FakeServer fake;
  fake.endless = "/fake/endless";
  fake.folders["/fake/endless"] = {};
  fake.folders["/fake"] = {{"endless", 040755}};
  install_fake(fake);
  for (const char* command : {"sftp_list", "sftp_delete"}) {
    auto args = std::string(command) == "sftp_list"
                    ? nlohmann::json{{"id", "FAKE"}, {"path", "/fake/endless"}}
                    : nlohmann::json{{"id", "FAKE"}, {"items", items({{"/fake/endless", true}})}};
    auto before = fake.endless_sent();
    auto r = call(command, args);
    expect_error(r, "La cartella %@ ha troppe voci.", "/fake/endless");
    // It stopped at the first batch past the bound.
    EXPECT_GT(fake.endless_sent() - before, sftp::max_listing_entries);
    EXPECT_LE(fake.endless_sent() - before, sftp::max_listing_entries + fake.endless_batch);
  }
  // The session is still good.
  EXPECT_TRUE(call("sftp_list", {{"id", "FAKE"}, {"path", "/fake"}}).ok);
}

TEST_F(Hostile, EmptyBatchesOfNamesAreReadPast) {
  FakeServer fake;
  fake.empty_batches = 3;
  fake.folders["/fake/some"] = {{"b", 0100644, 1}, {"a", 0100644, 1}};
  install_fake(fake);
  auto r = call("sftp_list", {{"id", "FAKE"}, {"path", "/fake/some"}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value["entries"].size(), 2u);
  EXPECT_EQ(r.value["entries"][0]["name"], "a");
}

// ---- a server gone silent, then a cancel

TEST_F(Hostile, ACancelAnswersAtOnceWhateverTheSilentServerWaitsOn) {
  support::TempDir local("sftp-silent");
  sftptest::write_file(local.path() / "up.bin", random_bytes(3 * 1024 * 1024, 1));
  struct Case {
    const char* command;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"sftp_list", {{"path", "/fake/tree"}}},
      {"sftp_upload", {{"paths", {(local.path() / "up.bin").string()}}, {"into", "/fake/tree"}}},
      {"sftp_download", {{"items", items({{"/fake/tree/file", false}})}, {"into", (local.path() / "in").string()}}},
      {"sftp_delete", {{"items", items({{"/fake/tree", true}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakeServer fake;
    fake.folders["/fake/tree"] = {{"file", 0100644, 4}};
    fake.files["/fake/tree/file"] = "DATA";
    install_fake(fake, "SILENT");
    fake.stalled = true;
    auto args = c.args;
    args["id"] = "SILENT";
    auto running = call_async(c.command, args);
    ASSERT_TRUE(support::eventually([&] { return fake.stalled_requests() > 0; }));
    auto asked = Clock::now();
    call("sftp_cancel", {{"id", "SILENT"}});
    // Within a second, not the 60 s that a request may wait for its answer.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, 1s);
    expect_error(running.get(), "Operazione annullata.");
    call("sftp_close", {{"id", "SILENT"}});
  }
  EXPECT_FALSE(fs::exists(local.path() / "in" / "file"));
}

TEST_F(Hostile, AnOpenGivenUpHasItsLateHandleClosed) {
  FakeServer fake;
  fake.files["/fake/slow"] = "SLOW";
  fake.folders["/fake"] = {{"slow", 0100644, 4}};
  fake.stat_modes["/fake/slow"] = 0100644;
  fake.open_delay = 3s;  // longer than a cancel waits for answers
  install_fake(fake);
  support::TempDir local("sftp-late");
  auto running = call_async("sftp_download", {{"id", "FAKE"}, {"items", items({{"/fake/slow", false}})},
                                              {"into", local.path().string()}});
  ASSERT_TRUE(support::eventually([&] {
    auto seen = fake.requests();
    return std::find(seen.begin(), seen.end(), "OPEN /fake/slow") != seen.end();
  }));
  call("sftp_cancel", {{"id", "FAKE"}});
  expect_error(running.get(), "Operazione annullata.");
  // The job gave up before the open was answered.
  EXPECT_EQ(fake.most_open(), 0);
  // The open's answer arrives after the job gave up: its handle is closed all the same.
  EXPECT_TRUE(support::eventually([&] { return fake.most_open() == 1 && fake.open_now() == 0; }))
      << fake.most_open() << " " << fake.open_now();
  // And the session goes on with the next operation.
  EXPECT_TRUE(call("sftp_list", {{"id", "FAKE"}, {"path", "/fake"}}).ok);
}

// ---- a start that hangs, then a disconnect

class HostileStart : public SshdSuite<Hostile> {};

// A subsystem of our own in the test account's home: `version` says the version and then nothing more;
// otherwise it says nothing at all. It marks when it runs, and ends when its channel closes.
std::string silent_subsystem(const RemoteDir& dir, bool version) {
  auto script = dir.path() / (version ? "after-version.sh" : "before-version.sh");
  std::string text = "#!/bin/sh\n";
  if (version) text += "printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'\n";
  text += "touch '" + (dir.path() / "started").string() + "'\nexec cat >/dev/null\n";
  sftptest::write_file(script, text);
  ::chmod(script.c_str(), 0755);
  give_to_user(dir.path());
  return script.string();
}

TEST_F(HostileStart, ADisconnectDuringTheSftpStartBringsIdleAtOnceAndANewConnectWorks) {
  RemoteDir dir("stuck-start");
  struct Case {
    const char* stage;
    std::unique_ptr<support::Sshd> own;  // a server whose subsystem hangs, or none: the relay hangs
  };
  Case cases[] = {
      {"channel", nullptr},
      {"version", support::Sshd::start({.extra_config = {"Subsystem sftp " + silent_subsystem(dir, false)}, .sftp = false})},
      {"home folder", support::Sshd::start({.extra_config = {"Subsystem sftp " + silent_subsystem(dir, true)}, .sftp = false})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stage);
    std::error_code ec;
    fs::remove(dir.path() / "started", ec);
    auto relay = support::Relay::start(server->port());
    ASSERT_TRUE(relay);
    std::atomic<int> attempts{0};
    std::uint16_t stuck_port = c.own ? c.own->port() : relay->port();
    context.reset();
    registry.reset();
    // The first attempt logs in where the start will hang; the next one goes to the working server.
    make_context([&](const archive::Connection& connection, ssh::Prompter& p, std::stop_token stop) {
      auto to = connection;
      if (attempts++ == 0) {
        to.port = stuck_port;
        auto session = login(to, p, stop);
        if (!c.own) relay->freeze();  // the channel's opening never gets its answer
        return session;
      }
      to.port = server->port();
      return login(to, p, stop);
    });
    auto from = app->count();
    call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(server->port())}});
    if (c.own)
      ASSERT_TRUE(support::eventually([&] { return fs::exists(dir.path() / "started"); }));
    else
      ASSERT_TRUE(support::eventually([&] { return attempts.load() == 1 && relay->accepted() == 1; }));
    auto asked = Clock::now();
    call("sftp_disconnect", {{"id", "TAB"}});
    auto idle = app->wait([](const Event& e) { return state_is(e, "TAB", "idle"); }, from, 10s);
    ASSERT_TRUE(idle);
    EXPECT_LT(idle->at - asked, 1s);
    EXPECT_EQ(call("sftp_snapshot", {{"id", "TAB"}}).text, R"({"state":{"kind":"idle"},"prompt":null})");

    auto again = app->count();
    call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(server->port())}});
    auto end = app->wait([](const Event& e) { return state_is(e, "TAB", "connected") || state_is(e, "TAB", "failed"); },
                         again);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->payload["state"]["kind"], "connected") << end->payload.dump();
    EXPECT_TRUE(call("sftp_list", {{"id", "TAB"}, {"path", "."}}).ok);
    call("sftp_close", {{"id", "TAB"}});
    // The registry's end waits for the stale task: it never said anything about the tab after the disconnect.
    context.reset();
    registry.reset();
    std::vector<std::string> states;
    for (const auto& e : app->since(from))
      if (e.name == "sftp-state") states.push_back(e.payload["state"]["kind"]);
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "idle", "connecting", "connected", "idle"}));
    relay.reset();
    EXPECT_EQ(settle([&] { return server_sessions(*server); }, 0), 0);
    if (c.own) {
      EXPECT_EQ(settle([&] { return server_sessions(*c.own); }, 0), 0);
    }
  }
}

// ---- a server that talks on its standard error

// Bytes our heap holds in use now; what the allocator keeps of freed ones does not count.
std::uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A login first (the suite's), so that the secret store's descriptors are open before ours are counted.
class HostileLoggedIn : public SshdSuite<Hostile> {};

TEST_F(HostileLoggedIn, AServerWritingEndlesslyToItsStandardErrorCostsNoMemoryAndTransfersGoOn) {
  NoisyServer noisy;
  ASSERT_NE(noisy.port(), 0);
  support::TempDir folder("sftp-noisy");
  const std::string content = random_bytes(4 * 1024 * 1024, 8);
  sftptest::write_file(folder.path() / "file", content);
  fs::create_directories(folder.path() / "in");
  context.reset();
  registry.reset();
  make_context(login);
  const auto before = heap_in_use();
  call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(noisy.port())}});
  auto e = app->wait([](const Event& e) { return state_is(e, "TAB", "connected") || state_is(e, "TAB", "failed"); });
  ASSERT_TRUE(e);
  ASSERT_EQ(e->payload["state"]["kind"], "connected") << e->payload.dump();
  // Far more than the program may keep: what it holds at any moment stays under a small bound, and the files
  // still come through whole.
  constexpr std::uint64_t streamed = 512ull << 20, bound = 48ull << 20;
  std::uint64_t most = 0;
  int rounds = 0;
  for (auto until = Clock::now() + 120s; noisy.stderr_sent() < streamed && Clock::now() < until; ++rounds) {
    auto r = call("sftp_download", {{"id", "TAB"}, {"items", items({{(folder.path() / "file").string(), false}})},
                                    {"into", (folder.path() / "in").string()}});
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(sftptest::read_file(folder.path() / "in" / "file"), content);
    most = std::max(most, heap_in_use() - std::min(before, heap_in_use()));
  }
  EXPECT_GE(noisy.stderr_sent(), streamed) << rounds << " downloads";
  EXPECT_LT(most, bound) << (most >> 20) << " MiB held after " << (noisy.stderr_sent() >> 20) << " MiB sent";
  call("sftp_close", {{"id", "TAB"}});
  EXPECT_TRUE(support::eventually([&] { return noisy.ended(); }));
}

// ---- a stale connect task

TEST_F(Hostile, AStaleConnectTasksQuestionNeverReachesTheNewerAttempt) {
  std::promise<void> release_first;
  auto first_gate = release_first.get_future().share();
  std::promise<ssh::PromptAnswer> stale_answer;
  auto stale = stale_answer.get_future();
  std::atomic<int> attempts{0};
  context.reset();
  registry.reset();
  make_context([&, first_gate](const archive::Connection&, ssh::Prompter& p,
                               std::stop_token stop) -> std::expected<ssh::ConnectedSession, lib::CommandError> {
    if (attempts++ == 0) {
      // Deaf to the stop on purpose: it asks only after a newer attempt has begun.
      first_gate.wait();
      stale_answer.set_value(p.ask({"old", "stale question", {{"Password:", false}}}, stop));
      return std::unexpected(lib::CommandError{"Autenticazione annullata."});
    }
    auto answer = p.ask({"new", "current question", {{"Password:", false}}}, stop);
    return std::unexpected(lib::CommandError{answer ? "Autenticazione fallita." : "Autenticazione annullata."});
  });
  call("sftp_connect", {{"id", "TAB"}, {"connection", {{"id", host_id}, {"name", "n"}, {"host", "h"}, {"port", 22},
                                                       {"username", "u"}, {"auth", "password"}}}});
  ASSERT_TRUE(support::eventually([&] { return attempts.load() == 1; }));
  call("sftp_disconnect", {{"id", "TAB"}});
  auto from = app->count();
  call("sftp_connect", {{"id", "TAB"}, {"connection", {{"id", host_id}, {"name", "n"}, {"host", "h"}, {"port", 22},
                                                       {"username", "u"}, {"auth", "password"}}}});
  auto current = app->wait([](const Event& e) { return e.name == "sftp-prompt" && !e.payload["prompt"].is_null(); }, from);
  ASSERT_TRUE(current);
  release_first.set_value();
  // The stale question is refused at once, without reaching the tab.
  ASSERT_EQ(stale.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stale.get());
  auto snap = call("sftp_snapshot", {{"id", "TAB"}}).value;
  EXPECT_EQ(snap["state"]["kind"], "connecting");
  EXPECT_EQ(snap["prompt"]["prompt"]["instruction"], "current question");
  for (const auto& e : app->since(from)) {
    if (e.name == "sftp-prompt" && !e.payload["prompt"].is_null()) {
      EXPECT_EQ(e.payload["prompt"]["prompt"]["instruction"], "current question");
    }
  }
  // The current question still gets its answer.
  call("sftp_answer", {{"promptId", current->payload["prompt"]["promptId"]}, {"answers", {"x"}}});
  auto failed = app->wait([](const Event& e) { return state_is(e, "TAB", "failed"); }, from);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["state"]["message"]["key"], "Autenticazione fallita.");
}

}  // namespace
