/*
 * Drives the window commands through a context built on a TestApp, so that opening, counting and
 * closing windows needs no real display. A launch argument goes in with open_window, is kept in
 * Launches under the new window's label, and comes out once through take_launch from that window.
 * The load, destruction and second-start hooks are called directly, and their effect is read from
 * the app's recorded events. The permission table is checked on its own, without a context.
 */
#include <regex>

#include <gtest/gtest.h>

#include "src/lib/permissions.hpp"
#include "src/lib/shell_commands.hpp"
#include "src/lib/shell_state.hpp"
#include "tests/support/commands.hpp"

namespace {

using support::call;
using support::TestApp;
using Events = std::vector<std::pair<std::string, std::string>>;

// googletest builds a new fixture object for each test, so the window list, the recorded events
// and the stored launches start afresh each time.
class Windows : public testing::Test {
 protected:
  Windows() {
    context.states().put(std::make_shared<lib::PendingImports>());
    context.states().put(std::make_shared<lib::Launches>());
    lib::register_shell_commands(context.table());
  }

  // Opens a window with this launch argument and returns its label.
  std::string open(nlohmann::json body) {
    // The command answers only "null", so the new label has to be found in the app's own list.
    // Taking the last entry relies on new windows being appended at the end.
    auto before = app->window_labels();
    auto answer = call(context, "open_window", std::move(body));
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    auto after = app->window_labels();
    EXPECT_EQ(after.size(), before.size() + 1);
    return after.back();
  }

  // Declared before the context because the context is initialised from it, and members are
  // initialised in declaration order.
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  lib::Context context{app};
};

TEST_F(Windows, LabelsAreFinestraAndARandomVersion4Uuid) {
  // The prefix has 9 characters and the pattern 12+1+3+1+15 = 32 hex digits, which gives the 41
  // checked below. The fixed 4 is the UUID version digit and [89ab] its variant digit; the hyphens
  // of the usual form are absent.
  std::regex form("finestra-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto label = lib::new_window_label();
    EXPECT_EQ(label.size(), 41u);
    EXPECT_TRUE(std::regex_match(label, form)) << label;
    EXPECT_TRUE(seen.insert(label).second);
  }
}

TEST_F(Windows, LaunchIsTakenOnceByItsOwnWindow) {
  // A null launch and an absent one mean the same: a launch is stored, with its three fields null.
  auto empty = open({{"launch", nullptr}});
  auto missing = open(nlohmann::json::object());
  auto terminal = open({{"launch", {{"kind", "terminal"}, {"connectionId", "H1"}, {"other", 5}}}});
  // An array is read by position as connectionId, kind, tabId, while the object form above goes by
  // key and ignores the unknown "other".
  auto moved = open({{"launch", {"H2", "sftp", "T2"}}});

  // "main" was not opened by the command, so nothing is stored for it. That differs from a stored
  // launch whose fields are null, which answers with an object.
  EXPECT_EQ(call(context, "take_launch", {}, "main").text, "null");
  EXPECT_EQ(call(context, "take_launch", {}, empty).text, R"({"connectionId":null,"kind":null,"tabId":null})");
  EXPECT_EQ(call(context, "take_launch", {}, empty).text, "null");
  EXPECT_EQ(call(context, "take_launch", {}, missing).text, R"({"connectionId":null,"kind":null,"tabId":null})");
  EXPECT_EQ(call(context, "take_launch", {}, terminal).text, R"({"connectionId":"H1","kind":"terminal","tabId":null})");
  EXPECT_EQ(call(context, "take_launch", {}, moved).text, R"({"connectionId":"H2","kind":"sftp","tabId":"T2"})");
  EXPECT_EQ(call(context, "take_launch", {}, moved).text, "null");
  // A call without a window is refused by the framework.
  EXPECT_FALSE(call(context, "take_launch", {}, std::nullopt).ok);
}

TEST_F(Windows, MalformedLaunchesMakeNoWindow) {
  // The array form needs exactly three elements, so two and four are both refused, as is a wrong
  // type inside an array or object.
  for (const auto& launch : {nlohmann::json::array({"H", "sftp"}), nlohmann::json::array({"H", "sftp", "T", "x"}),
                             nlohmann::json{{"connectionId", 5}}, nlohmann::json("H1"), nlohmann::json(3),
                             nlohmann::json(true), nlohmann::json::array({1, nullptr, nullptr})}) {
    auto answer = call(context, "open_window", {{"launch", launch}});
    EXPECT_FALSE(answer.ok) << launch;
    EXPECT_NE(answer.text.find("invalid args `launch`"), std::string::npos) << answer.text;
  }
  EXPECT_NE(call(context, "open_window", {{"launch", "x"}}).text.find("struct Launch"), std::string::npos);
  // Only "main" is left: the argument is checked before any window or launch entry comes into
  // being.
  EXPECT_EQ(app->window_labels().size(), 1u);
  EXPECT_TRUE(context.states().get<lib::Launches>()->by_label.empty());
}

TEST_F(Windows, AWindowThatCannotBeBuiltRejectsWithTheReason) {
  app->refuse_windows = true;
  auto answer = call(context, "open_window", {{"launch", nullptr}});
  EXPECT_FALSE(answer.ok);
  // The answer is JSON text, hence the quotes around the reason.
  EXPECT_EQ(answer.text, "\"no display\"");
  EXPECT_TRUE(context.states().get<lib::Launches>()->by_label.empty());
}

TEST_F(Windows, CountFollowsLoadsAndDestruction) {
  auto a = open({{"launch", nullptr}});
  auto b = open({{"launch", nullptr}});
  // "main" counts too, so two opened windows make three.
  EXPECT_EQ(call(context, "window_count", {}).text, "3");
  // Empties the recorded events, so the comparison below sees only those of the two page loads.
  app->take_events();

  // A page load (its start and its finish) announces the count each time.
  lib::on_page_load(context);
  lib::on_page_load(context);
  EXPECT_EQ(app->take_events(), (Events{{"windows-changed", "3"}, {"windows-changed", "3"}}));

  // The destroyed window is still listed when the hook runs, but not counted; its launch is dropped.
  lib::on_window_destroyed(context, a);
  EXPECT_EQ(app->take_events(), (Events{{"windows-changed", "2"}}));
  EXPECT_FALSE(context.states().get<lib::Launches>()->by_label.contains(a));
  EXPECT_TRUE(context.states().get<lib::Launches>()->by_label.contains(b));
  app->close(a);
  EXPECT_EQ(call(context, "window_count", {}).text, "2");
}

TEST_F(Windows, SecondStartBringsMainForwardAndAnnouncesArchives) {
  auto other = open({{"launch", nullptr}});
  // The first argument is the program itself and is skipped, and note.txt fails the extension
  // test, which ignores case. The relative a.ortivane is resolved against the given working
  // directory, giving /home/u/x/a.ortivane.
  lib::on_second_instance(context, {"/usr/bin/ortivane", "/srv/host.ORTIVANE", "note.txt", "a.ortivane"}, "/home/u/x");
  EXPECT_EQ(app->presented, std::vector<std::string>{"main"});
  EXPECT_EQ(app->take_events(), (Events{{"import-files", R"(["/srv/host.ORTIVANE","/home/u/x/a.ortivane"])"}}));

  // Without arguments: brought forward, nothing announced.
  lib::on_second_instance(context, {"/usr/bin/ortivane"}, "/");
  EXPECT_TRUE(app->take_events().empty());

  // "main" closed: the remaining window comes forward.
  app->close("main");
  lib::on_second_instance(context, {"/usr/bin/ortivane", "b.ortivane"}, "/d");
  EXPECT_EQ(app->presented.back(), other);
  EXPECT_EQ(app->take_events(), (Events{{"import-files", R"(["/d/b.ortivane"])"}}));

  // No window at all: the files are dropped.
  app->close(other);
  lib::on_second_instance(context, {"/usr/bin/ortivane", "c.ortivane"}, "/d");
  EXPECT_TRUE(app->take_events().empty());
  // "main" twice and the other window once; the call without windows added nothing.
  EXPECT_EQ(app->presented.size(), 3u);
}

TEST(Permissions, BothWindowKindsGetTheSameGrantsAndNothingElse) {
  struct Case {
    const char* label;
    const char* facility;
    const char* op;
    bool allowed;
  };
  // The label must be exactly "main" or start with "finestra-", even with nothing after the
  // hyphen. "Main" and "finestra" therefore get nothing, not even app.version.
  const Case cases[] = {
      {"main", "window", "destroy", true},
      {"finestra-0123456789abcdef0123456789abcdef", "window", "destroy", true},
      {"finestra-", "window", "close", true},
      {"finestra-anything at all", "process", "exit", true},
      {"main", "window", "set_title", false},
      {"finestra-0123456789abcdef0123456789abcdef", "window", "set_title", false},
      {"main", "window", "create", false},
      {"main", "window", "set_focus", false},
      {"main", "webview", "create_webview", false},
      {"main", "updater", "check", true},
      {"main", "updater", "download_and_install", true},
      {"main", "process", "restart", true},
      {"main", "app", "version", true},
      {"main", "event", "emit_to", true},
      {"main", "dialog", "save", true},
      {"main", "shell", "open", false},
      {"other", "window", "destroy", false},
      {"Main", "app", "version", false},
      {"finestra", "app", "version", false},
      {"", "app", "version", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib::permission_allows(c.label, c.facility, c.op), c.allowed) << c.label << " " << c.facility << "." << c.op;
  EXPECT_NE(lib::permission_refusal_text("window", "set_title").find("window.set_title"), std::string::npos);
}

TEST_F(Windows, PendingImportsAreHandedOutOnce) {
  // The list is shared by the whole program, not kept per window: once one caller has taken it,
  // another window gets an empty array.
  context.states().get<lib::PendingImports>()->paths = {"/a/1.ortivane", "/b/2.ORTIVANE"};
  EXPECT_EQ(call(context, "take_pending_imports", {}).text, R"(["/a/1.ortivane","/b/2.ORTIVANE"])");
  EXPECT_EQ(call(context, "take_pending_imports", {}, "finestra-x").text, "[]");
}

}  // namespace
