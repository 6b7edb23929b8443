// The real program's dialog facility under Xvfb, through the page's bridge: with scripted answers (the test hook
// of --automation) the file and message dialogs answer as a user would, and every request is recorded with what
// the page asked for. Without --automation the hook is ignored.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/desktop_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json read_lines(const fs::path& path) {
  json lines = json::array();
  std::istringstream in(read(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line));
  return lines;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/ortivane-dialog-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const json archive_filter = json::array({{{"name", "Archivio connessioni Ortivane"}, {"extensions", {"ortivane", "json"}}}});

TEST(ProgramDialogs, ScriptedAnswersAndRecordedRequests) {
  if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path chosen = dir.path / "hosts.ortivane";
  const fs::path saved = dir.path / "Server web.ortivane";
  // One answer per dialog, in the order the dialogs are asked; "yes" for a confirmation does not fit.
  std::ofstream(dir.path / "answers.json")
      << json::array({chosen.string(), nullptr, json::array({chosen.string(), (dir.path / "b.json").string()}),
                      saved.string(), nullptr, true, false, nullptr, "yes"})
             .dump();
  const fs::path requests = dir.path / "requests.jsonl";

  auto started = e2e::AppSession::start({.args = {"--dialog-answers", (dir.path / "answers.json").string(),
                                                  "--dialog-requests=" + requests.string()}});
  ASSERT_TRUE(started) << started.error();
  auto& app = **started;
  ASSERT_TRUE(app.wait_ready()) << "the page never marked itself ready";

  // A file chosen, a cancelled folder choice, several files, a save path, a cancelled save.
  EXPECT_EQ(app.plugin("dialog", "open", {{"title", "Importa host"}, {"filters", archive_filter},
                                          {"defaultPath", dir.path.string()}}),
            (json{{"ok", chosen.string()}}));
  EXPECT_EQ(app.plugin("dialog", "open", {{"title", "Scegli una cartella"}, {"directory", true}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(app.plugin("dialog", "open", {{"multiple", true}, {"filters", archive_filter}}),
            (json{{"ok", {chosen.string(), (dir.path / "b.json").string()}}}));
  const json export_filter = json::array({{{"name", "Archivio connessioni Ortivane"}, {"extensions", {"ortivane"}}}});
  EXPECT_EQ(app.plugin("dialog", "save", {{"defaultPath", "Server web.ortivane"}, {"filters", export_filter}}),
            (json{{"ok", saved.string()}}));
  EXPECT_EQ(app.plugin("dialog", "save", json::object()), (json{{"ok", nullptr}}));

  // Message boxes: confirmed, declined, closed.
  EXPECT_EQ(app.plugin("dialog", "confirm", {{"message", "Eliminare “Server web”?"}, {"title", "Elimina"},
                                             {"kind", "warning"}, {"okLabel", "Elimina"}}),
            (json{{"ok", true}}));
  EXPECT_EQ(app.plugin("dialog", "ask", {{"message", "Continuare?"}}), (json{{"ok", false}}));
  EXPECT_EQ(app.plugin("dialog", "message", {{"message", "Fatto."}, {"title", "Esporta host…"}}),
            (json{{"ok", nullptr}}));

  // Unreadable arguments are refused before any dialog and take no answer.
  struct Bad {
    const char* op;
    json args;
  };
  for (const auto& bad : std::vector<Bad>{{"open", {{"filters", "ortivane"}}},
                                          {"open", {{"filters", {{{"name", "x"}, {"extensions", {"*.sh"}}}}}}},
                                          {"open", {{"multiple", "yes"}}},
                                          {"save", {{"defaultPath", 3}}},
                                          {"message", json::object()},
                                          {"confirm", {{"message", "x"}, {"kind", "question"}}}}) {
    auto reply = app.plugin("dialog", bad.op, bad.args);
    EXPECT_TRUE(reply.contains("err")) << bad.op << " " << bad.args.dump() << " -> " << reply.dump();
  }

  // A scripted answer the real dialog could not give, then an empty queue: both fail loudly.
  auto misfit = app.plugin("dialog", "confirm", {{"message", "x"}});
  ASSERT_TRUE(misfit.contains("err")) << misfit.dump();
  EXPECT_NE(misfit["err"].get<std::string>().find("does not fit"), std::string::npos) << misfit.dump();
  auto empty = app.plugin("dialog", "open", json::object());
  ASSERT_TRUE(empty.contains("err")) << empty.dump();
  EXPECT_NE(empty["err"].get<std::string>().find("no scripted dialog answer left"), std::string::npos);

  // An operation the permission set does not grant never reaches the facility.
  auto refused = app.plugin("dialog", "prompt", {{"message", "Nome?"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("dialog.prompt not allowed"), std::string::npos) << refused.dump();

  // What was asked, in order, with the options the page gave.
  json asked = read_lines(requests);
  ASSERT_EQ(asked.size(), 10u) << asked.dump(2);
  EXPECT_EQ(asked[0], (json{{"op", "open"}, {"window", "main"}, {"title", "Importa host"},
                            {"defaultPath", dir.path.string()}, {"filters", archive_filter},
                            {"multiple", false}, {"directory", false}}));
  EXPECT_EQ(asked[1]["title"], "Scegli una cartella");
  EXPECT_EQ(asked[1]["directory"], true);
  EXPECT_EQ(asked[2]["multiple"], true);
  EXPECT_EQ(asked[3], (json{{"op", "save"}, {"window", "main"}, {"title", nullptr},
                            {"defaultPath", "Server web.ortivane"}, {"filters", export_filter}}));
  EXPECT_EQ(asked[4], (json{{"op", "save"}, {"window", "main"}, {"title", nullptr}, {"defaultPath", nullptr},
                            {"filters", json::array()}}));
  EXPECT_EQ(asked[5], (json{{"op", "confirm"}, {"window", "main"}, {"title", "Elimina"},
                            {"message", "Eliminare “Server web”?"}, {"kind", "warning"}, {"okLabel", "Elimina"},
                            {"cancelLabel", nullptr}}));
  EXPECT_EQ(asked[6]["op"], "ask");
  EXPECT_EQ(asked[6]["kind"], "info");
  EXPECT_EQ(asked[7], (json{{"op", "message"}, {"window", "main"}, {"title", "Esporta host…"},
                            {"message", "Fatto."}, {"kind", "info"}, {"okLabel", nullptr}}));
  EXPECT_EQ(asked[8]["op"], "confirm");
  EXPECT_EQ(asked[9]["op"], "open");
}

TEST(ProgramDialogs, PageAlertAndConfirmGoThroughTheFacility) {
  if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path / "answers.json") << json::array({true, nullptr, false}).dump();
  const fs::path requests = dir.path / "requests.jsonl";
  auto started = e2e::AppSession::start({.args = {"--dialog-answers=" + (dir.path / "answers.json").string(),
                                                  "--dialog-requests", requests.string()}});
  ASSERT_TRUE(started) << started.error();
  auto& app = **started;
  ASSERT_TRUE(app.wait_ready()) << "the page never marked itself ready";

  EXPECT_EQ(app.execute("return [window.confirm('Eliminare?'), window.alert('Fatto.') ?? 'closed', "
                        "window.confirm('Di nuovo?')];"),
            json::array({true, "closed", false}));
  json asked = read_lines(requests);
  ASSERT_EQ(asked.size(), 3u) << asked.dump(2);
  EXPECT_EQ(asked[0], (json{{"op", "confirm"}, {"window", "main"}, {"title", nullptr}, {"message", "Eliminare?"},
                            {"kind", "info"}, {"okLabel", nullptr}, {"cancelLabel", nullptr}}));
  EXPECT_EQ(asked[1]["op"], "message");
  EXPECT_EQ(asked[1]["message"], "Fatto.");
  EXPECT_EQ(asked[2]["message"], "Di nuovo?");
}

// Runs the program without a display; answers its exit status and what it wrote.
std::pair<int, std::string> run_without_display(const fs::path& dir, std::vector<std::string> options) {
  const std::string log = (dir / "start.log").string();
  std::vector<std::string> args{e2e::program_path().string(), "--data-dir", (dir / "data").string()};
  args.insert(args.end(), options.begin(), options.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, read(log)};
}

TEST(ProgramDialogs, ScriptNeedsAutomation) {
  if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The options are read before the display is opened, so a start without a display shows the decision.
  std::ofstream(dir.path / "answers.json") << "[\"/etc/passwd\"]";
  auto [status, text] = run_without_display(dir.path, {"--dialog-answers", (dir.path / "answers.json").string()});
  EXPECT_NE(text.find("dialog options are ignored without --automation"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "started without a display";

  // Under --automation a broken script stops the start with the reason, before anything is shown.
  std::ofstream(dir.path / "broken.json") << "{\"not\": \"a list\"}";
  std::tie(status, text) =
      run_without_display(dir.path, {"--automation", "--dialog-answers", (dir.path / "broken.json").string()});
  EXPECT_NE(text.find("the dialog answers must be a JSON list"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

}  // namespace
