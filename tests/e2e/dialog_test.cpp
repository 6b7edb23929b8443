// The real program's dialog facility under Xvfb, through the page's bridge: with scripted answers (the test hook
// of --automation) the file and message dialogs answer as a user would, and every request is recorded with what
// the page asked for, the page's own alert and confirm included. Without a script the real GTK dialogs show, modal
// to the calling window, and are answered with keys (xdotool). Without --automation the hook is ignored.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/desktop_session.hpp"
#include "tests/support/child.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
  ASSERT_TRUE(app.wait_ready()) << "the page never marked itself ready; " << app.diagnosis();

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

  // What was asked, in order, with the options the page gave and the folder each file dialog opens in: its
  // default folder; a folder choice without one in the home folder (GTK's own start, "Recent", lists no folder to
  // choose); others where GTK starts them.
  json asked = e2e::dialog_requests(requests);
  ASSERT_EQ(asked.size(), 10u) << asked.dump(2);
  EXPECT_EQ(asked[0], (json{{"op", "open"}, {"window", "main"}, {"title", "Importa host"},
                            {"defaultPath", dir.path.string()}, {"opensIn", dir.path.string()},
                            {"filters", archive_filter}, {"multiple", false}, {"directory", false}}));
  EXPECT_EQ(asked[1]["title"], "Scegli una cartella");
  EXPECT_EQ(asked[1]["directory"], true);
  EXPECT_EQ(asked[1]["opensIn"], (app.root() / "home").string());
  EXPECT_EQ(asked[2]["multiple"], true);
  EXPECT_EQ(asked[2]["opensIn"], nullptr);
  EXPECT_EQ(asked[3], (json{{"op", "save"}, {"window", "main"}, {"title", nullptr},
                            {"defaultPath", "Server web.ortivane"}, {"opensIn", nullptr}, {"filters", export_filter}}));
  EXPECT_EQ(asked[4], (json{{"op", "save"}, {"window", "main"}, {"title", nullptr}, {"defaultPath", nullptr},
                            {"opensIn", nullptr}, {"filters", json::array()}}));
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
  ASSERT_TRUE(app.wait_ready()) << "the page never marked itself ready; " << app.diagnosis();

  EXPECT_EQ(app.execute("return [window.confirm('Eliminare?'), window.alert('Fatto.') ?? 'closed', "
                        "window.confirm('Di nuovo?')];"),
            json::array({true, "closed", false}));
  json asked = e2e::dialog_requests(requests);
  ASSERT_EQ(asked.size(), 3u) << asked.dump(2);
  EXPECT_EQ(asked[0], (json{{"op", "confirm"}, {"window", "main"}, {"title", nullptr}, {"message", "Eliminare?"},
                            {"kind", "info"}, {"okLabel", nullptr}, {"cancelLabel", nullptr}}));
  EXPECT_EQ(asked[1]["op"], "message");
  EXPECT_EQ(asked[1]["message"], "Fatto.");
  EXPECT_EQ(asked[2]["message"], "Di nuovo?");
}

// Runs a command with the session's display; answers what it printed, trimmed.
std::string on_display(const e2e::AppSession& app, const std::string& command) {
  std::string display;
  for (const auto& entry : app.environment())
    if (entry.starts_with("DISPLAY=")) display = entry.substr(8);
  std::string out;
  if (FILE* pipe = ::popen(("DISPLAY='" + display + "' " + command + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// The X window of a title, once it is shown.
std::string wait_window(const e2e::AppSession& app, const std::string& title) {
  for (int i = 0; i < 500; ++i) {
    auto id = on_display(app, "xdotool search --onlyvisible --name '^" + title + "$'");
    if (!id.empty()) return id.substr(0, id.find('\n'));
    ::usleep(20000);
  }
  return "";
}

TEST(ProgramDialogs, RealBoxesAreModalToTheCallingWindowAndAnswer) {
  if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  if (::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto started = e2e::AppSession::start();
  ASSERT_TRUE(started) << started.error();
  auto& app = **started;
  ASSERT_TRUE(app.wait_ready()) << "the page never marked itself ready; " << app.diagnosis();
  const std::string main_window = wait_window(app, "Ortivane");
  ASSERT_FALSE(main_window.empty());

  // Each dialog is asked without waiting; its answer lands in window.__answers.
  auto ask = [&](const std::string& op, const json& args) {
    app.execute(R"(const [op, args] = arguments;
      window.__answers = window.__answers || [];
      window.webkit.messageHandlers.ortivane.postMessage({kind: "plugin", plugin: "dialog", op, args})
        .then((reply) => window.__answers.push(JSON.parse(reply)));)",
                json::array({op, args}));
  };
  auto answer = [&](size_t index) {
    EXPECT_TRUE(app.wait_for("return (window.__answers || []).length > " + std::to_string(index) + ";"));
    return app.execute("return window.__answers[arguments[0]];", json::array({index}));
  };

  // A question: modal to the calling window, and Enter on it is the cautious answer.
  ask("confirm", {{"message", "Eliminare il file di prova?"}, {"title", "Conferma di prova"}});
  std::string box = wait_window(app, "Conferma di prova");
  ASSERT_FALSE(box.empty()) << "the message box was not shown";
  char main_hex[32];
  std::snprintf(main_hex, sizeof main_hex, "0x%lx", std::stoul(main_window));
  auto transient = on_display(app, "xprop -id " + box + " WM_TRANSIENT_FOR");
  EXPECT_TRUE(transient.ends_with(std::string("# ") + main_hex)) << transient << " / main " << main_hex;
  on_display(app, "xdotool windowfocus --sync " + box + " key --clearmodifiers Return");
  EXPECT_EQ(answer(0), (json{{"ok", false}}));

  // Save: Enter takes the default name in the default folder.
  ask("save", {{"title", "Salvataggio di prova"}, {"defaultPath", (dir.path / "Server web.ortivane").string()}});
  std::string chooser = wait_window(app, "Salvataggio di prova");
  ASSERT_FALSE(chooser.empty()) << "the save dialog was not shown";
  on_display(app, "xdotool windowfocus --sync " + chooser + " key --clearmodifiers Return");
  EXPECT_EQ(answer(1), (json{{"ok", (dir.path / "Server web.ortivane").string()}}));

  // Open, cancelled with Escape.
  ask("open", {{"title", "Apertura di prova"}, {"defaultPath", dir.path.string()}});
  chooser = wait_window(app, "Apertura di prova");
  ASSERT_FALSE(chooser.empty()) << "the open dialog was not shown";
  on_display(app, "xdotool windowfocus --sync " + chooser + " key --clearmodifiers Escape");
  EXPECT_EQ(answer(2), (json{{"ok", nullptr}}));

  // A folder choice opens in a real folder, where Enter chooses it: the one given, else the home folder (in GTK's
  // own start, "Recent", there is no folder to choose and Enter does nothing).
  const fs::path home = app.root() / "home";
  ASSERT_TRUE(fs::is_directory(home));
  struct Case {
    const char* title;
    json args;
    fs::path chosen;
  };
  const std::vector<Case> folders = {
      {"Cartella data", {{"directory", true}, {"defaultPath", dir.path.string()}}, dir.path},
      {"Cartella senza partenza", {{"directory", true}}, home},
  };
  for (std::size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(folders[i].title);
    json args = folders[i].args;
    args["title"] = folders[i].title;
    ask("open", args);
    chooser = wait_window(app, folders[i].title);
    ASSERT_FALSE(chooser.empty()) << "the folder dialog was not shown";
    on_display(app, "xdotool windowfocus --sync " + chooser + " key --clearmodifiers Return");
    EXPECT_EQ(answer(3 + i), (json{{"ok", folders[i].chosen.string()}}));
  }
}


TEST(ProgramDialogs, ScriptNeedsAutomation) {
  if (auto missing = e2e::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The options are read before the display is opened, so a start without a display shows the decision.
  std::ofstream(dir.path / "answers.json") << "[\"/etc/passwd\"]";
  auto [status, text] = e2e::run_without_display(dir.path, {"--dialog-answers", (dir.path / "answers.json").string()});
  EXPECT_NE(text.find("dialog options are ignored without --automation"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "started without a display";

  // Under --automation a broken script stops the start with the reason, before anything is shown.
  std::ofstream(dir.path / "broken.json") << "{\"not\": \"a list\"}";
  std::tie(status, text) =
      e2e::run_without_display(dir.path, {"--automation", "--dialog-answers", (dir.path / "broken.json").string()});
  EXPECT_NE(text.find("the dialog answers must be a JSON list"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

}  // namespace
