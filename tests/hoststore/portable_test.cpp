// The portable edition remembers a hosts folder beside its own folder as a relative text. The portable folder
// is fixed once per process, so this runs the headless command runner as a separate process.
#include <cstdio>

#include "tests/hoststore/fixture.hpp"

namespace {

std::string run(const std::string& env, const std::string& requests) {
  const std::string tool = std::string(ORTIVANE_BINARY_DIR) + "/tools/ortivane-invoke";
  std::string command = "printf '%s\\n' " + requests + " | env -u ORTIVANE_DATA_DIR " + env + " " + tool;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Portable : public ScratchFolder {};

TEST_F(Portable, FoldersBesideThePortableFolderAreRememberedRelatively) {
  if (!fs::exists(std::string(ORTIVANE_BINARY_DIR) + "/tools/ortivane-invoke"))
    GTEST_SKIP() << "tools/ortivane-invoke is not built";
  const auto app = base / "App";
  fs::create_directories(app / "Dati");
  const auto chosen = app / "Host" / "Sub";
  const std::string env = "ORTIVANE_PORTABLE_DIR='" + (app / "Dati").string() + "'";
  auto request = nlohmann::json{{"id", 1}, {"cmd", "store_choose_root"},
                                {"args", {{"root", chosen.string()}, {"current", nlohmann::json::object()}}}};
  run(env, "'" + request.dump() + "'");
  EXPECT_EQ(slurp(app / "Dati" / "settings.json"), "{\n  \"hostsRoot\": \"Host/Sub\"\n}");

  // Moved elsewhere, the copy finds its folder again beside itself.
  const auto moved = base / "Moved";
  fs::rename(app, moved);
  fs::create_directories(moved / "Host" / "Sub");
  auto start = nlohmann::json{{"id", 2}, {"cmd", "store_start"}, {"args", {{"untitled", ""}}}};
  auto out = run("ORTIVANE_PORTABLE_DIR='" + (moved / "Dati").string() + "'", "'" + start.dump() + "'");
  EXPECT_NE(out.find("\"root\":" + nlohmann::json((moved / "Host" / "Sub").string()).dump()), std::string::npos)
      << out;

  // A folder elsewhere is remembered whole.
  auto other = nlohmann::json{{"id", 3}, {"cmd", "store_choose_root"},
                              {"args", {{"root", (base / "Other").string()}, {"current", nlohmann::json::object()}}}};
  run("ORTIVANE_PORTABLE_DIR='" + (moved / "Dati").string() + "'", "'" + other.dump() + "'");
  EXPECT_EQ(slurp(moved / "Dati" / "settings.json"),
            "{\n  \"hostsRoot\": " + nlohmann::json((base / "Other").string()).dump() + "\n}");
}

}  // namespace
