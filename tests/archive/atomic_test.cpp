/*
 * Runs archive::write_atomic on real files in a scratch folder and checks both what lands at the
 * target and what stays at the target's name plus ".tmp". A successful write must leave the new
 * bytes and nothing at the temporary name; where a failed write starts from existing content, that
 * content must survive. Failures come back as an error text: the writer's own message for a path
 * without a folder, otherwise the system's text with its number. The fixture gives each test its
 * own folder, and the later tests first plant something awkward at the temporary name.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/archive/atomic.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened also reads as "", so an empty result does not prove that the file
// exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AtomicWriter : public testing::Test {
 protected:
  // Process id and test name keep parallel runs apart; clearing first removes what an earlier
  // process with the same id left.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ortivane-atomic-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(AtomicWriter, CreatesParentsAndLeavesNoTemporaryFile) {
  auto target = dir / "x" / "y" / "z.json";
  ASSERT_TRUE(archive::write_atomic(target, "abc"));
  EXPECT_EQ(slurp(target), "abc");
  EXPECT_FALSE(fs::exists(dir / "x" / "y" / "z.json.tmp"));
}

TEST_F(AtomicWriter, ReplacesContentAndAStaleTemporaryFile) {
  auto target = dir / "Server.ortivane";
  std::ofstream(target) << "old content that is longer";
  std::ofstream(dir / "Server.ortivane.tmp") << "stale";
  ASSERT_TRUE(archive::write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(dir / "Server.ortivane.tmp"));
  // Empty content is a valid write. Existence and size are checked because slurp gives "" for a
  // missing file too.
  ASSERT_TRUE(archive::write_atomic(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicWriter, PathsWithoutAFolder) {
  for (const char* p : {"", "/"}) {
    auto r = archive::write_atomic(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "percorso senza cartella");
  }
}

TEST_F(AtomicWriter, FailedMoveKeepsTargetAndRemovesTemporaryFile) {
  auto target = dir / "folder";
  // A plain file cannot be renamed over a folder, so the write gets as far as the move and fails
  // there.
  fs::create_directories(target / "inside");
  auto r = archive::write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
}

TEST_F(AtomicWriter, UnwritableFolderGivesTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::create_directories(dir / "ro");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = archive::write_atomic(dir / "ro" / "f", "x");
  // Restored before the assertions, so that TearDown can clear the folder even if one of them ends
  // the test.
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

// Another computer or a sync client may leave anything at the temporary name: the writer neither waits on a
// pipe there nor writes through a link, and the target ends up a plain file holding the new bytes.
TEST_F(AtomicWriter, NeverFollowsOrWaitsOnWhatSitsAtTheTemporaryName) {
  auto outside = dir / "outside.txt";
  std::ofstream(outside) << "keep me";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  std::vector<Case> cases = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir / "web.ortivane";
    // Each round starts without a target, so the checks below speak of this round's write.
    fs::remove(target);
    c.place(dir / "web.ortivane.tmp");
    // Opening a pipe for writing blocks until a reader appears; on its own thread that shows as a
    // timeout instead of a hung test.
    auto written = std::async(std::launch::async, [&] { return archive::write_atomic(target, "new"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A non-blocking open for reading returns at once and gives the blocked writer its reader.
      // Without it the wait below would not return.
      int release = ::open((dir / "web.ortivane.tmp").c_str(), O_RDONLY | O_NONBLOCK);  // lets the test end
      written.wait();
      ::close(release);
      FAIL() << "the writer waits on the pipe";
    }
    ASSERT_TRUE(written.get());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // symlink_status looks at the link itself; a plain exists would follow a left-over dangling
    // link and report nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "web.ortivane.tmp")));
  }
}

TEST_F(AtomicWriter, AFolderAtTheTemporaryNameFailsTheWrite) {
  auto target = dir / "web.ortivane";
  std::ofstream(target) << "old";
  // The inner folder keeps the one at the temporary name from being removed by a simple delete.
  fs::create_directories(dir / "web.ortivane.tmp" / "inside");
  auto r = archive::write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(fs::is_directory(dir / "web.ortivane.tmp" / "inside"));
}

}  // namespace
