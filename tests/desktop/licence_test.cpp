// The licence file generator (scripts/licenze) on a small front-end folder, and the check that the built
// program names every Debian package whose library it needs.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/desktop/assets.hpp"
#include "tests/support/child.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kEq(78, '=');
const std::string kDash(78, '-');
const std::string kHeader =
    "Ortivane per Linux \u2014 software di terze parti e testi delle licenze\n"
    "Generato da scripts/licenze dai file di licenza dei pacchetti inclusi nel programma.\n\n";
const std::string kClosing =
    "Pacchetti senza file di licenza propri: la licenza \u00e8 quella indicata nel loro manifesto;\n"
    "i testi completi di queste licenze sono riportati sopra (usati anche da altri pacchetti).\n";

const std::string kMit =
    "MIT License\n\nPermission is hereby granted, free of charge, to any person obtaining a copy of this "
    "software.\n";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  support::write_file(path, text, 0644);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A front-end folder: alpha and beta share one licence text, beta also ships a notice (with CRLF line ends,
// which the file turns into LF), gamma (needed by beta, installed beside it) ships no licence file, and the
// development-only zeta and the unused omega must not be listed.
void make_front_end(const fs::path& root) {
  write(root / "package.json",
        R"({"name":"fixture","dependencies":{"alpha":"1.0.0","beta":"^2"},"devDependencies":{"zeta":"1"}})");
  write(root / "node_modules/alpha/package.json", R"({"name":"alpha","version":"1.0.0","license":"MIT"})");
  write(root / "node_modules/alpha/LICENSE", kMit);
  write(root / "node_modules/alpha/README.md", "not a licence\n");
  write(root / "node_modules/beta/package.json",
        R"({"name":"beta","version":"2.0.0","license":"MIT","dependencies":{"gamma":"^3"}})");
  write(root / "node_modules/beta/LICENCE.md", kMit);
  write(root / "node_modules/beta/NOTICE", "Beta includes code by\r\nsomeone else.");
  write(root / "node_modules/beta/node_modules/gamma/package.json",
        R"({"name":"gamma","version":"3.1.0","license":"MIT OR Apache-2.0"})");
  write(root / "node_modules/beta/node_modules/gamma/index.js", "export {}\n");
  write(root / "node_modules/zeta/package.json", R"({"name":"zeta","version":"1.0.0","license":"ISC"})");
  write(root / "node_modules/zeta/LICENSE", "zeta licence\n");
  write(root / "node_modules/omega/package.json", R"({"name":"omega","version":"9.0.0"})");
  write(root / "node_modules/omega/COPYING", "omega licence\n");
}

std::string script() { return std::string(ORTIVANE_SOURCE_DIR) + "/scripts/licenze"; }

TEST(LicenceFile, ListsTheFrontEndAndDebianPackages) {
  if (!support::have_program("node")) GTEST_SKIP() << "node is not installed";
  if (!support::have_program("dpkg-query")) GTEST_SKIP() << "dpkg-query is not available (not a Debian system)";
  support::TempDir dir;
  make_front_end(dir.path() / "ui");

  // A real installed Debian package: its version and copyright file as dpkg has them.
  std::string version;
  ASSERT_EQ(support::run({"dpkg-query", "-W", "-f=${Version}", "libbrotli1"}, &version), 0) << version;
  std::string copyright = support::read_file("/usr/share/doc/libbrotli1/copyright");
  if (!copyright.ends_with("\n")) copyright += "\n";

  fs::path out = dir.path() / "out" / "licenze.txt";
  std::string output;
  ASSERT_EQ(support::run({script(), "--npm-root", (dir.path() / "ui").string(), "--debian", "libbrotli1", "--out",
                          out.string()},
                         &output),
            0)
      << output;

  std::string expected = kHeader;
  expected += kEq + "\nalpha 1.0.0 (npm), beta 2.0.0 (npm)\n" + kDash + "\n" + kMit + "\n";
  expected += kEq + "\nbeta 2.0.0 (npm)\n" + kDash + "\nBeta includes code by\nsomeone else.\n\n";
  expected += kEq + "\nlibbrotli1 " + trimmed(version) + "\n" + kDash + "\n" + copyright + "\n";
  expected += kEq + "\n" + kClosing + "gamma 3.1.0: MIT OR Apache-2.0\n";
  EXPECT_EQ(support::read_file(out), expected);

  // The same inputs give the same bytes.
  fs::path again = dir.path() / "again.txt";
  ASSERT_EQ(support::run({script(), "--debian", "libbrotli1", "--npm-root", (dir.path() / "ui").string(), "--out",
                          again.string()}),
            0);
  EXPECT_EQ(support::read_file(again), expected);
}

// A package the file cannot account for stops the build instead of leaving it out.
TEST(LicenceFile, RefusesPackagesWithoutLicence) {
  if (!support::have_program("node")) GTEST_SKIP() << "node is not installed";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;  // file under the front end -> new content ("" removes)
    std::vector<std::string> debian;
  };
  const Case cases[] = {
      {"dependency not installed", {{"node_modules/beta/node_modules/gamma/package.json", ""}}, {}},
      {"neither licence file nor expression",
       {{"node_modules/beta/node_modules/gamma/package.json", R"({"name":"gamma","version":"3.1.0"})"}},
       {}},
      {"Debian package not installed", {}, {"ortivane-no-such-package"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    make_front_end(dir.path() / "ui");
    for (const auto& [file, content] : c.changes) {
      if (content.empty()) fs::remove(dir.path() / "ui" / file);
      else write(dir.path() / "ui" / file, content);
    }
    std::vector<std::string> argv{script(), "--npm-root", (dir.path() / "ui").string(), "--out",
                                  (dir.path() / "licenze.txt").string()};
    if (!c.debian.empty()) {
      argv.push_back("--debian");
      argv.insert(argv.end(), c.debian.begin(), c.debian.end());
    }
    std::string output;
    EXPECT_NE(support::run(argv, &output), 0) << output;
    EXPECT_FALSE(fs::exists(dir.path() / "licenze.txt"));
    EXPECT_NE(output.find("licenze: "), std::string::npos) << output;
  }
}

// The packages named in the packed licence file (their names, without version or source).
std::set<std::string> named_packages() {
  std::set<std::string> names;
  auto licence = desktop::lookup_asset(desktop::embedded_assets(), "/licenze.txt");
  if (!licence || licence->path != "/licenze.txt") return names;
  std::istringstream lines(licence->bytes);
  std::string previous, line;
  while (std::getline(lines, line)) {
    if (previous == kEq) {
      std::size_t start = 0;
      while (start < line.size()) {
        auto end = line.find(", ", start);
        if (end == std::string::npos) end = line.size();
        auto item = line.substr(start, end - start);
        names.insert(item.substr(0, item.find(' ')));
        start = end + 2;
      }
    }
    previous = line;
  }
  return names;
}

// The paths under which dpkg may know an installed file: as found and as resolved, with and without the /usr
// prefix (Debian 12 merges /lib into /usr/lib).
std::vector<std::string> known_paths(const std::string& file) {
  std::vector<std::string> paths{file};
  std::error_code ec;
  auto real = fs::canonical(file, ec);
  if (!ec) paths.push_back(real.string());
  for (std::size_t i = 0, n = paths.size(); i < n; ++i)
    paths.push_back(paths[i].starts_with("/usr/") ? paths[i].substr(4) : "/usr" + paths[i]);
  return paths;
}

// The owning Debian package of each path dpkg knows, from one query ("pkg:arch: /path" lines).
std::map<std::string, std::string> owners(const std::vector<std::string>& paths) {
  std::vector<std::string> argv{"dpkg-query", "-S"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  std::string output;
  support::run(argv, &output);  // fails for the paths it does not know, answers the others
  std::map<std::string, std::string> result;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(": /");
    if (colon == std::string::npos) continue;
    auto package = line.substr(0, std::min(colon, line.find(", ")));
    result[line.substr(colon + 2)] = package.substr(0, package.find(':'));
  }
  return result;
}

// Adding a library to the program without its licence text fails here.
TEST(LicenceFile, NamesEveryLibraryTheProgramNeeds) {
  fs::path program = fs::path(ORTIVANE_BINARY_DIR) / "src/desktop/ortivane";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  if (!support::have_program("readelf") || !support::have_program("ldd") || !support::have_program("dpkg-query"))
    GTEST_SKIP() << "readelf, ldd or dpkg-query is missing";
  auto named = named_packages();
  ASSERT_FALSE(named.empty()) << "no licence file in the store";

  std::string dynamic, resolved;
  ASSERT_EQ(support::run({"readelf", "-d", "-W", program.string()}, &dynamic), 0) << dynamic;
  ASSERT_EQ(support::run({"ldd", program.string()}, &resolved), 0) << resolved;
  std::istringstream needed_lines(dynamic);
  std::vector<std::pair<std::string, std::string>> libraries;  // name, path
  std::vector<std::string> queries;
  for (std::string line; std::getline(needed_lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    auto open = line.find('[');
    auto close = line.find(']', open);
    ASSERT_NE(close, std::string::npos) << line;
    std::string library = line.substr(open + 1, close - open - 1);
    // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)"
    auto at = resolved.find("\t" + library + " => ");
    ASSERT_NE(at, std::string::npos) << library << ": ldd does not resolve it";
    auto path_start = at + library.size() + 5;
    auto path = resolved.substr(path_start, resolved.find(' ', path_start) - path_start);
    libraries.emplace_back(library, path);
    for (auto& p : known_paths(path)) queries.push_back(std::move(p));
  }
  auto owner = owners(queries);
  int checked = 0;
  for (const auto& [library, path] : libraries) {
    SCOPED_TRACE(library);
    std::string package;
    for (const auto& p : known_paths(path))
      if (owner.contains(p)) package = owner[p];
    ASSERT_FALSE(package.empty()) << path << " belongs to no Debian package";
    EXPECT_TRUE(named.contains(package)) << package << " (for " << path << ") is not in /licenze.txt";
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
