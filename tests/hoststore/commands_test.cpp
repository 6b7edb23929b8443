// The store commands driven through the command dispatcher, as a page calls them.
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "core/archive/atomic.hpp"

#include "src/hoststore/args.hpp"
#include "src/hoststore/commands.hpp"
#include "src/hoststore/settings.hpp"
#include "src/hoststore/store.hpp"
#include "tests/hoststore/fixture.hpp"
#include "tests/support/child.hpp"
#include "tests/support/folder_away.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

// The tests run as root, whom file modes do not stop. While one lives, this thread and every thread started from
// it (a Computer's pools, when made after it) read and search folders only as their modes allow, as a user does.
class ModesApply {
 public:
  ModesApply() {
    if (!get(m_saved)) return;
    __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    m_ok = set(lowered);
  }
  ~ModesApply() {
    if (m_ok) set(m_saved);
  }
  explicit operator bool() const { return m_ok; }

 private:
  static bool get(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool set(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  __user_cap_data_struct m_saved[2] = {};
  bool m_ok = false;
};

class Recorder final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override {
    std::lock_guard lock(mutex);
    log.push_back(std::string(event) + " " + payload.text);
  }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
  std::mutex mutex;
  std::vector<std::string> log;
};

struct Answer {
  bool ok;
  std::string text;
};

// One program instance: its own store state, the real dispatcher.
struct Computer {
  // `pool`: the store shares its work out over the runtime's blocking pool, as the program's store does.
  explicit Computer(bool pool = false) {
    if (pool) store = std::make_shared<hoststore::Store>(&context->runtime());
    context->states().put(store);
    hoststore::register_commands(context->table());
    store->state.host.recycle = [](const fs::path& p) { fs::remove(p); };
  }
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(), lib::ArgTexts texts = {}) {
    std::promise<lib::Reply> promise;
    auto future = promise.get_future();
    lib::Invocation inv{name, std::move(args), "main", [&promise](lib::Reply r) { promise.set_value(std::move(r)); },
                        std::move(texts)};
    EXPECT_TRUE(context->invoke_handler(std::move(inv))) << name;
    auto reply = future.get();
    return {reply.has_value(), reply ? reply->text : reply.error().text};
  }
  nlohmann::json info(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << a.text;
    return nlohmann::json::parse(a.text);
  }
  // The state the windows were told of since the last take (one "store-changed" at most), or none.
  std::optional<nlohmann::json> announced() {
    auto events = app->take();
    if (events.empty()) return std::nullopt;
    EXPECT_EQ(events.size(), 1u);
    return nlohmann::json::parse(events.back().substr(std::string("store-changed ").size()));
  }
  std::shared_ptr<Recorder> app = std::make_shared<Recorder>();
  std::shared_ptr<hoststore::Store> store = std::make_shared<hoststore::Store>();
  std::unique_ptr<lib::Context> context = std::make_unique<lib::Context>(app);
};

class Commands : public ScratchFolder {
 protected:
  void SetUp() override {
    ScratchFolder::SetUp();
    data = base / "data";
    ::setenv("ORTIVANE_DATA_DIR", data.c_str(), 1);
  }
  void settings(const std::string& text) {
    fs::create_directories(data);
    std::ofstream(data / "settings.json", std::ios::binary) << text;
  }
  // At the poll after the hosts folder went: the windows are told once, with the hosts last read and `error`, and
  // not again while nothing changes.
  void expect_told_gone(Computer& pc, const nlohmann::json& hosts, const nlohmann::json& error) {
    pc.call("store_poll");
    auto seen = pc.announced();
    ASSERT_TRUE(seen) << "the windows are told once";
    EXPECT_EQ((*seen)["archive"], hosts);
    EXPECT_EQ((*seen)["error"], error);
    EXPECT_EQ((*seen)["root"], root.string());
    pc.call("store_poll");
    EXPECT_FALSE(pc.announced()) << "and not again while nothing changes";
  }
  // At the poll after it came back: the windows are told, with the same hosts and no error.
  void expect_told_back(Computer& pc, const nlohmann::json& hosts) {
    pc.call("store_poll");
    auto seen = pc.announced();
    ASSERT_TRUE(seen) << "the folder's return is told";
    EXPECT_EQ((*seen)["archive"], hosts);
    EXPECT_TRUE((*seen)["error"].is_null());
  }
  static nlohmann::json one_host(const std::string& name, const std::string& folder = "") {
    return {{"version", 2},
            {"connections", {{{"id", archive::Uuid::random().text()}, {"name", name}, {"host", "h"}, {"folder", folder}}}},
            {"folders", nlohmann::json::array()}};
  }
  fs::path data;
};

TEST_F(Commands, FirstStartOpensTheInternalFolder) {
  Computer pc;
  auto a = pc.call("store_start", {{"untitled", "Senza nome"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text, "{\"root\":" + nlohmann::json((data / "Hosts").string()).dump() +
                        ",\"isInternal\":true,\"archive\":{\"version\":2,\"connections\":[],\"folders\":[],"
                        "\"folderDates\":{},\"deleted\":[]},\"error\":null}");
  EXPECT_TRUE(fs::is_directory(data / "Hosts"));
  EXPECT_TRUE(pc.app->take().empty());
}

TEST_F(Commands, LaterStartsOnlyAnswerTheStateAndChangeTheUntitledName) {
  Computer pc;
  pc.info("store_start", {{"untitled", ""}});
  std::ofstream(data / "Hosts" / "behind.ortivane") << "{\"connections\":[{\"name\":\"behind\"}]}";
  auto second = pc.info("store_start", {{"untitled", "Untitled"}});
  EXPECT_TRUE(second["archive"]["connections"].empty());
  auto archive = one_host("");
  pc.info("store_save", {{"archive", archive}});
  EXPECT_TRUE(fs::exists(data / "Hosts" / "Untitled.ortivane"));
}

TEST_F(Commands, AFolderReadAheadIsTakenOnlyWhileItStillFits) {
  // Hosts in a chosen folder; one file was written for an unnamed host under the Italian name for those, so
  // loading it depends on that name.
  fs::create_directories(base / "other");
  auto chosen = [&](const fs::path& folder) {
    settings("{\"hostsRoot\":" + nlohmann::json(folder.string()).dump() + "}");
  };
  chosen(root);
  auto web = host("web", "Lavoro");
  put("Lavoro/web.ortivane", hoststore::host_file_text(web));
  put("Senza nome.ortivane", hoststore::host_file_text(host("")));
  put("old.ortivane", "{\"connections\":[{\"name\":\"uno\"},{\"name\":\"due\"}]}");  // rewritten at the start
  const auto disk = files();
  auto answer_without_preload = [&](const std::string& untitled) {
    for (const auto& [path, text] : disk) put(path, text);
    fs::remove_all(root / "uno.ortivane");
    fs::remove_all(root / "due.ortivane");
    Computer pc;
    auto info = pc.info("store_start", {{"untitled", untitled}});
    return std::make_pair(info, files());
  };
  struct Case {
    const char* name;
    std::string untitled;
    bool move_root;  // the settings name another folder by the time the page asks
    bool taken;
  };
  const Case cases[] = {
      {"the same name for unnamed hosts", "Senza nome", false, true},
      {"another name for unnamed hosts", "Untitled", false, false},
      {"another folder chosen since", "Senza nome", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chosen(c.move_root ? base / "other" : root);
    auto [expected, expected_files] = answer_without_preload(c.untitled);
    for (const auto& [path, text] : disk) put(path, text);
    fs::remove_all(root / "uno.ortivane");
    fs::remove_all(root / "due.ortivane");
    chosen(root);
    Computer pc;
    hoststore::preload(*pc.store);
    ASSERT_TRUE(pc.store->state.preloaded);
    EXPECT_EQ(files(), disk);  // reading ahead writes nothing
    // A change after the read ahead: a start that takes it answers the folder as read, and its first poll
    // brings the change in.
    auto changed = web;
    changed.host = "changed";
    put("Lavoro/web.ortivane", hoststore::host_file_text(changed));
    chosen(c.move_root ? base / "other" : root);
    auto info = pc.info("store_start", {{"untitled", c.untitled}});
    EXPECT_FALSE(pc.store->state.preloaded);
    if (!c.taken)
      for (auto& h : expected["archive"]["connections"])
        if (h["name"] == "web") h["host"] = "changed";
    // The ids that the multi-host file's hosts were given differ from one start to the other.
    for (auto* i : {&info, &expected})
      for (auto& h : (*i)["archive"]["connections"])
        if (h["name"] == "uno" || h["name"] == "due") h["id"] = "new";
    EXPECT_EQ(info, expected);
    EXPECT_EQ(files().size(), expected_files.size());
    if (!c.taken) continue;
    EXPECT_EQ(info["archive"]["connections"].size(), 4u);
    pc.app->take();
    pc.call("store_poll");
    auto events = pc.app->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"host\":\"changed\""), std::string::npos);
  }
  // Once the store has started, reading ahead does nothing.
  chosen(root);
  Computer pc;
  pc.info("store_start", {{"untitled", "Senza nome"}});
  hoststore::preload(*pc.store);
  EXPECT_FALSE(pc.store->state.preloaded);
}

TEST_F(Commands, SettingsFileChoosesTheFolder) {
  struct Case {
    const char* text;
    bool internal;
  };
  fs::create_directories(base / "chosen");
  std::ofstream(base / "plain") << "x";
  const Case cases[] = {
      {"", true},
      {"{}", true},
      {"{\"hostsRoot\":null}", true},
      {"{\"hostsRoot\":3}", true},
      {"{\"hostsRoot\":\"a\",\"hostsRoot\":\"b\"}", true},
      {"{\"hostsRoot\":\"x\"} y", true},
  };
  for (const auto& c : cases) {
    settings(c.text);
    Computer pc;
    auto info = pc.info("store_start", {{"untitled", ""}});
    EXPECT_EQ(info["isInternal"], c.internal) << c.text;
    EXPECT_EQ(info["root"], (data / "Hosts").string()) << c.text;
  }
  settings("{\"other\":[1,{}],\"hostsRoot\":" + nlohmann::json((base / "chosen").string()).dump() + "}");
  EXPECT_EQ(Computer().info("store_start", {{"untitled", ""}})["root"], (base / "chosen").string());
  for (auto missing : {base / "missing", base / "plain"}) {
    settings("{\"x\":1,\"hostsRoot\":" + nlohmann::json(missing.string()).dump() + "}");
    Computer pc;
    auto info = pc.info("store_start", {{"untitled", ""}});
    EXPECT_EQ(info.dump(), "{\"archive\":{\"connections\":[],\"deleted\":[],\"folderDates\":{},\"folders\":[],"
                           "\"version\":2},\"error\":{\"arg\":null,\"arg2\":null,\"key\":\"La cartella degli host non "
                           "è raggiungibile: sceglila di nuovo in Archivio.\"},\"isInternal\":false,\"root\":null}");
    EXPECT_EQ(pc.call("store_reveal").text, "\"nessuna cartella\"");
  }
  // A member nested far too deeply, or a pipe under the name: unreadable like any bad file, and at once.
  settings("{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
           ",\"hostsRoot\":" + nlohmann::json((base / "chosen").string()).dump() + "}");
  EXPECT_FALSE(hoststore::read_settings());
  fs::remove(data / "settings.json");
  ASSERT_EQ(::mkfifo((data / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(support::run_forked([] { return hoststore::read_settings() ? 1 : 0; }, std::chrono::seconds(10)), 0);
  EXPECT_EQ(Computer().info("store_start", {{"untitled", ""}})["root"], (data / "Hosts").string());
  fs::remove(data / "settings.json");
}

TEST_F(Commands, OldArchiveIsImportedOnceIntoAnEmptyInternalFolder) {
  fs::create_directories(data);
  std::ofstream(data / "Predefinito.ortivane")
      << "\xEF\xBB\xBF{\"archiveID\":\"x\",\"connections\":[{\"name\":\"uno\",\"folder\":\"A\",\"modified\":"
         "\"2024-03-01T12:00:00Z\"},{\"name\":\"due\"}],\"folders\":[\"Vuota\"],\"deleted\":[[\"k\","
         "\"2024-03-01T12:00:00Z\"]]}";
  std::ofstream(data / "Predefinito.ortivane.migrato") << "older";
  Computer pc;
  auto info = pc.info("store_start", {{"untitled", ""}});
  EXPECT_EQ(info["archive"]["connections"].size(), 2u);
  EXPECT_FALSE(info["archive"].contains("archiveID"));
  EXPECT_TRUE(info["archive"]["deleted"].empty());
  EXPECT_FALSE(fs::exists(data / "Predefinito.ortivane"));
  EXPECT_EQ(slurp(data / "Predefinito.ortivane.migrato").substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(fs::exists(data / "Hosts/A/uno.ortivane") && fs::exists(data / "Hosts/due.ortivane") &&
              fs::is_directory(data / "Hosts/Vuota"));

  // A store that already holds hosts never reads it.
  std::ofstream(data / "Predefinito.ortivane") << "{\"connections\":[{\"name\":\"tre\"}]}";
  Computer again;
  EXPECT_EQ(again.info("store_start", {{"untitled", ""}})["archive"]["connections"].size(), 2u);
  EXPECT_TRUE(fs::exists(data / "Predefinito.ortivane"));
}

TEST_F(Commands, SaveAnswersAndAnnouncesTheSameStoreInfo) {
  Computer pc;
  pc.info("store_start", {{"untitled", ""}});
  nlohmann::json archive = {
      {"version", 2},
      {"archiveID", "gone"},
      {"connections",
       {{{"id", "0123abcd-4567-89ef-0123-456789abcdef"}, {"name", "web"}, {"host", "h"}, {"port", 2222},
         {"modified", "2024-03-01T12:00:00Z"}, {"tags", {"x"}}, {"keyID", nullptr}}}},
      {"folders", {"Vuota"}},
      {"folderDates", {{"Vuota", "2024-03-01T12:00:00Z"}}},
      {"unknown", 1}};
  auto a = pc.call("store_save", {{"archive", archive}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text,
            "{\"root\":" + nlohmann::json((data / "Hosts").string()).dump() +
                ",\"isInternal\":true,\"archive\":{\"version\":2,\"connections\":[{\"id\":\"0123ABCD-4567-89EF-0123-"
                "456789ABCDEF\",\"name\":\"web\",\"host\":\"h\",\"port\":2222,\"username\":\"\",\"auth\":\"password\","
                "\"keyPath\":\"\",\"folder\":\"\",\"notes\":\"\",\"requireBiometrics\":false,\"keyID\":null,\"tags\":["
                "\"x\"]}],\"folders\":[\"Vuota\"],\"folderDates\":{},\"deleted\":[]},\"error\":null}");
  EXPECT_EQ(pc.app->take(), (std::vector<std::string>{"store-changed " + a.text}));

  auto bad = pc.call("store_save", {{"archive", {{"connections", {{{"port", "22"}}}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "\"invalid args `archive` for command `store_save`: invalid type: string \\\"22\\\", expected i64\"");
  auto missing = pc.call("store_save");
  EXPECT_EQ(missing.text, "\"invalid args `archive` for command `store_save`: command store_save missing required key archive\"");
}

// On the program's pool a save reads the hosts of its argument, compares them and writes the state on several
// threads, and still publishes the hosts for jump-host lookups before it announces them.
TEST_F(Commands, ASaveOnThePoolPublishesItsHostsBeforeAnnouncingThem) {
  Computer one;
  Computer pool(true);
  nlohmann::json archive = {{"version", 2}, {"connections", nlohmann::json::array()}, {"folders", {"Vuota"}}};
  for (int i = 0; i < 300; ++i)
    archive["connections"].push_back({{"id", archive::Uuid::random().text()}, {"name", "host " + std::to_string(i)},
                                      {"host", "h"}, {"folder", "Cartella " + std::to_string(i % 7)}, {"tags", {"x"}}});
  std::vector<std::string> answers;
  for (auto* pc : {&one, &pool}) {
    settings("{\"hostsRoot\":" + nlohmann::json((base / (pc == &one ? "uno" : "pool")).string()).dump() + "}");
    fs::create_directories(base / (pc == &one ? "uno" : "pool"));
    pc->info("store_start", {{"untitled", ""}});
    std::vector<std::string> published;
    lib::set_connection_publisher([&](const std::vector<archive::Connection>& hosts) {
      // What was announced by then.
      published.push_back(std::to_string(hosts.size()) + " " + std::to_string(pc->app->take().size()));
    });
    auto a = pc->call("store_save", nlohmann::json::object(), {{"archive", archive.dump()}});
    lib::set_connection_publisher({});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(published, std::vector<std::string>{"300 0"});
    EXPECT_EQ(pc->app->take(), (std::vector<std::string>{"store-changed " + a.text}));
    answers.push_back(nlohmann::json::parse(a.text)["archive"].dump());
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(nlohmann::json::parse(answers[1])["connections"].size(), 300u);
}

TEST_F(Commands, SaveFailureIsReportedAndStaysUntilTheNextSave) {
  Computer pc;
  pc.info("store_start", {{"untitled", ""}});
  pc.info("store_save", {{"archive", one_host("web")}});
  auto failed = pc.info("store_save", {{"archive", one_host("x", "..")}});
  EXPECT_EQ(failed["error"], (nlohmann::json{{"key", "Salvataggio non riuscito: %@"}, {"arg", ".."}, {"arg2", nullptr}}));
  EXPECT_EQ(failed["archive"]["connections"][0]["name"], "web");
  EXPECT_EQ(pc.info("store_reload")["error"]["arg"], "..");
  EXPECT_TRUE(pc.info("store_save", {{"archive", one_host("ok")}})["error"].is_null());
}

TEST_F(Commands, SaveWithoutAFolderKeepsTheEditsAndTheError) {
  settings("{\"hostsRoot\":" + nlohmann::json((base / "missing").string()).dump() + "}");
  Computer pc;
  pc.info("store_start", {{"untitled", ""}});
  auto info = pc.info("store_save", {{"archive", one_host("web")}});
  EXPECT_EQ(info["error"]["key"], hoststore::unreachable_key);
  EXPECT_EQ(info["archive"]["connections"][0]["name"], "web");
  EXPECT_FALSE(fs::exists(base / "missing"));
  // Before any start there is no folder either, and the answer says so.
  Computer fresh;
  EXPECT_EQ(fresh.info("store_save", {{"archive", one_host("web")}})["error"]["key"], "Nessuna cartella degli host.");
}

TEST_F(Commands, ChooseRootWhoseHostsWin) {
  Computer pc;
  pc.info("store_start", {{"untitled", ""}});
  auto current = one_host("mine");

  // An empty folder takes the hosts shown now, one file per host.
  auto empty = base / "empty";
  auto info = pc.info("store_choose_root", {{"root", empty.string()}, {"current", current}});
  EXPECT_EQ(info["root"], empty.string());
  EXPECT_FALSE(info["isInternal"]);
  EXPECT_TRUE(fs::exists(empty / "mine.ortivane"));
  EXPECT_EQ(slurp(data / "settings.json"), "{\n  \"hostsRoot\": " + nlohmann::json(empty.string()).dump() + "\n}");
  EXPECT_EQ(pc.app->take().size(), 1u);

  // A folder holding hosts shows its own; the current ones are written nowhere.
  put("theirs.ortivane", hoststore::host_file_text(host("theirs")));
  info = pc.info("store_choose_root", {{"root", root.string()}, {"current", current}});
  ASSERT_EQ(info["archive"]["connections"].size(), 1u);
  EXPECT_EQ(info["archive"]["connections"][0]["name"], "theirs");
  EXPECT_FALSE(fs::exists(root / "mine.ortivane"));

  // Empty sub-folders are hosts of a kind: they win too.
  auto folders_only = base / "folders";
  fs::create_directories(folders_only / "Sub");
  info = pc.info("store_choose_root", {{"root", folders_only.string()}, {"current", current}});
  EXPECT_EQ(info["archive"]["folders"], nlohmann::json({"Sub"}));
  EXPECT_TRUE(info["archive"]["connections"].empty());

  // Hosts that cannot be written into the new folder: the failure is shown, not taken for success.
  auto blocked = base / "blocked";
  info = pc.info("store_choose_root", {{"root", blocked.string()}, {"current", one_host("x", "..")}});
  EXPECT_EQ(info["root"], blocked.string());
  EXPECT_EQ(info["error"], (nlohmann::json{{"key", "Salvataggio non riuscito: %@"}, {"arg", ".."}, {"arg2", nullptr}}));
  EXPECT_FALSE(fs::exists(blocked));
  pc.app->take();

  // Back to the internal folder.
  info = pc.info("store_use_internal");
  EXPECT_TRUE(info["isInternal"]);
  EXPECT_EQ(slurp(data / "settings.json"), "{}");
  EXPECT_EQ(info["root"], (data / "Hosts").string());
}

TEST_F(Commands, TwoComputersFollowEachOtherThroughThePoll) {
  Computer a, b;
  a.info("store_choose_root", {{"root", root.string()}, {"current", nlohmann::json::object()}});
  b.info("store_choose_root", {{"root", root.string()}, {"current", nlohmann::json::object()}});
  a.app->take();
  b.app->take();

  // The jump-host map is refreshed before each announcement.
  lib::set_connection_publisher([&](const std::vector<archive::Connection>& list) {
    for (auto* pc : {&a, &b}) {
      std::lock_guard lock(pc->app->mutex);
      pc->app->log.push_back("publish " + std::to_string(list.size()));
    }
  });

  auto saved = a.info("store_save", {{"archive", one_host("web", "Lavoro")}});
  auto id = saved["archive"]["connections"][0]["id"];
  EXPECT_EQ(a.call("store_poll").text, "null");
  EXPECT_TRUE(std::count_if(a.app->log.begin(), a.app->log.end(),
                            [](const std::string& e) { return e.starts_with("store-changed"); }) == 1);  // its save only

  b.app->take();
  b.call("store_poll");
  auto events = b.app->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "publish 1");
  auto seen = nlohmann::json::parse(events[1].substr(std::string("store-changed ").size()));
  EXPECT_EQ(seen["archive"]["connections"][0]["id"], id);
  EXPECT_EQ(seen["archive"]["connections"][0]["folder"], "Lavoro");
  b.call("store_poll");
  EXPECT_TRUE(b.app->take().empty());  // nothing changed since
  lib::set_connection_publisher(nullptr);

  // A file touched elsewhere without a change: reloaded, announced with an equal archive.
  struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, (root / "Lavoro/web.ortivane").c_str(), later, 0);
  b.call("store_poll");
  events = b.app->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].substr(std::string("store-changed ").size())), seen);

  // B renames and moves it; A follows.
  auto edited = seen["archive"];
  edited["connections"][0]["name"] = "api";
  edited["connections"][0]["folder"] = "Clienti/Roma";
  edited["folders"] = nlohmann::json::array();
  b.info("store_save", {{"archive", edited}});
  b.app->take();
  a.app->take();
  a.call("store_poll");
  events = a.app->take();
  ASSERT_EQ(events.size(), 1u);
  seen = nlohmann::json::parse(events[0].substr(std::string("store-changed ").size()));
  EXPECT_EQ(seen["archive"]["connections"][0]["name"], "api");
  EXPECT_EQ(seen["archive"]["connections"][0]["folder"], "Clienti/Roma");
  EXPECT_FALSE(fs::exists(root / "Lavoro"));

  // A removes it; B follows.
  auto removed = seen["archive"];
  removed["connections"] = nlohmann::json::array();
  a.info("store_save", {{"archive", removed}});
  b.call("store_poll");
  events = b.app->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"connections\":[]"), std::string::npos);
  EXPECT_TRUE(files().empty());
}

// A hosts folder that a sync client swaps out, an unmounted drive or a share that went away reads as nothing at
// all: that is no news about the hosts. The store keeps what it last read, says the folder cannot be reached,
// writes nothing there meanwhile, and follows the folder again once it is back.
TEST_F(Commands, AHostsFolderThatGoesAwayKeepsItsHostsUntilItIsBack) {
  const fs::path away = base / "away";
  struct Case {
    const char* what;
    std::function<void()> go, back;
    std::string reason;  // the system's text for why the folder cannot be read
  };
  const std::vector<Case> cases = {
      {"renamed away", [&] { fs::rename(root, away); }, [&] { fs::rename(away, root); },
       archive::os_error_text(ENOENT)},
      {"replaced by a file",
       [&] {
         fs::rename(root, away);
         std::ofstream(root) << "x";
       },
       [&] {
         fs::remove(root);
         fs::rename(away, root);
       },
       archive::os_error_text(ENOTDIR)},
      {"unreadable", [&] { fs::permissions(root, fs::perms::none); },
       [&] { fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec); },
       archive::os_error_text(EACCES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    put("web.ortivane", hoststore::host_file_text(host("web")));
    put("Lavoro/db.ortivane", hoststore::host_file_text(host("db", "Lavoro")));
    ModesApply modes;
    ASSERT_TRUE(modes) << "capset";
    Computer pc;
    auto shown = pc.info("store_choose_root", {{"root", root.string()}, {"current", nlohmann::json::object()}});
    ASSERT_EQ(shown["archive"]["connections"].size(), 2u);
    pc.app->take();
    const auto hosts = shown["archive"];
    const nlohmann::json gone_error = {{"key", hoststore::folder_gone_key}, {"arg", c.reason}, {"arg2", nullptr}};

    c.go();
    ASSERT_NO_FATAL_FAILURE(expect_told_gone(pc, hosts, gone_error));

    // A save meanwhile writes nothing (no folder is made where the old one was) and keeps the hosts as read.
    auto edited = hosts;
    edited["connections"][0]["name"] = "api";
    auto saved = pc.info("store_save", {{"archive", edited}});
    EXPECT_EQ(saved["error"], gone_error);
    EXPECT_EQ(saved["archive"], hosts);
    if (std::string(c.what) == "renamed away") {
      EXPECT_FALSE(fs::exists(root));
    }
    EXPECT_EQ(pc.info("store_reload")["archive"], hosts);
    pc.app->take();

    c.back();
    ASSERT_NO_FATAL_FAILURE(expect_told_back(pc, hosts));
    EXPECT_FALSE(fs::exists(root / "api.ortivane"));

    // A host really gone is gone.
    fs::remove(root / "web.ortivane");
    pc.call("store_poll");
    auto seen = pc.announced();
    ASSERT_TRUE(seen);
    ASSERT_EQ((*seen)["archive"]["connections"].size(), 1u);
    EXPECT_EQ((*seen)["archive"]["connections"][0]["name"], "db");
  }
}

// The hosts folder's path made to name another, empty folder for a while: a share unmounted from under its mount
// point (the bare folder beneath shows), or a folder that a sync client swaps for an empty one before it fills it.
// That is no news about the hosts either: the store keeps what it last read, says the folder cannot be reached,
// writes nothing into the stand-in, and follows the folder again once it is back.
class StandIn : public Commands {
 protected:
  // `folder`: the root, which goes away and comes back; the hosts are put in its files (the root, or the share
  // bound over it).
  void run(support::FolderAway& folder) {
    const fs::path hosts_at = folder.files();
    fs::create_directories(hosts_at / "Lavoro");
    std::ofstream(hosts_at / "web.ortivane") << hoststore::host_file_text(host("web"));
    std::ofstream(hosts_at / "Lavoro/db.ortivane") << hoststore::host_file_text(host("db", "Lavoro"));
    Computer pc;
    auto shown = pc.info("store_choose_root", {{"root", root.string()}, {"current", nlohmann::json::object()}});
    ASSERT_EQ(shown["archive"]["connections"].size(), 2u);
    pc.app->take();
    const auto hosts = shown["archive"];
    const nlohmann::json stand_in_error = {
        {"key", hoststore::folder_replaced_key}, {"arg", nullptr}, {"arg2", nullptr}};

    folder.go();
    ASSERT_TRUE(fs::is_directory(root) && fs::is_empty(root));
    ASSERT_NO_FATAL_FAILURE(expect_told_gone(pc, hosts, stand_in_error));
    EXPECT_EQ(pc.info("store_reload")["archive"], hosts);
    pc.app->take();

    // A save meanwhile writes nothing into the stand-in, not even a folder, and keeps the hosts as read.
    auto edited = hosts;
    for (auto& c : edited["connections"])
      if (c["name"] == "web") c["name"] = "api";
    edited["folders"] = {"Nuova"};
    auto saved = pc.info("store_save", {{"archive", edited}});
    EXPECT_EQ(saved["error"], stand_in_error);
    EXPECT_EQ(saved["archive"], hosts);
    EXPECT_TRUE(fs::is_empty(root)) << "a save wrote into the folder at the hosts folder's place";
    pc.app->take();

    folder.back();
    ASSERT_NO_FATAL_FAILURE(expect_told_back(pc, hosts));

    // The edit that waited lands in the folder that came back.
    saved = pc.info("store_save", {{"archive", edited}});
    EXPECT_TRUE(saved["error"].is_null()) << saved["error"];
    EXPECT_TRUE(fs::exists(hosts_at / "api.ortivane") && fs::is_directory(hosts_at / "Nuova"));
    EXPECT_FALSE(fs::exists(hosts_at / "web.ortivane"));
  }
};

TEST_F(StandIn, AShareUnmountedFromItsMountPoint) {
  support::FolderAway share(support::FolderAway::Way::unmounted, root);
  if (!share.unusable().empty()) GTEST_SKIP() << share.unusable();
  run(share);
  ASSERT_EQ(share.unusable(), "") << "the share was not mounted again";
  share.go();
  EXPECT_TRUE(fs::is_empty(root)) << "something was written into the bare mount point";
}

TEST_F(StandIn, AFolderSwappedForAnEmptyOne) {
  support::FolderAway swapped(support::FolderAway::Way::swapped, root);
  run(swapped);
}

// The stand-in is the hosts folder from the moment it holds a host file, or the user chooses it; a folder that
// stays the same is always the truth, empty too.
TEST_F(Commands, AnEmptyFolderIsTheTruthWhenItIsTheSameOneOrChosenOrFilled) {
  put("web.ortivane", hoststore::host_file_text(host("web")));
  Computer pc;
  auto hosts =
      pc.info("store_choose_root", {{"root", root.string()}, {"current", nlohmann::json::object()}})["archive"];
  ASSERT_EQ(hosts["connections"].size(), 1u);
  auto swap = [&, n = 0]() mutable {
    fs::rename(root, base / ("away-" + std::to_string(++n)));
    fs::create_directory(root);
  };
  auto polled = [&] {
    pc.app->take();
    pc.call("store_poll");
    return pc.announced().value_or(nlohmann::json());
  };

  // A sync client fills the new folder: its first host file makes it the hosts folder.
  swap();
  EXPECT_EQ(polled()["error"]["key"], hoststore::folder_replaced_key);
  put("Lavoro/theirs.ortivane", hoststore::host_file_text(host("theirs", "Lavoro")));
  auto seen = polled();
  ASSERT_EQ(seen["archive"]["connections"].size(), 1u);
  EXPECT_EQ(seen["archive"]["connections"][0]["name"], "theirs");
  EXPECT_TRUE(seen["error"].is_null());
  auto mine = seen["archive"];
  mine["connections"].push_back(hosts["connections"][0]);
  EXPECT_TRUE(pc.info("store_save", {{"archive", mine}})["error"].is_null());
  EXPECT_TRUE(fs::exists(root / "web.ortivane"));

  // The user chooses the folder again while an empty one stands there: that one is the hosts folder now.
  swap();
  EXPECT_EQ(polled()["error"]["key"], hoststore::folder_replaced_key);
  auto chosen = pc.info("store_choose_root", {{"root", root.string()}, {"current", mine}});
  EXPECT_TRUE(chosen["error"].is_null());
  EXPECT_TRUE(fs::exists(root / "web.ortivane") && fs::exists(root / "Lavoro/theirs.ortivane"));
  EXPECT_TRUE(polled().is_null()) << "the chosen folder is not taken for a stand-in";

  // Every host deleted in the same folder, by the program or by hand: empty is the truth.
  auto one = mine;
  one["connections"] = nlohmann::json::array({mine["connections"][0]});
  ASSERT_EQ(one["connections"][0]["name"], "theirs");
  EXPECT_TRUE(pc.info("store_save", {{"archive", one}})["error"].is_null());
  EXPECT_FALSE(fs::exists(root / "web.ortivane"));
  EXPECT_TRUE(polled().is_null());
  fs::remove(root / "Lavoro/theirs.ortivane");
  seen = polled();
  ASSERT_TRUE(seen.is_object()) << "the hosts deleted by hand are not announced";
  EXPECT_TRUE(seen["archive"]["connections"].empty()) << seen;
  EXPECT_TRUE(seen["error"].is_null());
  EXPECT_TRUE(pc.info("store_save", {{"archive", seen["archive"]}})["error"].is_null());
}

// The internal folder is made by the store's own set-up at the first start, never by a save.
TEST_F(Commands, TheInternalFolderIsMadeAtTheStartNotByASave) {
  {
    Computer pc;
    pc.info("store_start", {{"untitled", ""}});
    ASSERT_TRUE(fs::is_directory(data / "Hosts"));
    fs::remove_all(data / "Hosts");
    auto saved = pc.info("store_save", {{"archive", one_host("web", "Lavoro")}});
    EXPECT_EQ(saved["error"]["key"], hoststore::folder_gone_key);
    EXPECT_FALSE(fs::exists(data / "Hosts"));
  }
  Computer next;
  EXPECT_TRUE(next.info("store_start", {{"untitled", ""}})["error"].is_null());
  EXPECT_TRUE(fs::is_directory(data / "Hosts"));
  EXPECT_TRUE(next.info("store_save", {{"archive", one_host("web", "Lavoro")}})["error"].is_null());
  EXPECT_TRUE(fs::exists(data / "Hosts/Lavoro/web.ortivane"));
}

TEST_F(Commands, PollRunsTheStepsOfOtherModulesInOrder) {
  Computer pc;
  pc.info("store_start", {{"untitled", ""}});
  std::vector<int> ran;
  hoststore::set_poll_step(hoststore::PollStage::snippets, [&](lib::Call&) { ran.push_back(2); });
  hoststore::set_poll_step(hoststore::PollStage::keys, [&](lib::Call&) {
    ran.push_back(1);
    throw std::runtime_error("a failing step does not fail the poll");
  });
  EXPECT_EQ(pc.call("store_poll").text, "null");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  hoststore::set_poll_step(hoststore::PollStage::keys, nullptr);
  hoststore::set_poll_step(hoststore::PollStage::snippets, nullptr);
}

TEST_F(Commands, ReadArchiveFile) {
  Computer pc;
  auto missing = pc.call("read_archive_file", {{"path", (base / "nope").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "{\"kind\":\"io\",\"message\":\"No such file or directory (os error 2)\"}");
  EXPECT_EQ(pc.call("read_archive_file", {{"path", base.string()}}).text,
            "{\"kind\":\"io\",\"message\":\"Is a directory (os error 21)\"}");
  put("empty.ortivane", "");
  EXPECT_EQ(pc.call("read_archive_file", {{"path", (root / "empty.ortivane").string()}}).text,
            "{\"kind\":\"invalid\",\"message\":\"EOF while parsing a value at line 1 column 0\"}");
  put("x.ortivane", "\xEF\xBB\xBF{\"z\":1,\"connections\":[{\"name\":\"n\",\"b\":2}]}");
  auto ok = pc.call("read_archive_file", {{"path", (root / "x.ortivane").string()}});
  ASSERT_TRUE(ok.ok);
  auto id = nlohmann::json::parse(ok.text)["connections"][0]["id"].get<std::string>();
  EXPECT_EQ(ok.text, "{\"version\":1,\"connections\":[{\"id\":\"" + id +
                         "\",\"name\":\"n\",\"host\":\"\",\"port\":22,\"username\":\"\",\"auth\":\"password\","
                         "\"keyPath\":\"\",\"folder\":\"\",\"notes\":\"\",\"requireBiometrics\":false,\"b\":2}],"
                         "\"folders\":[],\"folderDates\":{},\"deleted\":[],\"z\":1}");
  auto again = nlohmann::json::parse(pc.call("read_archive_file", {{"path", (root / "x.ortivane").string()}}).text);
  EXPECT_NE(again["connections"][0]["id"], id);
  EXPECT_EQ(pc.call("read_archive_file", {{"path", 3}}).text,
            "\"invalid args `path` for command `read_archive_file`: invalid type: integer `3`, expected a string\"");
  EXPECT_EQ(pc.call("read_archive_file", {{"path", 1.5}}).text,
            "\"invalid args `path` for command `read_archive_file`: invalid type: floating point `1.5`, expected a "
            "string\"");

  // A pipe is answered at once: the command runs on the thread that serves the windows.
  const auto pipe = base / "pipe.ortivane";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return pc.call("read_archive_file", {{"path", pipe.string()}}); });
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // a writer that closes at once ends the wait
    if (fd >= 0) ::close(fd);
    reading.wait();
    FAIL() << "read_archive_file waited for a writer on a pipe";
  }
  EXPECT_FALSE(reading.get().ok);
}

TEST_F(Commands, WriteArchiveFile) {
  Computer pc;
  auto target = base / "new" / "folder" / "export.ortivane";
  std::ofstream(base / "stale") << "x";
  nlohmann::json archive = {{"version", 2}, {"connections", {{{"name", "a/b"}, {"x", {{"b", 1}, {"a", 2}}}}}}};
  auto w = pc.call("write_archive_file", {{"path", target.string()}, {"archive", archive}});
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_EQ(w.text, "null");
  const auto text = slurp(target);
  EXPECT_NE(text.find("\"name\" : \"a\\/b\""), std::string::npos);
  EXPECT_NE(text.find("\"x\" : {\n        \"a\" : 2,\n        \"b\" : 1\n      }"), std::string::npos);
  auto back = nlohmann::json::parse(pc.call("read_archive_file", {{"path", target.string()}}).text);
  EXPECT_TRUE(archive::Uuid::parse(back["connections"][0]["id"].get<std::string>()));
  EXPECT_EQ(back["connections"][0]["id"].get<std::string>(),
            archive::Uuid::parse(back["connections"][0]["id"].get<std::string>())->text());
  EXPECT_EQ(back["connections"][0]["x"], (nlohmann::json{{"a", 2}, {"b", 1}}));

  auto bad = pc.call("write_archive_file",
                     {{"path", (base / "bad.ortivane").string()}, {"archive", {{"connections", {{{"port", "22"}}}}}}});
  EXPECT_EQ(bad.text, "\"invalid args `archive` for command `write_archive_file`: invalid type: string \\\"22\\\", "
                      "expected i64\"");
  EXPECT_FALSE(fs::exists(base / "bad.ortivane"));
  EXPECT_EQ(pc.call("write_archive_file", {{"archive", archive}}).text,
            "\"invalid args `path` for command `write_archive_file`: command write_archive_file missing required key "
            "path\"");
  EXPECT_EQ(pc.call("write_archive_file", {{"path", "/"}, {"archive", archive}}).text, "\"percorso senza cartella\"");
}

TEST_F(Commands, ConnectionArgument) {
  Computer pc;
  pc.context->table().set("sftp_connect", [](lib::Call& call) -> lib::Reply {
    auto c = lib::connection_arg(call);
    return lib::ok(nlohmann::json(c.id.text() + " " + c.name + " " + c.extra.dump()));
  });
  EXPECT_EQ(pc.call("sftp_connect").text,
            "\"invalid args `connection` for command `sftp_connect`: command sftp_connect missing required key "
            "connection\"");
  EXPECT_EQ(pc.call("sftp_connect", {{"connection", "x"}}).text,
            "\"invalid args `connection` for command `sftp_connect`: invalid type: string \\\"x\\\", expected struct "
            "Connection\"");
  EXPECT_EQ(pc.call("sftp_connect", {{"connection", {{"id", "x"}}}}).text,
            "\"invalid args `connection` for command `sftp_connect`: id non valido: x\"");
  EXPECT_EQ(pc.call("sftp_connect", {{"connection", {{"auth", "pw"}}}}).text,
            "\"invalid args `connection` for command `sftp_connect`: unknown variant `pw`, expected one of `password`, "
            "`keyboardInteractive`, `privateKey`, `agent`\"");
  EXPECT_EQ(pc.call("sftp_connect", {{"connection", {{"id", "0123abcd-4567-89ef-0123-456789abcdef"}, {"name", "n"},
                                                      {"jumpHostID", "J"}}}})
                .text,
            "\"0123ABCD-4567-89EF-0123-456789ABCDEF n {\\\"jumpHostID\\\":\\\"J\\\"}\"");
}

TEST_F(Commands, FolderCommands) {
  Computer pc;
  auto home = base / "home";
  fs::create_directories(home / "Box");
  fs::create_directories(home / "Google Drive" / "My Drive");
  std::ofstream(home / "iCloudDrive") << "a file, not a folder";
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(pc.call("service_root", {{"service", "box"}}).text, nlohmann::json((home / "Box").string()).dump());
  EXPECT_EQ(pc.call("service_root", {{"service", "google"}}).text,
            nlohmann::json((home / "Google Drive" / "My Drive").string()).dump());
  for (const char* s : {"Box", "ICLOUD", "Google", "iCloud", "dropbox"})
    EXPECT_EQ(pc.call("service_root", {{"service", s}}).text, "null") << s;
  ::unsetenv("HOME");
  EXPECT_EQ(pc.call("service_root", {{"service", "box"}}).text, "null");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);

  auto deep = base / "a" / "b";
  auto made = pc.call("prepare_subfolder", {{"root", deep.string()}});
  EXPECT_EQ(made.text, nlohmann::json((deep / "Ortivane").string()).dump());
  EXPECT_TRUE(fs::is_directory(deep / "Ortivane"));
  EXPECT_EQ(pc.call("prepare_subfolder", {{"root", deep.string()}}).text, made.text);
  std::ofstream(base / "file") << "x";
  auto failed = pc.call("prepare_subfolder", {{"root", (base / "file").string()}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.text.find("(os error 20)"), std::string::npos) << failed.text;
}

}  // namespace
