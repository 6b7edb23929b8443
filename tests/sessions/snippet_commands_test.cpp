/*
 * Calls the snippet commands the way a window does, by name with json arguments, and checks three
 * results: the answer, the files in the hosts folder and the snippets-changed events. The store
 * holds the folder in use and the cache the last known list; the context hands both to the
 * commands, so they must be put there before a call. Reading the events also empties them, so each
 * check covers what happened since the one before. Most tests set the folder directly in the
 * store, while one goes through the store's real start.
 */
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/archive/atomic.hpp"
#include "core/hoststore/store.hpp"
#include "src/hoststore/commands.hpp"
#include "src/hoststore/store.hpp"
#include "src/lib/invoke.hpp"
#include "src/sessions/commands.hpp"
#include "src/sessions/registry.hpp"
#include "tests/support/child.hpp"
#include "tests/support/commands.hpp"
#include "tests/support/folder_away.hpp"

namespace {

namespace fs = std::filesystem;

// Capitals and no braces: the form in which ids are written into snippets and file names, so it
// can be compared with both directly.
constexpr const char* id_a = "0F1E2D3C-4B5A-4978-8897-A6B5C4D3E2F1";

class SnippetCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Trashed files go to a trash of this test run, not the account's.
    static support::TempDir data("snippet-trash");
    // The folder is static, so it outlives this function and the variable stays valid while later
    // tests run. The suite derived from this class comes through here again and gets the same
    // folder.
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
  // The commands of both modules are registered, as the tests use snippets_ and store_ commands
  // together.
  void SetUp() override {
    context->states().put(store);
    context->states().put(cache);
    sessions::register_commands(context->table());
    hoststore::register_commands(context->table());
  }
  void use_folder(const fs::path& folder) {
    // The store is shared with the commands, so its state is changed only under its mutex.
    std::lock_guard lock(store->mutex);
    hoststore::open(store->state.host, folder);
  }
  support::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return support::call(*context, name, std::move(args));
  }
  // Takes all recorded events away, also those of other names, which are dropped here. A payload
  // is the list as json text, so callers parse it.
  std::vector<std::string> snippet_events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : app->take_events())
      if (name == "snippets-changed") out.push_back(payload);
    return out;
  }
  void write(const std::string& name, const std::string& text) { support::write_file(dir.path() / name, text, 0644); }

  // The app must be declared before the context, which is built from it.
  support::TempDir dir{"snippet-commands"};
  std::shared_ptr<support::TestApp> app = std::make_shared<support::TestApp>();
  std::unique_ptr<lib::Context> context = std::make_unique<lib::Context>(app);
  std::shared_ptr<hoststore::Store> store = std::make_shared<hoststore::Store>();
  std::shared_ptr<sessions::SnippetCache> cache = std::make_shared<sessions::SnippetCache>();
};

TEST_F(SnippetCommands, WithoutAHostsFolder) {
  {
    std::lock_guard lock(cache->mutex);
    // Puts a stale entry in the cache, so finding it empty later shows that listing replaced the
    // contents and did not just answer an empty list.
    cache->list.resize(1);
  }
  auto list = call("snippets_list");
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.text, "[]");
  EXPECT_TRUE(cache->list.empty());
  const nlohmann::json missing = {{"key", "Nessuna cartella degli host."}, {"arg", nullptr}, {"arg2", nullptr}};
  auto save = call("snippets_save", {{"snippet", {{"id", id_a}}}});
  EXPECT_FALSE(save.ok);
  EXPECT_EQ(save.json(), missing);
  auto del = call("snippets_delete", {{"id", id_a}});
  EXPECT_FALSE(del.ok);
  EXPECT_EQ(del.json(), missing);
  // None of the three calls announces anything when there is no folder.
  EXPECT_TRUE(snippet_events().empty());
}

TEST_F(SnippetCommands, SaveAnswersTheSavedSnippetAndAnnouncesTheList) {
  use_folder(dir.path());
  // The file is not named after its id, so the snippet in it can only be known from its contents.
  write("B.ortivanesnippet", R"({"id": "11111111-2222-4333-8444-555555555555", "label": "zeta"})");
  // The id comes with blanks, braces and small letters and must be brought to the form of `id_a`.
  // The label loses its outer blanks, while the script keeps its own because they can matter to a
  // shell.
  auto saved = call("snippets_save", {{"snippet", {{"id", " {0f1e2d3c-4b5a-4978-8897-a6b5c4d3e2f1} "},
                                                   {"label", "  alpha "}, {"package", ""},
                                                   {"script", " ls \n"}, {"color", {1, 2}}}}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // Compared as text to fix the key order as well: version is added in front, and the unknown key
  // color is carried through at the end.
  EXPECT_EQ(saved.text, std::string(R"({"version":1,"id":")") + id_a +
                            R"(","label":"alpha","package":"","script":" ls \n","color":[1,2]})");
  EXPECT_TRUE(fs::exists(dir.path() / (std::string(id_a) + ".ortivanesnippet")));
  auto events = snippet_events();
  // One save gives one event, and it holds the whole list, including the snippet that was already
  // on disk.
  ASSERT_EQ(events.size(), 1u);
  auto list = nlohmann::json::parse(events[0]);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "alpha");
  EXPECT_EQ(list[1]["label"], "zeta");
  // Listing answers the same and announces nothing.
  auto listed = call("snippets_list");
  EXPECT_EQ(nlohmann::json::parse(listed.text), list);
  EXPECT_TRUE(snippet_events().empty());
}

TEST_F(SnippetCommands, BadSnippetsAndFailedWritesChangeNothing) {
  use_folder(dir.path());
  // In turn: no id, an id that cannot be read, a version that is text and not a number, and a
  // value that is not an object. All are refused as arguments, before anything is written.
  for (auto bad : {nlohmann::json{{"label", "no id"}}, nlohmann::json{{"id", "nope"}},
                   nlohmann::json{{"id", id_a}, {"version", "1"}}, nlohmann::json::array()}) {
    auto answer = call("snippets_save", {{"snippet", bad}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("invalid args `snippet`"), std::string::npos) << answer.text;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A folder in the way of the snippet's file: the writer's failure.
  fs::create_directory(dir.path() / (std::string(id_a) + ".ortivanesnippet"));
  auto failed = call("snippets_save", {{"snippet", {{"id", id_a}}}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.json()["key"], "Salvataggio non riuscito: %@");
  // The reason is the system's own text, so only its type is checked.
  EXPECT_TRUE(failed.json()["arg"].is_string());
  EXPECT_TRUE(snippet_events().empty());

  // A hosts folder that turned into a file cannot take the snippet.
  write("plain", "x");
  // The path still exists but is no folder, which gives another error key than a failed write
  // inside a working folder.
  use_folder(dir.path() / "plain");
  failed = call("snippets_save", {{"snippet", {{"id", id_a}}}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.json()["key"], hoststore::write_gone_key);
  // The expected reason is built from the error number, so the test does not depend on the
  // system's wording.
  EXPECT_EQ(failed.json()["arg"], archive::os_error_text(ENOTDIR));
  EXPECT_TRUE(snippet_events().empty());
}

TEST_F(SnippetCommands, DeleteTakesTheSnippetAndItsCopiesAway) {
  use_folder(dir.path());
  std::string body = std::string(R"({"id": ")") + id_a + R"(", "label": "x"})";
  write(std::string(id_a) + ".ortivanesnippet", body);
  // A copy under another name with the same id inside. Deleting goes by the id in the contents and
  // must take both files.
  write(std::string(id_a) + " (1).ortivanesnippet", body);
  write("other.ortivanesnippet", R"({"id": "11111111-2222-4333-8444-555555555555"})");

  // An id with blanks around it is not read as an id: nothing goes, the list is announced.
  auto blanks = call("snippets_delete", {{"id", std::string(" ") + id_a}});
  EXPECT_TRUE(blanks.ok);
  EXPECT_EQ(blanks.text, "null");
  auto events = snippet_events();
  ASSERT_EQ(events.size(), 1u);
  // Three files but two snippets, because the two files with the same id are listed once.
  EXPECT_EQ(nlohmann::json::parse(events[0]).size(), 2u);

  auto deleted = call("snippets_delete", {{"id", id_a}});
  EXPECT_TRUE(deleted.ok) << deleted.text;
  EXPECT_FALSE(fs::exists(dir.path() / (std::string(id_a) + ".ortivanesnippet")));
  EXPECT_FALSE(fs::exists(dir.path() / (std::string(id_a) + " (1).ortivanesnippet")));
  events = snippet_events();
  ASSERT_EQ(events.size(), 1u);
  // What remains is the snippet with the other id.
  EXPECT_EQ(nlohmann::json::parse(events[0]).size(), 1u);

  // Deleting what is already gone answers null and announces the current list.
  auto again = call("snippets_delete", {{"id", id_a}});
  EXPECT_TRUE(again.ok);
  // The event is sent even though nothing was removed, so a window with an old list still catches
  // up.
  EXPECT_EQ(snippet_events().size(), 1u);
}

TEST_F(SnippetCommands, AFailedDeleteIsReported) {
  use_folder(dir.path());
  auto path = dir.path() / (std::string(id_a) + ".ortivanesnippet");
  write(path.filename(), std::string(R"({"id": ")") + id_a + R"("})");
  // An immutable file cannot be removed even by root, unlike one protected by permissions alone.
  // Setting the flag needs rights and a file system that has it, hence the skip.
  if (support::run({"chattr", "+i", path.string()}) != 0)
    GTEST_SKIP() << "chattr +i is not available here: no way to make a file that cannot be removed";
  auto answer = call("snippets_delete", {{"id", id_a}});
  // Taken off before the first ASSERT, which could leave the test early and keep the temporary
  // folder from being removed.
  support::run({"chattr", "-i", path.string()});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.json()["key"], "Impossibile eliminare %@");
  EXPECT_EQ(answer.json()["arg"], path.string());
  // Windows still learn the list, which holds the snippet.
  auto events = snippet_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0]).size(), 1u);
}

// A fresh data folder: the store's start makes the internal hosts folder, and a snippet goes into it before any
// host was saved.
TEST_F(SnippetCommands, AFreshDataFolderTakesSnippetsBeforeAnyHost) {
  support::TempDir data("snippet-fresh-data");
  const char* before = std::getenv("ORTIVANE_DATA_DIR");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the same
  // variable.
  const std::string kept = before ? before : "";
  setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  auto started = call("store_start", {{"untitled", ""}});
  // Put back right after the start and before any ASSERT can leave the test, so later tests do not
  // inherit the folder. The save below works without the variable, from the folder the store has
  // opened.
  if (before) setenv("ORTIVANE_DATA_DIR", kept.c_str(), 1);
  else unsetenv("ORTIVANE_DATA_DIR");
  ASSERT_TRUE(started.ok) << started.text;
  ASSERT_TRUE(started.json()["error"].is_null()) << started.text;
  auto saved = call("snippets_save", {{"snippet", {{"id", id_a}, {"script", "ls"}}}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The Hosts folder was not made by this test; it comes from the start of the store.
  EXPECT_TRUE(fs::exists(data.path() / "Hosts" / (std::string(id_a) + ".ortivanesnippet")));
}

// The hosts folder away (moved aside, swapped for an empty folder, a share unmounted from its mount point): a
// snippet saved or deleted meanwhile fails saying the folder cannot be reached, and nothing is made or written
// where the folder was; the snippets stay as they are, and both work once the folder is back.
class SnippetsWhileAway : public SnippetCommands, public testing::WithParamInterface<support::FolderAway::Way> {};

TEST_P(SnippetsWhileAway, NothingIsWrittenWhereTheFolderWas) {
  support::FolderAway folder(GetParam(), dir.path() / "Hosts");
  if (!folder.unusable().empty()) GTEST_SKIP() << folder.unusable();
  constexpr const char* id_b = "11111111-2222-4333-8444-555555555555";
  const std::string old_file = std::string(id_b) + ".ortivanesnippet";
  // Written while the folder is still in place, to have a snippet that a delete could wrongly
  // remove later.
  support::write_file(folder.files() / old_file, std::string(R"({"id": ")") + id_b + R"(", "label": "old"})", 0644);
  use_folder(folder.path());
  // Lists once while the folder can be reached, so the store has seen it working before it goes
  // away.
  ASSERT_TRUE(call("snippets_list").ok);

  folder.go();
  // The refusal expected depends on the way the folder went, so it is looked up for the parameter.
  // Save and delete must give the same one.
  const nlohmann::json away = support::write_refusal(GetParam());
  auto saved = call("snippets_save", {{"snippet", {{"id", id_a}, {"label", "new"}, {"script", "ls"}}}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.json(), away);
  auto deleted = call("snippets_delete", {{"id", id_b}});
  EXPECT_FALSE(deleted.ok);
  EXPECT_EQ(deleted.json(), away);
  EXPECT_TRUE(folder.untouched()) << "a snippet write reached the place of the folder that is away";
  // Read once for both calls: a refused save and a refused delete leave the list alone, so windows
  // are told nothing.
  EXPECT_TRUE(snippet_events().empty());

  folder.back();
  ASSERT_TRUE(fs::exists(folder.files() / old_file)) << "the deleted snippet went while the folder was away";
  // The same two calls as before, without opening the folder again: its return alone must be
  // enough.
  saved = call("snippets_save", {{"snippet", {{"id", id_a}, {"label", "new"}, {"script", "ls"}}}});
  EXPECT_TRUE(saved.ok) << saved.text;
  EXPECT_TRUE(fs::exists(folder.files() / (std::string(id_a) + ".ortivanesnippet")));
  deleted = call("snippets_delete", {{"id", id_b}});
  EXPECT_TRUE(deleted.ok) << deleted.text;
  EXPECT_FALSE(fs::exists(folder.files() / old_file));
}

// Runs the test once for each way a folder can go, with the name of the way in the test's name.
INSTANTIATE_TEST_SUITE_P(Ways, SnippetsWhileAway, testing::ValuesIn(support::FolderAway::ways),
                         [](const auto& info) { return support::FolderAway::name(info.param); });

TEST_F(SnippetCommands, PollAnnouncesWhatAnotherComputerWrote) {
  use_folder(dir.path());
  // Sets the list that the next poll compares with. Without it the first poll could have something
  // to announce.
  ASSERT_TRUE(call("snippets_list").ok);
  EXPECT_EQ(call("store_poll").text, "null");
  EXPECT_TRUE(snippet_events().empty());  // nothing new

  // Another computer sharing the folder writes a snippet file the way it writes them.
  std::string other = std::string(R"({"id": ")") + id_a + R"(", "label": "remote", "kept": 1})";
  write(std::string(id_a) + ".ortivanesnippet", other);
  call("store_poll");
  auto events = snippet_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0])[0]["label"], "remote");
  // A poll also remembers what it announced, so the same change is not sent twice.
  call("store_poll");
  EXPECT_TRUE(snippet_events().empty());

  // Only a kept key changes: still a change.
  write(std::string(id_a) + ".ortivanesnippet", std::string(R"({"id": ")") + id_a + R"(", "label": "remote", "kept": 2})");
  call("store_poll");
  events = snippet_events();
  ASSERT_EQ(events.size(), 1u);
  // The new file is as long as the old one and only one digit differs in a key the label and
  // script do not touch, so the comparison has to cover the whole contents.
  EXPECT_EQ(nlohmann::json::parse(events[0])[0]["kept"], 2);

  fs::remove(dir.path() / (std::string(id_a) + ".ortivanesnippet"));
  call("store_poll");
  events = snippet_events();
  ASSERT_EQ(events.size(), 1u);
  // Removing the last file is a change too, announced as an empty list.
  EXPECT_EQ(events[0], "[]");
}

}  // namespace
