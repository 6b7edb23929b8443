/*
 * Gives each test its own directory tree under the system's temporary folder, built before the
 * test body and deleted after it. Tests seed files below the root, run the store on it, then
 * compare relative paths and contents with what they expect. To learn what a save wrote, a test
 * first stamps the files with one old time and afterwards lists those whose time differs.
 */
#pragma once
// A scratch hosts folder per test, and small helpers to look at it.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/archive/records.hpp"

namespace fs = std::filesystem;

class ScratchFolder : public testing::Test {
 public:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    base = fs::temp_directory_path() / ("ortivane-hoststore-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base);
    // The root sits one level down, so a test can put things beside it, as "../outside/x.ortivane"
    // does, and teardown still removes them.
    root = base / "root";
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(base); }

  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // caller goes on.
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // Every regular file under the root (relative path -> content).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = slurp(it->path());
    return out;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory()) out.push_back(fs::relative(it->path(), root).string());
    // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets every file's modification time to a fixed old time, so that a later write shows.
  void age_all() const {
    struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ::utimensat(AT_FDCWD, it->path().c_str(), t, 0);
  }
  std::vector<std::string> written_since_aged() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st;
      // Files created since the stamping count too, while deleted ones leave no trace here.
      if (it->is_regular_file() && ::stat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000000000)
        out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static archive::Connection host(std::string name, std::string folder = "", std::string address = "h") {
    archive::Connection c;
    c.name = std::move(name);
    c.folder = std::move(folder);
    c.host = std::move(address);
    return c;
  }

  fs::path base;
  fs::path root;
};
