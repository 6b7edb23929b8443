// The data and portable folder rules, each case in a child process of its own: the portable folder is computed
// once per process, and the cases change the environment.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "src/lib/folders.hpp"

namespace {

namespace fs = std::filesystem;

struct Folders {
  std::string portable;  // "-" for none
  std::string data;      // the data folder, or "!" and the error text
};

// Runs the two operations in a fresh child with exactly the given variables set (the rest of the relevant ones
// unset) and returns what they answered.
Folders in_child(const std::map<std::string, std::string>& vars) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const char* name : {"ORTIVANE_DATA_DIR", "ORTIVANE_PORTABLE_DIR", "XDG_CONFIG_HOME", "HOME"}) unsetenv(name);
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    const auto& portable = portable::portable_data_dir();
    auto data = lib::data_dir();
    std::string out = (portable ? portable->string() : std::string("-")) + "\n" +
                      (data ? data->string() : "!" + data.error()) + "\n";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto newline = text.find('\n');
  return {text.substr(0, newline), text.substr(newline + 1, text.size() - newline - 2)};
}

TEST(Folders, EnvironmentCases) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    Folders expected;
  };
  const Case cases[] = {
      {"explicit data folder", {{"ORTIVANE_DATA_DIR", "/d"}, {"HOME", "/h"}}, {"-", "/d"}},
      {"explicit empty data folder", {{"ORTIVANE_DATA_DIR", ""}}, {"-", ""}},
      {"data folder wins over portable", {{"ORTIVANE_DATA_DIR", "/d"}, {"ORTIVANE_PORTABLE_DIR", "/p"}}, {"-", "/d"}},
      {"portable folder, even missing", {{"ORTIVANE_PORTABLE_DIR", "/no/such/p"}}, {"/no/such/p", "/no/such/p"}},
      {"empty portable folder", {{"ORTIVANE_PORTABLE_DIR", ""}}, {"", ""}},
      {"relative stays relative", {{"ORTIVANE_PORTABLE_DIR", "rel/p"}}, {"rel/p", "rel/p"}},
      {"XDG config folder", {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, {"-", "/x/Ortivane"}},
      {"home config folder", {{"HOME", "/h"}}, {"-", "/h/.config/Ortivane"}},
      {"empty XDG falls back to home", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, {"-", "/h/.config/Ortivane"}},
      {"no folder at all", {}, {"-", "!variabile APPDATA assente"}},
  };
  for (const auto& c : cases) {
    auto got = in_child(c.vars);
    EXPECT_EQ(got.portable, c.expected.portable) << c.what;
    EXPECT_EQ(got.data, c.expected.data) << c.what;
  }

  // "Dati" beside the executable turns the portable edition on when it is a folder, not when it is a file. In
  // the same test as the cases above: they must not see it, and CTest runs tests of one program in parallel.
  auto dati = fs::read_symlink("/proc/self/exe").parent_path() / "Dati";
  fs::remove_all(dati);

  std::ofstream(dati) << "not a folder";
  EXPECT_EQ(in_child({{"HOME", "/h"}}).portable, "-");
  fs::remove(dati);

  fs::create_directory(dati);
  auto got = in_child({{"HOME", "/h"}});
  EXPECT_EQ(got.portable, dati.string());
  EXPECT_EQ(got.data, dati.string());
  EXPECT_EQ(in_child({{"ORTIVANE_DATA_DIR", "/d"}}).portable, "-");
  fs::remove_all(dati);
}

TEST(Folders, ArchiveArguments) {
  auto got = lib::collect_archive_args(
      {"/bin/x.ortivane", "Hosts.ORTIVANE", "hosts.Ortivane", "hosts.ortivane.bak", "hosts.ortivanex", "ortivane",
       ".ortivane", "/abs/a.ortivane", "--flag", "Hosts.ORTIVANE", "ÀB.ORTİVANE"},
      "/work");
  std::vector<std::string> expected = {"/work/Hosts.ORTIVANE", "/work/hosts.Ortivane", "/work/.ortivane",
                                       "/abs/a.ortivane", "/work/Hosts.ORTIVANE"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(lib::collect_archive_args({"/bin/x"}, "/work").empty());
}

}  // namespace
