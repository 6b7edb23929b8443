/*
 * Checks how a folder tree becomes a list of host files and how that list becomes one 64-bit
 * fingerprint. The fixture writes small files under a scratch root; its helpers list the root,
 * sort the result and then turn it into paths or a hash. Sorting comes before hashing because the
 * fingerprint depends on the order of entries. The remaining tests cover unreadable roots and
 * times before 1970.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/hoststore/listing.hpp"

namespace fs = std::filesystem;

namespace {

// Exact hashes are pinned, so a change to the hash, or to how an entry is fed into it, shows up
// here.
TEST(Fingerprint, Vectors) {
  EXPECT_EQ(hoststore::listing_fingerprint({}), 0xd1fba762150c532cull);
  hoststore::ListingEntry lavoro{"Lavoro", true, static_cast<unsigned __int128>(1700000000000000000ull), 0};
  EXPECT_EQ(hoststore::listing_fingerprint({lavoro}), 0xb4f45a63e934e44aull);
  // Fed in pieces, the hash is that of the whole input.
  hoststore::SipHasher13 whole, pieces;
  // 36 bytes are four full eight-byte words and a tail of four, so single-byte writes must cross
  // word borders and leave a part word for finish.
  std::string input = "abcdefghijklmnopqrstuvwxyz0123456789";
  whole.write(input.data(), input.size());
  for (char c : input) pieces.write(&c, 1);
  EXPECT_EQ(whole.finish(), pieces.finish());
  // The order of entries counts, and so does every field.
  hoststore::ListingEntry web{"web.ortivane", false, 5, 10};
  auto base = hoststore::listing_fingerprint({lavoro, web});
  EXPECT_NE(base, hoststore::listing_fingerprint({web, lavoro}));
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type.
  for (auto change : {+[](hoststore::ListingEntry& e) { e.size++; }, +[](hoststore::ListingEntry& e) { e.modified++; },
                      +[](hoststore::ListingEntry& e) { e.isDir = true; },
                      +[](hoststore::ListingEntry& e) { e.path += "x"; }}) {
    auto other = web;
    change(other);
    EXPECT_NE(base, hoststore::listing_fingerprint({lavoro, other}));
  }
}

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ortivane-listing-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // The default text is two bytes long, which the size check in TimesBefore1970CountAsZero relies
  // on.
  void file(const std::string& rel, const std::string& text = "{}") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // A folder gets a trailing slash, so the expected lists tell it from a file of the same name.
  std::vector<std::string> paths() {
    auto l = hoststore::list_host_files(root);
    hoststore::sort_listing(l);
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(e.path + (e.isDir ? "/" : ""));
    return out;
  }
  std::uint64_t fingerprint() {
    auto l = hoststore::list_host_files(root);
    // Directory iteration has no fixed order; unsorted, the same tree could give different hashes.
    hoststore::sort_listing(l);
    return hoststore::listing_fingerprint(l);
  }
  fs::path root;
};

TEST_F(Listing, WhatCountsAsAHostFile) {
  for (const char* f : {"web.ortivane", "Web.ORTIVANE", "a.b.Ortivane", ".ortivane", "web.ortivane.tmp",
                        "key.ortivanekey", "web.ortivane ", "web", ".hidden.ortivane", ".dots/in.ortivane",
                        "x.ortivane/inside.ortivane", "sub/10.ortivane", "sub/9.ortivane"})
    file(f);
  // Folders are listed even when empty. Links to folders are not entered: "linked.ortivane" is
  // listed by its name as a non-folder, while "link" is dropped.
  fs::create_directories(root / "empty");
  fs::create_directories(root / "target");
  fs::create_directory_symlink(root / "target", root / "link");
  fs::create_directory_symlink(root / "target", root / "linked.ortivane");
  // Left out are names starting with a dot, with whatever lies below them, and names whose ending
  // is not exactly the extension in some letter case. Numbers sort by value, so sub/9 comes before
  // sub/10.
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.b.Ortivane", "empty/", "linked.ortivane", "sub/", "sub/9.ortivane",
                                               "sub/10.ortivane", "target/", "Web.ORTIVANE", "web.ortivane",
                                               "x.ortivane/", "x.ortivane/inside.ortivane"}));
}

TEST_F(Listing, MissingRootIsEmptyAndSaysWhy) {
  // An unreadable root lists as empty like an empty folder; only the reason tells them apart.
  file("plain");
  fs::create_directories(root / "empty");
  file("full/web.ortivane");
  struct Case {
    const char* root;
    std::size_t entries;
    int error;
  };
  for (const auto& c : {Case{"nope", 0, ENOENT}, Case{"plain", 0, ENOTDIR}, Case{"plain/below", 0, ENOTDIR},
                        Case{"empty", 0, 0}, Case{"full", 1, 0}}) {
    // Starting at -1 shows that the function also writes the 0 of a successful listing.
    int error = -1;
    EXPECT_EQ(hoststore::list_host_files(root / c.root, nullptr, {}, &error).size(), c.entries) << c.root;
    EXPECT_EQ(error, c.error) << c.root;
  }
}

TEST_F(Listing, FingerprintFollowsWhatLoadingWouldSee) {
  file("sub/web.ortivane", "{}");
  auto before = fingerprint();
  // This changes the modification time of the root, but the root is not an entry of its own
  // listing.
  file("note.txt");  // not a host file, at the top: invisible
  EXPECT_EQ(fingerprint(), before);
  file("sub/.hidden");  // inside a listed folder: its modification time changes
  auto after_hidden = fingerprint();
  EXPECT_NE(after_hidden, before);
  // Three bytes instead of two. Rewriting an existing file leaves its folder's time alone, so the
  // difference comes from the file's own entry.
  file("sub/web.ortivane", "{ }");  // other size
  EXPECT_NE(fingerprint(), after_hidden);
}

TEST_F(Listing, TimesBefore1970CountAsZero) {
  file("old.ortivane");
  struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};  // 1960-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.ortivane").c_str(), times, 0), 0);
  auto l = hoststore::list_host_files(root);
  ASSERT_EQ(l.size(), 1u);
  // The negative time is raised to zero instead of wrapping round to a huge unsigned value.
  EXPECT_EQ(l[0].modified, 0u);
  EXPECT_EQ(l[0].size, 2u);
}

}  // namespace
