// The poll's shortcut: after a walk has armed the folder watch, a poll with nothing changed does not walk, and
// every kind of change made outside the store is still seen by the next poll.
#include <algorithm>
#include <functional>

#include "core/hoststore/listing.hpp"
#include "core/hoststore/store.hpp"
#include "tests/hoststore/fixture.hpp"

namespace {

using hoststore::HostStore;

class Watch : public ScratchFolder {
 protected:
  void SetUp() override {
    ScratchFolder::SetUp();
    archive::Archive a = HostStore::empty_archive();
    a.connections = {host("web", "Lavoro"), host("db", "Lavoro/Roma"), host("posta")};
    a.folders = {"Vuota"};
    HostStore s;
    s.recycle = [](const fs::path& p) { fs::remove(p); };
    hoststore::open(s, root);
    ASSERT_TRUE(hoststore::save(s, a));
    age_all();  // so that a write within the same clock tick still shows in the listing
  }
  void TearDown() override {
    hoststore::FolderWatch::set_fs_type_for_tests(std::nullopt);
    ScratchFolder::TearDown();
  }

  HostStore opened() {
    HostStore s;
    s.recycle = [](const fs::path& p) { fs::remove(p); };
    hoststore::open(s, root);
    return s;
  }
  // What store_poll does: reload when the folder changed.
  static bool poll(HostStore& s) {
    if (hoststore::check_folder(s) != hoststore::FolderCheck::changed) return false;
    hoststore::apply_loaded(s, hoststore::load_root(*s.root, s.fallback()));
    return true;
  }
  // Opens the folder and polls until the watch is armed by a poll that found nothing new.
  HostStore armed() {
    auto s = opened();
    EXPECT_FALSE(poll(s));
    EXPECT_TRUE(s.watch.armed());
    return s;
  }
  std::vector<std::string> names(const HostStore& s) {
    std::vector<std::string> out;
    for (const auto& c : s.archive.connections) out.push_back(c.folder + "|" + c.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Watch, UnchangedPollDoesNotWalk) {
  put("Lavoro/note.txt", "x");
  auto s = armed();
  auto walks = s.pollWalks;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(poll(s));
  EXPECT_EQ(s.pollWalks, walks);
  // A file that is not a host file changing still makes the next poll walk (and find nothing), then rests.
  std::ofstream(root / "Lavoro/note.txt", std::ios::app) << "y";
  EXPECT_FALSE(poll(s));
  EXPECT_EQ(s.pollWalks, walks + 1);
  EXPECT_FALSE(poll(s));
  EXPECT_EQ(s.pollWalks, walks + 1);
}

TEST_F(Watch, EveryOutsideChangeIsSeenByTheNextPoll) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> hosts;  // after the reload
  };
  const std::vector<std::string> all = {"Lavoro/Roma|db", "Lavoro|web", "|posta"};
  const std::vector<Case> cases = {
      {"new file",
       [this] { put("Lavoro/Roma/cache.ortivane", hoststore::host_file_text(host("cache"))); },
       {"Lavoro/Roma|cache", "Lavoro/Roma|db", "Lavoro|web", "|posta"}},
      {"deleted file", [this] { fs::remove(root / "Lavoro/web.ortivane"); },
       {"Lavoro/Roma|db", "|posta"}},
      {"rewritten in place, same size",
       [this] {
         auto p = root / "Lavoro/Roma/db.ortivane";
         auto text = slurp(p);
         auto at = text.find("\"h\"");
         ASSERT_NE(at, std::string::npos);
         text[at + 1] = 'k';
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         ::close(fd);
       },
       all},
      {"modification time only",
       [this] {
         struct timespec at[2] = {{1100000000, 0}, {1100000000, 0}};
         ::utimensat(AT_FDCWD, (root / "posta.ortivane").c_str(), at, 0);
       },
       all},
      {"renamed file",
       [this] { fs::rename(root / "Lavoro/web.ortivane", root / "Lavoro/Roma/web.ortivane"); },
       {"Lavoro/Roma|db", "Lavoro/Roma|web", "|posta"}},
      {"removed subfolder", [this] { fs::remove_all(root / "Lavoro/Roma"); }, {"Lavoro|web", "|posta"}},
      {"renamed subfolder", [this] { fs::rename(root / "Lavoro", root / "Casa"); },
       {"Casa/Roma|db", "Casa|web", "|posta"}},
      {"empty subfolder removed", [this] { fs::remove(root / "Vuota"); }, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto s = armed();
    c.change();
    EXPECT_TRUE(poll(s));
    EXPECT_EQ(names(s), c.hosts);
    if (std::string(c.what) == "rewritten in place, same size") {
      auto db = std::find_if(s.archive.connections.begin(), s.archive.connections.end(),
                             [](const auto& x) { return x.name == "db"; });
      ASSERT_NE(db, s.archive.connections.end());
      EXPECT_EQ(db->host, "k");
    }
    EXPECT_FALSE(poll(s));  // walks and re-arms
    EXPECT_FALSE(poll(s));
    EXPECT_TRUE(s.watch.armed());
    TearDown();
  }
}

TEST_F(Watch, FolderMadeWhileArmedIsWatchedFromTheNextWalk) {
  auto s = armed();
  fs::create_directories(root / "Nuova/Dentro");
  EXPECT_TRUE(poll(s));  // a new folder is a change of the listing
  EXPECT_FALSE(poll(s));
  auto walks = s.pollWalks;
  EXPECT_FALSE(poll(s));
  EXPECT_EQ(s.pollWalks, walks);
  put("Nuova/Dentro/ftp.ortivane", hoststore::host_file_text(host("ftp")));
  EXPECT_TRUE(poll(s));
  EXPECT_EQ(names(s), (std::vector<std::string>{"Lavoro/Roma|db", "Lavoro|web", "Nuova/Dentro|ftp", "|posta"}));
}

TEST_F(Watch, OwnSaveMakesTheNextPollWalkAndOutsideChangesDuringItAreKept) {
  auto s = armed();
  auto a = s.archive;
  a.connections.push_back(host("nuovo"));
  ASSERT_TRUE(hoststore::save(s, a));
  auto walks = s.pollWalks;
  EXPECT_FALSE(poll(s));  // our own files: walked, nothing new
  EXPECT_EQ(s.pollWalks, walks + 1);
  EXPECT_FALSE(poll(s));
  EXPECT_EQ(s.pollWalks, walks + 1);
  // A change from elsewhere that a save noticed (stale) is brought in even though the watch was quiet.
  s.stale = true;
  EXPECT_TRUE(poll(s));
}

TEST_F(Watch, RootPathNamingAnotherFolderIsSeen) {
  auto s = armed();
  // Renaming an ancestor makes no event on the watched folder itself.
  const fs::path moved = base.string() + "-spostata";
  fs::remove_all(moved);
  fs::rename(base, moved);
  fs::create_directories(root);
  // Empty, it stands in for the folder that went: walked at every poll, never vouched for by the watch.
  hoststore::RootProblem problem;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hoststore::check_folder(s, &problem), hoststore::FolderCheck::unreachable);
    EXPECT_TRUE(problem.replaced);
  }
  EXPECT_EQ(names(s), (std::vector<std::string>{"Lavoro/Roma|db", "Lavoro|web", "|posta"}));
  put("solo.ortivane", hoststore::host_file_text(host("solo")));
  bool changed = poll(s);
  fs::remove_all(moved);
  EXPECT_TRUE(changed);
  EXPECT_EQ(names(s), (std::vector<std::string>{"|solo"}));
}

TEST_F(Watch, UnsupportedFileSystemWalksEveryPoll) {
  // NFS, SMB and FUSE mounts do not report changes made by another computer.
  for (long type : {0x6969L /* NFS */, 0xFE534D42L /* SMB2 */, 0x65735546L /* FUSE */, 0x12345678L}) {
    SCOPED_TRACE(type);
    hoststore::FolderWatch::set_fs_type_for_tests(type);
    auto s = opened();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll(s));
    EXPECT_EQ(s.pollWalks, 3u);
    EXPECT_FALSE(s.watch.armed());
    // Changes are still seen, by walking.
    put("Lavoro/visto.ortivane", hoststore::host_file_text(host("visto")));
    EXPECT_TRUE(poll(s));
    fs::remove(root / "Lavoro/visto.ortivane");
  }
}

TEST_F(Watch, ChangingTheFolderDropsTheWatch) {
  auto s = armed();
  hoststore::reset(s);
  EXPECT_FALSE(s.watch.armed());
  EXPECT_EQ(hoststore::check_folder(s), hoststore::FolderCheck::unchanged);  // no folder, nothing to walk
  fs::create_directories(base / "altra");
  hoststore::open(s, base / "altra");
  EXPECT_FALSE(s.watch.armed());
  EXPECT_FALSE(poll(s));
  EXPECT_TRUE(s.watch.armed());
  // The old folder's changes are no concern of this store.
  put("vecchia.ortivane", hoststore::host_file_text(host("vecchia")));
  EXPECT_FALSE(poll(s));
}

}  // namespace
