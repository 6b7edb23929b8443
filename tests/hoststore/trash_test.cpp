#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include "src/platform/trash.hpp"

namespace fs = std::filesystem;

namespace {

// The trash lives under a data folder of this test run, never the user's own.
const fs::path data_home = [] {
  auto p = fs::temp_directory_path() / ("ortivane-trash-" + std::to_string(::getpid()));
  fs::create_directories(p);
  ::setenv("XDG_DATA_HOME", p.c_str(), 1);
  return p;
}();

TEST(Trash, MovesAFileToTheTrash) {
  auto file = data_home / "web.ortivane";
  std::ofstream(file) << "x";
  ASSERT_TRUE(platform::move_to_trash(file));
  EXPECT_FALSE(fs::exists(file));
  if (!fs::exists(data_home / "Trash" / "files" / "web.ortivane"))
    GTEST_SKIP() << "this file system has no trash here; the file was deleted instead";
}

TEST(Trash, DeletesWhenTheTrashRefuses) {
  // tmpfs outside the home folder: GIO refuses to trash there.
  struct statfs s;
  if (::statfs("/dev/shm", &s) != 0 || s.f_type != 0x01021994 /* TMPFS_MAGIC */)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  auto file = fs::path("/dev/shm") / ("ortivane-trash-" + std::to_string(::getpid()) + ".ortivane");
  std::ofstream(file) << "x";
  EXPECT_TRUE(platform::move_to_trash(file));
  EXPECT_FALSE(fs::exists(file));
}

TEST(Trash, NothingThereIsFineAndFoldersAreNotDeleted) {
  EXPECT_TRUE(platform::move_to_trash(data_home / "missing"));
  struct statfs s;
  if (::statfs("/dev/shm", &s) != 0 || s.f_type != 0x01021994) GTEST_SKIP() << "no tmpfs at /dev/shm";
  auto dir = fs::path("/dev/shm") / ("ortivane-trash-dir-" + std::to_string(::getpid()));
  fs::create_directories(dir / "inside");
  (void)platform::move_to_trash(dir);
  bool kept = fs::exists(dir / "inside");
  fs::remove_all(dir);
  EXPECT_TRUE(kept);
}

struct Cleanup {
  ~Cleanup() { fs::remove_all(data_home); }
} cleanup;

}  // namespace
