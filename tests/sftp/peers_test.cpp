// Transfers against an SFTP server that nobody here wrote and that is not OpenSSH's: rclone's `serve sftp`, which
// takes the writes of one handle in order only, and writes nothing of a file until its close in its default mode.
#include <gtest/gtest.h>

#include "tests/sftp/command_fixture.hpp"

namespace {

using namespace sftptest;
using namespace std::chrono_literals;

// rclone serving `root`, on a port of its own or as the sftp subsystem of a second sshd.
class Rclone {
 public:
  // `cache`: --vfs-cache-mode; `behind_sshd`: served by OpenSSH's sshd, whose identification line then names
  // OpenSSH while the SFTP server is rclone. Null when it cannot run here.
  static std::unique_ptr<Rclone> start(const RemoteDir& root, const std::string& cache, bool behind_sshd) {
    std::unique_ptr<Rclone> r(new Rclone);
    auto state = root.path().parent_path() / (root.path().filename().string() + "-rclone");
    fs::create_directories(state / "cache");
    give_to_user(state);
    r->m_state = state;
    std::vector<std::string> serve{"/usr/bin/rclone",    "serve",
                                   "sftp",               "--config",
                                   (state / "rclone.conf").string(), "--cache-dir",
                                   (state / "cache").string(), "--vfs-cache-mode",
                                   cache};
    if (behind_sshd) {
      std::string line = "Subsystem sftp";
      for (const auto& arg : serve) line += " " + arg;
      line += " --stdio " + root.str();
      r->m_sshd = support::Sshd::start({.extra_config = {line}, .sftp = false});
      if (!r->m_sshd) return nullptr;
      r->m_port = r->m_sshd->port();
      return r;
    }
    support::TempDir keys("rclone-keys");
    auto key = support::make_key(keys, "host");
    fs::copy_file(key.private_path, state / "host_key");
    support::write_file(state / "authorized_keys", "");
    r->m_port = support::free_port();
    serve.insert(serve.end(), {"--addr", "127.0.0.1:" + std::to_string(r->m_port), "--user", support::Sshd::user(),
                               "--pass", support::Sshd::password(), "--key", (state / "host_key").string(),
                               "--authorized-keys", (state / "authorized_keys").string(), root.str()});
    support::Child::Options options;
    options.log = state / "log";
    r->m_child = support::Child::start(serve, options);
    if (!r->m_child || !support::wait_for_port(r->m_port, *r->m_child)) return nullptr;
    return r;
  }
  ~Rclone() {
    m_child.reset();
    m_sshd.reset();
    std::error_code ec;
    fs::remove_all(m_state, ec);
  }
  std::uint16_t port() const { return m_port; }
  std::string log() const { return read_file(m_state / "log"); }

 private:
  Rclone() = default;
  fs::path m_state;
  std::unique_ptr<support::Child> m_child;
  std::unique_ptr<support::Sshd> m_sshd;
  std::uint16_t m_port = 0;
};

class SftpPeers : public SshdCommandTest {
 protected:
  Reply upload(const std::string& id, const std::vector<std::string>& paths, const std::string& into) {
    return call("sftp_upload", {{"id", id}, {"paths", paths}, {"into", into}});
  }
};

TEST_F(SftpPeers, RcloneTakesLargeFilesWholeAndKeepsNoTemporaryFile) {
  if (!support::have_program("/usr/bin/rclone")) GTEST_SKIP() << "rclone is not installed (scripts/setup)";
  support::TempDir local("sftp-rclone");
  // Small files go through the window of many files, large ones alone.
  const std::pair<const char*, std::size_t> files[] = {
      {"empty", 0}, {"small", 5000}, {"nine", 9 * 1024 * 1024 + 5}, {"sixty-four", 64 * 1024 * 1024 + 7}};
  std::vector<std::string> paths;
  for (const auto& [name, size] : files) {
    write_file(local.path() / name, random_bytes(size, static_cast<unsigned>(size)));
    paths.push_back((local.path() / name).string());
  }
  fs::create_directories(local.path() / "again");
  write_file(local.path() / "again" / "nine", random_bytes(9 * 1024 * 1024 + 5, 77));
  struct Case {
    const char* cache;
    bool behind_sshd;
  };
  for (const auto& c : {Case{"off", false}, Case{"writes", false}, Case{"writes", true}}) {
    SCOPED_TRACE(testing::Message() << "--vfs-cache-mode " << c.cache << (c.behind_sshd ? " behind sshd" : ""));
    RemoteDir served(std::string("rclone-") + c.cache + (c.behind_sshd ? "-sshd" : ""));
    auto rclone = Rclone::start(served, c.cache, c.behind_sshd);
    ASSERT_TRUE(rclone);
    connect("RCLONE", rclone->port());
    auto r = upload("RCLONE", paths, "/");
    ASSERT_TRUE(r.ok) << r.text << rclone->log();
    // A replaced file, too.
    r = upload("RCLONE", {(local.path() / "again" / "nine").string()}, "/");
    ASSERT_TRUE(r.ok) << r.text << rclone->log();
    {
      auto live = sftp::live_session(registry->handle(), "RCLONE");
      ASSERT_TRUE(live);
      EXPECT_FALSE(live->handle->client->writes_at_offsets());
      EXPECT_FALSE(live->handle->client->lane_ready());
    }
    auto back = local.path() / (std::string("back-") + c.cache + (c.behind_sshd ? "-sshd" : ""));
    fs::create_directories(back);
    auto wanted = nlohmann::json::array();
    for (const auto& [name, size] : files) wanted.push_back({std::string("/") + name, false});
    auto down = call("sftp_download", {{"id", "RCLONE"}, {"items", wanted}, {"into", back.string()}});
    ASSERT_TRUE(down.ok) << down.text;
    for (const auto& [name, size] : files) {
      auto sent = name == std::string("nine") ? local.path() / "again" / name : local.path() / name;
      EXPECT_EQ(sha256(read_file(back / name)), sha256(read_file(sent))) << name;
    }

    // A failed upload (cancelled midway) leaves no temporary file, neither as rclone shows the folder nor on disk.
    auto from = app->count();
    auto running = call_async("sftp_upload", {{"id", "RCLONE"}, {"paths", {paths.back()}}, {"into", "/"}});
    ASSERT_TRUE(app->wait([](const Event& e) {
      return e.name == "sftp-progress" && !e.payload["progress"].is_null() && e.payload["progress"]["done"] > 0;
    }, from));
    call("sftp_cancel", {{"id", "RCLONE"}});
    expect_error(running.get(), "Operazione annullata.");
    auto listed = call("sftp_list", {{"id", "RCLONE"}, {"path", "/"}});
    ASSERT_TRUE(listed.ok) << listed.text;
    std::vector<std::string> names;
    for (const auto& e : listed.value["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "nine", "sixty-four", "small"}));
    call("sftp_close", {{"id", "RCLONE"}});
    rclone.reset();
    EXPECT_EQ(leftovers(served.path()), std::vector<std::string>{});
    // Without a cache rclone writes through to its disk; with one, it writes back later, and what it serves (above)
    // is what counts.
    if (c.cache == std::string("off")) {
      EXPECT_EQ(sha256(read_file(served.path() / "sixty-four")), sha256(read_file(local.path() / "sixty-four")));
    }
  }
}

}  // namespace
