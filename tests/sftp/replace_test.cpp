// Replacing files both ways keeps what writing into them kept, and never loses the earlier copy: against the real
// sshd, and the scripted server for what sshd does not do (no atomic rename, refusals, a file shorter than it
// says, a tree too deep to exist on a disk).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "src/sftp/transfer.hpp"
#include "tests/sftp/command_fixture.hpp"
#include "tests/support/relay.hpp"

namespace {

using namespace sftptest;
using namespace std::chrono_literals;

// Mode bits of a path, links followed.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

class SftpReplace : public SshdCommandTest {
 protected:
  Reply upload(const std::string& id, const fs::path& local, const std::string& into) {
    return call("sftp_upload", {{"id", id}, {"paths", {local.string()}}, {"into", into}});
  }
  Reply download(const std::string& id, const std::string& remote, bool folder, const fs::path& into) {
    return call("sftp_download", {{"id", id}, {"items", items({{remote, folder}})}, {"into", into.string()}});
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
};

// Where the earlier copy of `name` sits in `folder`: the file itself, or through a link beside it to a file in a
// subfolder (the link must stay a link).
fs::path place_earlier(const fs::path& folder, const std::string& name, bool via_link, const std::string& content,
                       unsigned mode) {
  fs::path real = folder / name;
  if (via_link) {
    fs::create_directories(folder / "elsewhere");
    real = folder / "elsewhere" / (name + "-real");
    fs::create_symlink(fs::path("elsewhere") / (name + "-real"), folder / name);
  }
  write_file(real, content);
  ::chmod(real.c_str(), mode);
  return real;
}

TEST_F(SftpReplace, ReplacingAFileKeepsItsModeBothWaysAndALinkStaysALink) {
  const std::string small = "new content\n", large = random_bytes(2 * 1024 * 1024 + 7, 11);
  struct Case {
    bool up;
    bool large;
    unsigned mode;
    bool via_link;
  };
  std::vector<Case> cases;
  for (bool up : {true, false})
    for (bool big : {false, true})
      for (unsigned mode : {0600u, 0755u})
        for (bool link : {false, true}) cases.push_back({up, big, mode, link});
  connect();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.up ? "up" : "down") << (c.large ? " large" : " small") << " mode "
                                    << std::oct << c.mode << (c.via_link ? " through a link" : ""));
    const std::string& content = c.large ? large : small;
    RemoteDir remote("modes-" + std::to_string(n));
    support::TempDir local("sftp-modes-" + std::to_string(n++));
    fs::path real;
    if (c.up) {
      write_file(local.path() / "f", content);
      real = place_earlier(remote.path(), "f", c.via_link, "earlier", c.mode);
      give_to_user(remote.path());
      auto r = upload("TAB", local.path() / "f", remote.str());
      ASSERT_TRUE(r.ok) << r.text;
    } else {
      write_file(remote.path() / "f", content);
      give_to_user(remote.path());
      real = place_earlier(local.path(), "f", c.via_link, "earlier", c.mode);
      auto r = download("TAB", remote.str() + "/f", false, local.path());
      ASSERT_TRUE(r.ok) << r.text;
    }
    const fs::path& side = c.up ? remote.path() : local.path();
    EXPECT_EQ(fs::is_symlink(side / "f"), c.via_link);
    EXPECT_EQ(sha256(read_file(real)), sha256(content));
    EXPECT_EQ(mode_of(real), c.mode);
    EXPECT_EQ(leftovers(side), std::vector<std::string>{});
  }
  // A new file: the local file's mode (0644 here) for an upload, 0666 less our umask for a download. A link
  // to a file that is not there yet makes that file.
  RemoteDir remote("modes-new");
  support::TempDir local("sftp-modes-new");
  write_file(local.path() / "up", small);
  fs::create_directories(remote.path() / "elsewhere");
  fs::create_symlink("elsewhere/none", remote.path() / "up-link");
  give_to_user(remote.path());
  ASSERT_TRUE(upload("TAB", local.path() / "up", remote.str()).ok);
  fs::copy_file(local.path() / "up", local.path() / "up-link");
  ASSERT_TRUE(upload("TAB", local.path() / "up-link", remote.str()).ok);
  EXPECT_EQ(mode_of(remote.path() / "up"), 0644u);
  EXPECT_TRUE(fs::is_symlink(remote.path() / "up-link"));
  EXPECT_EQ(read_file(remote.path() / "elsewhere" / "none"), small);
  write_file(remote.path() / "down", small);
  fs::create_directories(local.path() / "elsewhere");
  fs::create_symlink("elsewhere/none", local.path() / "down-link");
  ASSERT_TRUE(download("TAB", remote.str() + "/down", false, local.path()).ok);
  fs::copy_file(remote.path() / "down", remote.path() / "down-link");
  ASSERT_TRUE(download("TAB", remote.str() + "/down-link", false, local.path()).ok);
  auto mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(local.path() / "down"), 0666u & ~mask);
  EXPECT_TRUE(fs::is_symlink(local.path() / "down-link"));
  EXPECT_EQ(read_file(local.path() / "elsewhere" / "none"), small);
  EXPECT_EQ(leftovers(remote.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});
}

// A new remote file takes the local file's permission bits: a key stays private, a script stays runnable.
TEST_F(SftpReplace, NewFilesGoUpWithTheirOwnMode) {
  connect();
  RemoteDir remote("new-modes");
  support::TempDir local("sftp-new-modes");
  const std::string large = random_bytes(2 * 1024 * 1024 + 9, 16);
  for (const char* size : {"small", "large"})
    for (unsigned mode : {0600u, 0755u, 0640u}) {
      SCOPED_TRACE(testing::Message() << size << " " << std::oct << mode);
      auto name = std::string(size) + "-" + std::to_string(mode);
      write_file(local.path() / name, size == std::string("small") ? "secret\n" : large);
      ::chmod((local.path() / name).c_str(), mode);
      auto r = upload("TAB", local.path() / name, remote.str());
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(mode_of(remote.path() / name), mode);
    }
  EXPECT_EQ(leftovers(remote.path()), std::vector<std::string>{});
}

// A name of 229 to 255 bytes is longer than the temporary name beside it may be made.
TEST_F(SftpReplace, LongNamesAreReplacedBothWays) {
  connect();
  // The cut of a shortened name falls inside a two-byte character here.
  const std::string names[] = {std::string(240, 'n'), std::string(226, 'l') + "è" + std::string(27, 'x')};
  for (const auto& name : names) {
    ASSERT_LE(name.size(), 255u);
    for (bool up : {true, false}) {
      SCOPED_TRACE(testing::Message() << name.size() << " bytes " << (up ? "up" : "down"));
      RemoteDir remote("long");
      support::TempDir local("sftp-long");
      const fs::path& to = up ? remote.path() : local.path();
      const fs::path& from = up ? local.path() : remote.path();
      write_file(to / name, "earlier");
      ::chmod((to / name).c_str(), 0640);
      write_file(from / name, "new");
      give_to_user(remote.path());
      auto r = up ? upload("TAB", from / name, remote.str()) : download("TAB", (from / name).string(), false, to);
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(read_file(to / name), "new");
      EXPECT_EQ(mode_of(to / name), 0640u);
      EXPECT_EQ(leftovers(to), std::vector<std::string>{});
    }
  }
}

// Sets or clears the immutable flag of a folder: no entry can be made in it, even by root, while the files in it
// can still be written.
bool set_immutable(const fs::path& folder, bool on) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(SftpReplace, AFolderThatTakesNoNewNamesHasItsFilesWrittenInPlace) {
  connect();
  const std::string small = "new", large = random_bytes(2 * 1024 * 1024 + 1, 12);
  // The server's user (not root) may write the file but make nothing in its 0555 folder.
  RemoteDir remote("no-create");
  support::TempDir local("sftp-no-create");
  auto locked = remote.path() / "locked";
  fs::create_directories(locked);
  for (const auto& [name, content] : {std::pair{"small", small}, std::pair{"large", large}}) {
    write_file(locked / name, "earlier");
    ::chmod((locked / name).c_str(), 0640);
    write_file(local.path() / name, content);
  }
  write_file(local.path() / "new", "x");
  write_file(locked / "fresh", "f");
  give_to_user(remote.path());
  ::chmod(locked.c_str(), 0555);
  for (const auto& [name, content] : {std::pair{"small", small}, std::pair{"large", large}}) {
    SCOPED_TRACE(name);
    auto r = upload("TAB", local.path() / name, locked.string());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(sha256(read_file(locked / name)), sha256(content));
    EXPECT_EQ(mode_of(locked / name), 0640u);
  }
  // A file that is not there yet cannot be made: that is still the folder's refusal.
  expect_error(upload("TAB", local.path() / "new", locked.string()), "Impossibile creare %@",
               (locked / "new").string(), "permesso negato");
  EXPECT_EQ(leftovers(remote.path()), std::vector<std::string>{});
  ::chmod(locked.c_str(), 0755);

  // Here the tests run as root, whom a folder's mode does not stop: an immutable folder refuses root too.
  auto here = local.path() / "locked";
  fs::create_directories(here);
  for (const char* name : {"small", "large"}) {
    write_file(here / name, "earlier");
    ::chmod((here / name).c_str(), 0640);
  }
  if (!set_immutable(here, true)) GTEST_SKIP() << "this file system has no immutable folders";
  Reply got[2];
  for (int i = 0; i < 2; ++i)
    got[i] = download("TAB", (remote.path() / "locked" / (i ? "large" : "small")).string(), false, here);
  auto refused = download("TAB", (remote.path() / "locked" / "fresh").string(), false, here);
  set_immutable(here, false);
  for (const auto& r : got) ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(read_file(here / "small"), small);
  EXPECT_EQ(sha256(read_file(here / "large")), sha256(large));
  for (const char* name : {"small", "large"}) EXPECT_EQ(mode_of(here / name), 0640u) << name;
  expect_error(refused, "Impossibile creare %@", (here / "fresh").string(), std::nullopt);
  EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});
}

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

// The scripted server offers no posix-rename: the copy is put in place with SFTP v3's plain rename, which refuses
// an existing target.
class ScriptedReplace : public SftpReplace {
 protected:
  void SetUp() override {
    SftpReplace::SetUp();
    if (IsSkipped()) return;
    fake.file_system = true;
    fake.files["/fake/up/f"] = "earlier";
    fake.stat_modes["/fake/up/f"] = 0100600;
    install_fake(fake);
    write_file(local.path() / "small", "new small");
    write_file(local.path() / "large", large);
  }
  void TearDown() override {
    // The session goes first, then the server at its other end, before the descriptors are counted.
    context.reset();
    registry.reset();
    holder.reset();
    SftpReplace::TearDown();
  }
  // The remote files other than `f`.
  std::vector<std::string> others() {
    std::vector<std::string> out;
    for (const auto& [path, content] : fake.files)
      if (path != "/fake/up/f") out.push_back(path);
    return out;
  }
  static bool ours(const std::string& path, const char* ending) {
    return path.find("/.f.ortivane-") != std::string::npos && path.ends_with(ending);
  }
  // A temporary name of ours for `f`, hidden or not.
  static bool temporary(const std::string& path) {
    return path.find("f.ortivane-") != std::string::npos && path.ends_with(".part");
  }
  using Requests = std::function<bool(const std::string& request, const std::string& path)>;
  // Whether the server has taken a request that `match` picks since its `from`th (it records each one before it
  // serves it).
  bool taken(const Requests& match, std::size_t from) {
    auto seen = fake.requests();
    for (std::size_t i = from; i < seen.size(); ++i) {
      const auto& line = seen[i];
      auto space = line.find(' ');
      auto path = line.substr(space + 1);
      if (match(line.substr(0, space), path.substr(0, path.find(" -> ")))) return true;
    }
    return false;
  }
  // Until the server has served everything sent before: it serves in order.
  void settle() { call("sftp_list", {{"id", "FAKE"}, {"path", "/fake/settled"}}); }

  std::unique_ptr<FakeServer> holder = std::make_unique<FakeServer>();
  FakeServer& fake = *holder;
  support::TempDir local{"sftp-scripted"};
  const std::string large = random_bytes(2 * 1024 * 1024 + 3, 13);
};

TEST_F(ScriptedReplace, ARefusedMoveIntoPlaceKeepsTheTarget) {
  bool refuse = true;
  fake.refuse = [&](const std::string& request, const std::string& path) -> std::optional<std::uint32_t> {
    if (refuse && request == "RENAME" && ours(path, ".part")) return sftp::fx_failure;
    return std::nullopt;
  };
  for (const char* size : {"small", "large"}) {
    SCOPED_TRACE(size);
    fs::copy_file(local.path() / size, local.path() / "f", fs::copy_options::overwrite_existing);
    refuse = true;
    expect_error(upload("FAKE", local.path() / "f", "/fake/up"), "Impossibile creare %@", "/fake/up/f",
                 "operazione fallita");
    EXPECT_EQ(fake.files["/fake/up/f"], "earlier");
    EXPECT_EQ(fake.stat_modes["/fake/up/f"], 0100600u);
    EXPECT_EQ(others(), std::vector<std::string>{});
    // The earlier copy was moved aside and back, never removed.
    for (const auto& line : fake.requests()) EXPECT_NE(line, "REMOVE /fake/up/f");
    refuse = false;
    ASSERT_TRUE(upload("FAKE", local.path() / "f", "/fake/up").ok);
    EXPECT_EQ(fake.files["/fake/up/f"], read_file(local.path() / size));
    EXPECT_EQ(fake.stat_modes["/fake/up/f"], 0100600u);
    EXPECT_EQ(others(), std::vector<std::string>{});
    fake.files["/fake/up/f"] = "earlier";
  }
}

TEST_F(ScriptedReplace, AFolderInTheWayStaysWhereItIs) {
  fake.folders["/fake/up/d"] = {{"keep", 0100644, 1}};
  fake.stat_modes["/fake/up/d"] = 040755;
  for (const char* size : {"small", "large"}) {
    SCOPED_TRACE(size);
    fs::copy_file(local.path() / size, local.path() / "d", fs::copy_options::overwrite_existing);
    expect_error(upload("FAKE", local.path() / "d", "/fake/up"), "Impossibile creare %@", "/fake/up/d", std::nullopt);
    EXPECT_EQ(fake.folders.count("/fake/up/d"), 1u);
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
}

// Which failures to make the temporary name fall back to writing into the target, and which are reported.
TEST_F(ScriptedReplace, OnlyATemporaryNameThatCannotBeMadeIsWrittenInPlace) {
  enum class Then { replaced, in_place, refused, mode_lost };
  struct Case {
    const char* request;  // refused for our temporary names
    std::uint32_t status;
    bool hidden_only;  // only for a name that begins with a dot
    Then then;
  };
  const Case cases[] = {
      {"OPEN", sftp::fx_permission_denied, false, Then::in_place},  // the folder takes no new names
      {"OPEN", sftp::fx_bad_message, false, Then::in_place},        // OpenSSH's answer for a name too long
      {"OPEN", sftp::fx_failure, false, Then::refused},             // anything, a full disk too
      {"OPEN", sftp::fx_no_such_file, false, Then::refused},
      {"OPEN", sftp::fx_permission_denied, true, Then::replaced},   // a visible temporary name is made instead
      // The copy could not take the earlier one's mode: it still replaces it, and the answer says so.
      {"FSETSTAT", sftp::fx_op_unsupported, false, Then::mode_lost},
  };
  ::chmod((local.path() / "small").c_str(), 0644);
  ::chmod((local.path() / "large").c_str(), 0644);
  for (const auto& c : cases) {
    for (const char* size : {"small", "large"}) {
      SCOPED_TRACE(testing::Message() << c.request << " " << c.status << (c.hidden_only ? " hidden " : " ") << size);
      fake.refuse = [&](const std::string& request, const std::string& path) -> std::optional<std::uint32_t> {
        if (request == c.request && (c.hidden_only ? ours(path, ".part") : temporary(path))) return c.status;
        return std::nullopt;
      };
      fs::copy_file(local.path() / size, local.path() / "f", fs::copy_options::overwrite_existing);
      fake.files["/fake/up/f"] = "earlier";
      fake.stat_modes["/fake/up/f"] = 0100600;
      auto from = fake.requests().size();
      auto r = upload("FAKE", local.path() / "f", "/fake/up");
      switch (c.then) {
        case Then::replaced:
        case Then::in_place: ASSERT_TRUE(r.ok) << r.text; break;
        case Then::refused: expect_error(r, "Impossibile creare %@", "/fake/up/f", std::nullopt); break;
        case Then::mode_lost:
          expect_error(r, sftp::mode_lost_key, "/fake/up/f", "operazione non supportata");
          break;
      }
      EXPECT_EQ(sha256(fake.files["/fake/up/f"]), sha256(c.then == Then::refused ? "earlier" : read_file(local.path() / size)));
      // The copy made beside the target carries the local file's bits: the earlier ones it could not take.
      EXPECT_EQ(fake.stat_modes["/fake/up/f"], c.then == Then::mode_lost ? 0100644u : 0100600u);
      auto seen = fake.requests();
      bool opened_target = std::find(seen.begin() + static_cast<long>(from), seen.end(), "OPEN /fake/up/f") != seen.end();
      EXPECT_EQ(opened_target, c.then == Then::in_place);
      EXPECT_EQ(others(), std::vector<std::string>{});
    }
  }
}

// A cancel while the server holds one step of a replace for 3 s: the target keeps its earlier copy or takes the
// whole new one, never less. A step that decides where the file is (moving it aside or the copy in, writing into
// it in place) is waited for; during any other the cancel is answered within a second.
TEST_F(ScriptedReplace, ACancelDuringEachStepOfAReplaceLeavesAWholeFile) {
  enum class After { earlier, whole, none };
  struct Case {
    const char* step;
    Requests held;
    bool link = false;      // the target is a link to /fake/up/real, which holds the earlier copy
    bool in_place = false;  // the folder takes no new names
    bool fresh = false;     // there is no earlier copy
    After after = After::earlier;
    const char* key = "Operazione annullata.";
    bool waits = false;
    bool made_late = false;  // the copy's file is made after the job gave up on it: removed once it is closed
  };
  auto held = [](const char* request, std::function<bool(const std::string&)> path) -> Requests {
    return [=](const std::string& r, const std::string& p) { return r == request && path(p); };
  };
  auto is = [](const char* name) { return [=](const std::string& p) { return p == name; }; };
  const Case cases[] = {
      {"making the copy", held("OPEN", temporary), false, false, false, After::earlier, "Operazione annullata.", false,
       true},
      {"the mode", held("FSETSTAT", temporary)},
      {"the link's target", held("REALPATH", is("/fake/up/f")), true},
      {"setting aside", held("RENAME", is("/fake/up/f")), false, false, false, After::earlier, "Operazione annullata.",
       true},
      {"moving in", held("RENAME", temporary), false, false, false, After::whole, "Operazione annullata.", true},
      {"opening in place", held("OPEN", is("/fake/up/f")), false, true, false, After::whole, sftp::written_whole_key,
       true},
      {"opening a new file in place", held("OPEN", is("/fake/up/f")), false, true, true, After::none,
       sftp::removed_key, true},
  };
  for (const auto& c : cases) {
    for (const char* size : {"small", "large"}) {
      SCOPED_TRACE(testing::Message() << c.step << " " << size);
      const std::string real = c.link ? "/fake/up/real" : "/fake/up/f";
      fake.files.clear();
      fake.stat_modes.clear();
      fake.links.clear();
      if (!c.fresh) {
        fake.files[real] = "earlier";
        fake.stat_modes[real] = 0100600;
      }
      if (c.link) fake.links["/fake/up/f"] = real;
      fake.refuse = [&](const std::string& request, const std::string& path) -> std::optional<std::uint32_t> {
        if (c.in_place && request == "OPEN" && temporary(path)) return sftp::fx_permission_denied;
        return std::nullopt;
      };
      fake.late = c.held;
      fs::copy_file(local.path() / size, local.path() / "f", fs::copy_options::overwrite_existing);
      auto from = fake.requests().size();
      auto running = call_async("sftp_upload", {{"id", "FAKE"}, {"paths", {(local.path() / "f").string()}},
                                                {"into", "/fake/up"}});
      ASSERT_TRUE(support::eventually([&] { return taken(c.held, from); }));
      auto asked = std::chrono::steady_clock::now();
      call("sftp_cancel", {{"id", "FAKE"}});
      ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
      if (!c.waits) {
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
      }
      expect_error(running.get(), c.key, c.key == std::string("Operazione annullata.") ? std::nullopt
                                                                                     : std::optional<std::string>("/fake/up/f"));
      settle();
      if (c.made_late) {
        ASSERT_TRUE(support::eventually([&] { return taken(held("REMOVE", temporary), from); }));
        settle();
      }
      switch (c.after) {
        case After::earlier:
          EXPECT_TRUE(fake.files[real] == "earlier") << fake.files[real].size() << " bytes";
          EXPECT_EQ(fake.stat_modes[real], 0100600u);
          break;
        case After::whole: EXPECT_EQ(sha256(fake.files[real]), sha256(read_file(local.path() / size))); break;
        case After::none: EXPECT_EQ(fake.files.count(real), 0u); break;
      }
      std::vector<std::string> left;
      for (const auto& [path, content] : fake.files)
        if (path != real) left.push_back(path);
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

// A server that answers OK to every write and keeps nothing: the upload fails, and the earlier copy stays.
TEST_F(ScriptedReplace, WritesAnsweredButNotKeptFailTheUpload) {
  fake.drop_writes = true;
  for (const char* size : {"small", "large"}) {
    SCOPED_TRACE(size);
    fs::copy_file(local.path() / size, local.path() / "f", fs::copy_options::overwrite_existing);
    expect_error(upload("FAKE", local.path() / "f", "/fake/up"), "Scrittura di %@ fallita", "f", sftp::not_kept_key);
    EXPECT_EQ(fake.files["/fake/up/f"], "earlier");
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
}

TEST_F(SftpReplace, ADeepRemoteTreeEndsCleanly) {
  constexpr int levels = 100000;
  FakeServer fake;
  fake.folder_for = [](const std::string& path) -> std::optional<std::vector<FakeEntry>> {
    if (!path.starts_with("/fake/deep")) return std::nullopt;
    auto depth = (path.size() - std::string("/fake/deep").size()) / 2;
    if (depth >= levels) return std::vector<FakeEntry>{};
    return std::vector<FakeEntry>{{"a", 040755}};
  };
  install_fake(fake);
  support::TempDir local("sftp-deep");
  auto r = download("FAKE", "/fake/deep", true, local.path());
  // Every local path has room for about 2,000 of these levels: the walk ends there with the folder it cannot make.
  expect_error(r, "Impossibile creare %@", std::nullopt, std::nullopt);
  EXPECT_TRUE(fs::is_directory(local.path() / "deep" / "a" / "a" / "a"));
  EXPECT_GT(r.value["arg"].get<std::string>().size(), 4000u);
  // Too deep for one path to reach its end: each step lifts the next level up beside the first.
  fs::path level = local.path() / "deep";
  for (int i = 0;; ++i) {
    fs::path lifted = local.path() / ("lifted-" + std::to_string(i % 2));
    if (::rename((level / "a").c_str(), lifted.c_str()) != 0) break;
    ::rmdir(level.c_str());
    level = lifted;
  }
  ::rmdir(level.c_str());
}

TEST_F(SftpReplace, AFileThatEndsBeforeItsSizeFailsAndKeepsTheEarlierCopy) {
  struct Case {
    std::uint64_t stated, real;
    bool ok;
  };
  // Ends early; grows while it is read (its progress total grows with it).
  const Case cases[] = {{300000, 70000, false}, {70000, 300000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stated);
    FakeServer fake;
    fake.folders["/fake"] = {{"f", 0100644, c.stated}};
    fake.files["/fake/f"] = random_bytes(c.real, 14);
    fake.stat_modes["/fake/f"] = 0100644;
    fake.stat_sizes["/fake/f"] = c.stated;
    install_fake(fake);
    support::TempDir local("sftp-early");
    write_file(local.path() / "f", "earlier");
    auto from = app->count();
    auto r = download("FAKE", "/fake/f", false, local.path());
    if (c.ok) {
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(read_file(local.path() / "f"), fake.files["/fake/f"]);
    } else {
      expect_error(r, "Lettura di %@ fallita", "f", sftp::ended_early_key);
      EXPECT_EQ(read_file(local.path() / "f"), "earlier");
    }
    EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});
    auto seen = updates("FAKE", from);
    ASSERT_FALSE(seen.empty());
    for (const auto& u : seen) EXPECT_LE(u["done"].get<std::uint64_t>(), u["total"].get<std::uint64_t>()) << u.dump();
    if (c.ok) {
      EXPECT_EQ(seen.back()["done"], c.real);
    }
    call("sftp_close", {{"id", "FAKE"}});
  }
}

// A large upload cut short: cancelled, its temporary file goes; with the session gone it cannot, and stays under
// our hidden name beside the target. The target keeps its earlier copy either way.
TEST_F(SftpReplace, ACutLargeUploadKeepsTheEarlierCopy) {
  support::TempDir local("sftp-cut-up");
  write_file(local.path() / "big", random_bytes(256 * 1024 * 1024, 15));
  auto relay = support::Relay::start(server->port());
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "connection lost");
    RemoteDir remote(cancel ? "cut-cancel" : "cut-lost");
    write_file(remote.path() / "big", "earlier");
    ::chmod((remote.path() / "big").c_str(), 0600);
    give_to_user(remote.path());
    connect("TAB", relay->port());
    auto from = app->count();
    auto running = std::async(std::launch::async, [&] { return upload("TAB", local.path() / "big", remote.str()); });
    ASSERT_TRUE(app->wait([](const Event& e) {
      return e.name == "sftp-progress" && !e.payload["progress"].is_null() && e.payload["progress"]["done"] > 0;
    }, from));
    if (cancel)
      call("sftp_cancel", {{"id", "TAB"}});
    else
      relay->cut();
    auto r = running.get();
    EXPECT_FALSE(r.ok) << r.text;
    if (cancel) expect_error(r, "Operazione annullata.", std::nullopt, std::nullopt);
    EXPECT_EQ(read_file(remote.path() / "big"), "earlier");
    EXPECT_EQ(mode_of(remote.path() / "big"), 0600u);
    if (cancel) {
      // The clean-up went out before the answer, without waiting for the server; the server takes it in turn, so
      // the next thing the tab asks already finds it done.
      auto listed = call("sftp_list", {{"id", "TAB"}, {"path", remote.str()}});
      ASSERT_TRUE(listed.ok) << listed.text;
      for (const auto& e : listed.value["entries"]) EXPECT_EQ(e["name"], "big") << listed.text;
      EXPECT_EQ(leftovers(remote.path()), std::vector<std::string>{});
    } else {
      auto left = leftovers(remote.path());
      const std::regex pattern(R"(\.big\.ortivane-[0-9a-f]{12}\.part)");
      for (const auto& path : left) EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), pattern)) << path;
    }
    call("sftp_close", {{"id", "TAB"}});
  }
}

}  // namespace
