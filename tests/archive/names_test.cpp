/*
 * Pins the rules that tie a host's name and folder to its path on disk. One direction turns a free
 * name into a file name that file systems accept; the other decides whether an existing path could
 * belong to a given folder and name. The last test covers the small path helpers: splitting,
 * normalising, display names and which folders may be used.
 */
#include <gtest/gtest.h>

#include "core/hoststore/names.hpp"

namespace {

using hoststore::file_matches;
using hoststore::safe_file_name;

TEST(FileNames, SafeFileName) {
  // Forbidden and control characters become "-", while outer spaces and dots are trimmed, hence
  // "-web" for a tab but "web" for a space. Trimming comes before the check for reserved device
  // names: "nul." becomes "nul" and then "nul-". The cut to 100 characters is followed by another
  // trim: 99 x's, a space and "y" are cut after the space, which then goes. With three-byte
  // characters the 200-byte limit bites first: 66 make 198 bytes, 67 would make 201.
  const std::pair<std::string, std::string> cases[] = {
      {"Server: prod/1", "Server- prod-1"},
      {"  ..hidden  ", "hidden"},
      {"...", "Senza nome"},
      {"", "Senza nome"},
      {"   ", "Senza nome"},
      {"web. . ", "web"},
      {"\tweb", "-web"},
      {" web", "web"},
      {"a*b?c<d>e|f\"g\\h", "a-b-c-d-e-f-g-h"},
      {"del\x7f", "del\x7f"},
      {"con", "con-"},
      {"Lpt3", "Lpt3-"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"con.txt", "con.txt"},
      {"nul.", "nul-"},
      {"Caf\xC3\xA9 \xCE\xA9", "Caf\xC3\xA9 \xCE\xA9"},
      {std::string(101, 'x'), std::string(100, 'x')},
      {std::string(99, 'x') + " y", std::string(99, 'x')},
      // 100 characters of three bytes each would not fit a Linux file name with its extension: 200 bytes.
      {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\xE6\x97\xA5"; return s; }(),
       [] { std::string s; for (int i = 0; i < 66; ++i) s += "\xE6\x97\xA5"; return s; }()},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(safe_file_name(name, "Senza nome"), want) << name;
  EXPECT_EQ(safe_file_name("...", ""), "");
}

TEST(FileNames, FileMatches) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    bool want;
  };
  // The folder must match exactly, the name without regard to case. One space and a whole number
  // may follow the name; a sign is accepted, and thirty digits show that the number need not fit
  // an integer type. An empty name stands for the fallback.
  const Case cases[] = {
      {"Lavoro/web 2.ortivane", "Lavoro", "web", true},
      {"Lavoro/web 2.ortivane", "Lavoro", "Web", true},
      {"Lavoro/web 2.ortivane", "lavoro", "web", false},
      {"Lavoro/web 2.ortivane", "Lavoro", "web 3", false},
      {"Lavoro/web -4.ortivane", "Lavoro", "web", true},
      {"Lavoro/web +4.ortivane", "Lavoro", "web", true},
      {"Lavoro/web 2b.ortivane", "Lavoro", "web", false},
      {"Lavoro/web .ortivane", "Lavoro", "web", false},
      {"Lavoro/web  2.ortivane", "Lavoro", "web", false},
      {"Lavoro/web2.ortivane", "Lavoro", "web", false},
      {"Lavoro/WEB.ORTIVANE", "Lavoro", "web", true},
      {"Senza nome.ortivane", "", "", true},
      {"web 123456789012345678901234567890.ortivane", "", "web", true},
      {"\xCE\xA3\xCE\x91\xCE\xA3.ortivane", "", "\xCF\x83\xCE\xB1\xCF\x82", true},  // final sigma
  };
  for (const auto& c : cases) EXPECT_EQ(file_matches(c.path, c.folder, c.name, "Senza nome"), c.want) << c.path << " / " << c.name;
}

TEST(FileNames, PathsAndDisplayNames) {
  EXPECT_EQ(hoststore::path_components("//a/ /b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hoststore::normal_folder(" Clienti / Roma/ "), "Clienti/Roma");
  EXPECT_EQ(hoststore::normal_folder("Clienti//Roma"), "Clienti/Roma");
  EXPECT_EQ(hoststore::normal_folder(" "), "");
  EXPECT_EQ(hoststore::parent_folder("Clienti/Roma/web.ortivane"), "Clienti/Roma");
  EXPECT_EQ(hoststore::parent_folder("web.ortivane"), "");
  // The extension goes in any letter case, but the number after the name stays; other endings are
  // left alone.
  EXPECT_EQ(hoststore::display_name("Clienti/web 2.ORTIVANE"), "web 2");
  EXPECT_EQ(hoststore::display_name("a.b.ortivane"), "a.b");
  EXPECT_EQ(hoststore::display_name("x.tmp"), "x.tmp");
  EXPECT_EQ(hoststore::display_name("Lavoro/.ortivane"), "");
  EXPECT_EQ(hoststore::disk_path("/r", "a//b c/x.ortivane"), std::filesystem::path("/r/a/b c/x.ortivane"));
  // A folder is refused for a "." or ".." part, a colon or a backslash; "..." is an ordinary name
  // and the empty path is the top.
  for (const char* p : {"a/../b", "..", "C:", "x\\y", "a/./b"}) EXPECT_FALSE(hoststore::usable_folder(p)) << p;
  for (const char* p : {"a/.../b", "a b/c", "Clienti/Roma", ""}) EXPECT_TRUE(hoststore::usable_folder(p)) << p;
}

}  // namespace
