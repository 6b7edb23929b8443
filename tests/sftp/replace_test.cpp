// Replacing files both ways keeps what writing into them kept, and never loses the earlier copy: against the real
// sshd, and the scripted server for what sshd does not do (no atomic rename, refusals, a file shorter than it
// says, a tree too deep to exist on a disk).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>

#include "src/lib/invoke.hpp"
#include "src/sftp/commands.hpp"
#include "src/sftp/remote.hpp"
#include "src/sftp/transfer.hpp"
#include "tests/sftp/fake_server.hpp"
#include "tests/sftp/sftp_env.hpp"
#include "tests/support/relay.hpp"

namespace {

using namespace sftptest;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  nlohmann::json payload;
};

class EventLog final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override { record(event, payload); }
  void emit_latest(std::string_view event, lib::JsonText payload, std::string_view, std::uint64_t) override {
    record(event, payload);
  }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }

  std::optional<Event> wait(const std::function<bool(const Event&)>& match, std::size_t from = 0) {
    std::unique_lock lock(m_mutex);
    std::optional<Event> found;
    m_cv.wait_for(lock, 30s, [&] {
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (match(m_events[i])) return found.emplace(m_events[i]), true;
      return false;
    });
    return found;
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }

 private:
  void record(std::string_view event, const lib::JsonText& payload) {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back({std::string(event), nlohmann::json::parse(payload.text)});
    }
    m_cv.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

nlohmann::json items(std::initializer_list<std::pair<std::string, bool>> list) {
  auto out = nlohmann::json::array();
  for (const auto& [path, dir] : list) out.push_back(nlohmann::json::array({path, dir}));
  return out;
}

struct Reply {
  bool ok;
  nlohmann::json value;
  std::string text;
};

class SftpReplace : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_dir();
    server = support::Sshd::start().release();
    if (server) warm_up(server->port());
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
    fds = open_fds();
    context = std::make_unique<lib::Context>(app);
    registry = std::make_shared<sftp::SftpRegistry>(std::make_shared<lib::AppEventSink>(app), login);
    context->states().put(registry);
    sftp::register_commands(context->table());
  }
  void TearDown() override {
    context.reset();
    registry.reset();
    if (!server) return;
    EXPECT_EQ(settle(open_fds, fds), fds) << fd_list();
    EXPECT_EQ(settle([&] { return server_sessions(*server); }, 0), 0);
  }

  Reply call(std::string name, nlohmann::json args) {
    std::promise<lib::Reply> promise;
    auto future = promise.get_future();
    lib::dispatch(*context, {std::move(name), std::move(args), "main",
                             [&promise](lib::Reply r) { promise.set_value(std::move(r)); }});
    auto r = future.get();
    std::string text = r ? r->text : r.error().text;
    return {r.has_value(), nlohmann::json::parse(text, nullptr, false), text};
  }
  void connect(const std::string& id = "TAB", std::uint16_t port = 0) {
    auto c = host(port ? port : server->port());
    nlohmann::json connection = {{"id", host_id}, {"name", c.name},         {"host", c.host},
                                 {"port", c.port}, {"username", c.username}, {"auth", "password"}};
    auto from = app->count();
    ASSERT_EQ(call("sftp_connect", {{"id", id}, {"connection", connection}}).text, "null");
    auto e = app->wait(
        [&](const Event& e) {
          return e.name == "sftp-state" && e.payload["id"] == id && e.payload["state"]["kind"] != "connecting";
        },
        from);
    ASSERT_TRUE(e) << server->log();
    ASSERT_EQ(e->payload["state"]["kind"], "connected") << e->payload.dump();
  }
  void install_fake(FakeServer& fake, const std::string& id = "FAKE") {
    auto opened = sftp::open_client(fake.start());
    ASSERT_TRUE(opened);
    sftp::install_session(registry->handle(), id, opened->first, "fake", opened->second);
  }
  Reply upload(const std::string& id, const fs::path& local, const std::string& into) {
    return call("sftp_upload", {{"id", id}, {"paths", {local.string()}}, {"into", into}});
  }
  Reply download(const std::string& id, const std::string& remote, bool folder, const fs::path& into) {
    return call("sftp_download", {{"id", id}, {"items", items({{remote, folder}})}, {"into", into.string()}});
  }
  static void expect_error(const Reply& r, const char* key, const std::optional<std::string>& arg,
                           const std::optional<std::string>& arg2) {
    ASSERT_FALSE(r.ok) << r.text;
    EXPECT_EQ(r.value["key"], key) << r.text;
    if (arg) {
      EXPECT_EQ(r.value["arg"], *arg) << r.text;
    }
    if (arg2) {
      EXPECT_EQ(r.value["arg2"], *arg2) << r.text;
    }
  }
  // Every update of tab `id` from `from` on that names a file.
  std::vector<nlohmann::json> updates(const std::string& id, std::size_t from) {
    std::vector<nlohmann::json> out;
    auto all = app->events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].name == "sftp-progress" && all[i].payload["id"] == id && !all[i].payload["progress"].is_null())
        out.push_back(all[i].payload["progress"]);
    return out;
  }

  static inline support::Sshd* server = nullptr;
  int fds = 0;
  std::shared_ptr<EventLog> app = std::make_shared<EventLog>();
  std::shared_ptr<sftp::SftpRegistry> registry;
  std::unique_ptr<lib::Context> context;
};

TEST_F(SftpReplace, NamesLinuxAllowsComeDown) {
  RemoteDir remote("names");
  auto from = remote.path() / "backup";
  fs::create_directories(from / "12:30");
  const std::string names[] = {"backup 12:30.log", "a\\b", "c:", "..\\x", "12:30/x:y"};
  for (const auto& name : names) write_file(from / name, name);
  give_to_user(remote.path());
  support::TempDir local("sftp-names");
  connect();
  auto r = download("TAB", from.string(), true, local.path());
  ASSERT_TRUE(r.ok) << r.text;
  for (const auto& name : names) EXPECT_EQ(read_file(local.path() / "backup" / name), name) << name;
  // One file by itself, and a folder by itself, whose names come from their paths.
  ASSERT_TRUE(download("TAB", (from / "backup 12:30.log").string(), false, local.path()).ok);
  EXPECT_EQ(read_file(local.path() / "backup 12:30.log"), "backup 12:30.log");
  ASSERT_TRUE(download("TAB", (from / "12:30").string(), true, local.path()).ok);
  EXPECT_EQ(read_file(local.path() / "12:30" / "x:y"), "12:30/x:y");
}

TEST_F(SftpReplace, ARefusedNameIsNamedInTheError) {
  FakeServer fake;
  fake.folders["/fake/d"] = {{"a", 0100644, 1}, {"x/y", 0100644, 1}};
  fake.files["/fake/d/a"] = "A";
  fake.stat_modes["/fake/d/a"] = 0100644;
  install_fake(fake);
  support::TempDir local("sftp-refused");
  auto r = download("FAKE", "/fake/d", true, local.path());
  expect_error(r, "Impossibile creare %@", (local.path() / "d" / "x/y").string(), std::nullopt);
  EXPECT_EQ(read_file(local.path() / "d" / "a"), "A");
}

}  // namespace
