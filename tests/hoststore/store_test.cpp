#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/hoststore/listing.hpp"
#include "core/hoststore/names.hpp"
#include "core/hoststore/store.hpp"
#include "src/lib/runtime.hpp"
#include "tests/hoststore/fixture.hpp"
#include "tests/support/spread.hpp"

namespace {

using hoststore::HostStore;

class Store : public ScratchFolder {
 protected:
  HostStore opened() {
    HostStore s;
    s.recycle = [this](const fs::path& p) {
      recycled.push_back(fs::relative(p, root).string());
      fs::remove(p);
    };
    hoststore::open(s, root);
    return s;
  }
  std::vector<std::string> names(const HostStore& s) {
    std::vector<std::string> out;
    for (const auto& c : s.archive.connections) out.push_back(c.folder + "|" + c.name);
    return out;
  }
  std::uint64_t fingerprint() {
    auto l = hoststore::list_host_files(root);
    hoststore::sort_listing(l);
    return hoststore::listing_fingerprint(l);
  }
  std::vector<std::string> recycled;
};

TEST_F(Store, SaveWritesOneFilePerHostAndLoadsBack) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("web", "Lavoro"), host("db", " Lavoro / Roma "), host("Server: prod/1")};
  a.connections[0].modified = 5;
  a.folders = {"Vuota", "Lavoro"};
  a.archiveID = "x";
  a.folderDates["Vuota"] = 1;
  a.extra["k"] = 1;
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(folders(), (std::vector<std::string>{"Lavoro", "Lavoro/Roma", "Vuota"}));
  auto f = files();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_TRUE(f.contains("Lavoro/web.ortivane") && f.contains("Lavoro/Roma/db.ortivane") &&
              f.contains("Server- prod-1.ortivane"));
  // The host file is a one-host archive with the normal folder path; the modification time stays in the file.
  auto file = archive::parse_archive(f["Lavoro/Roma/db.ortivane"]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 2);
  EXPECT_EQ(file->connections[0].folder, "Lavoro/Roma");
  EXPECT_EQ(f["Lavoro/web.ortivane"], hoststore::host_file_text(a.connections[0]));
  EXPECT_NE(f["Lavoro/web.ortivane"].find("\"modified\""), std::string::npos);
  // The store keeps what was handed over, without the synchronisation fields.
  EXPECT_FALSE(s.archive.archiveID || !s.archive.folderDates.empty() || !s.archive.extra.empty() ||
               s.archive.connections[0].modified);
  EXPECT_EQ(s.archive.connections[1].folder, " Lavoro / Roma ");
  EXPECT_EQ(s.fingerprint, fingerprint());
  EXPECT_FALSE(s.stale);

  auto again = opened();
  EXPECT_EQ(names(again), (std::vector<std::string>{"Lavoro/Roma|db", "|Server: prod/1", "Lavoro|web"}));
  EXPECT_EQ(again.archive.folders, (std::vector<std::string>{"Lavoro", "Lavoro/Roma", "Vuota"}));
  EXPECT_FALSE(again.archive.connections[2].modified);
}

TEST_F(Store, SaveWithoutChangesWritesNothingAndOneChangeWritesOneFile) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  for (int i = 0; i < 20; ++i) a.connections.push_back(host("host " + std::to_string(i), i % 2 ? "Dispari" : ""));
  ASSERT_TRUE(hoststore::save(s, a));
  age_all();
  s = opened();  // as the next poll would, after the times changed
  auto fp = fingerprint();
  EXPECT_EQ(s.fingerprint, fp);
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_TRUE(written_since_aged().empty());
  EXPECT_EQ(s.fingerprint, fp);
  EXPECT_FALSE(s.stale);

  a.connections[7].notes = "changed";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(written_since_aged(), (std::vector<std::string>{"Dispari/host 7.ortivane"}));
  EXPECT_EQ(s.fingerprint, fingerprint());
  EXPECT_FALSE(s.stale);
}

// A save compares each host with the one it saved last and renders and writes only the changed ones; a host
// whose file another computer changed meanwhile is still left for the next poll to bring in.
TEST_F(Store, OnlyChangedHostsAreWrittenAndChangesElsewhereStillCount) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  for (int i = 0; i < 12; ++i) a.connections.push_back(host("host " + std::to_string(i), i % 2 ? "Dispari" : "Pari"));
  ASSERT_TRUE(hoststore::save(s, a));
  age_all();
  s = opened();
  a = s.archive;
  auto file_of = [&](int i) { return std::string(i % 2 ? "Dispari" : "Pari") + "/host " + std::to_string(i) + ".ortivane"; };
  auto index_of = [&](const std::string& name) {
    for (std::size_t k = 0; k < a.connections.size(); ++k)
      if (a.connections[k].name == name) return k;
    return a.connections.size();
  };

  a.connections[index_of("host 3")].notes = "qui";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(written_since_aged(), (std::vector<std::string>{file_of(3)}));
  // Straight after a save, in another order and with one more change.
  std::reverse(a.connections.begin(), a.connections.end());
  a.connections[index_of("host 4")].port = 2222;
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(written_since_aged(), (std::vector<std::string>{file_of(3), file_of(4)}));
  EXPECT_EQ(s.fingerprint, fingerprint());
  EXPECT_FALSE(s.stale);

  // Another computer edits host 7; this one, not knowing, saves a change to host 9.
  auto theirs = a.connections[index_of("host 7")];
  theirs.notes = "di là";
  theirs.folder = "Dispari";
  put(file_of(7), hoststore::host_file_text(theirs));
  a.connections[index_of("host 9")].notes = "qui";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(files()[file_of(7)], hoststore::host_file_text(theirs));
  EXPECT_EQ(files()[file_of(9)], hoststore::host_file_text(a.connections[index_of("host 9")]));
  EXPECT_TRUE(hoststore::needs_reload(s, fingerprint()));
  auto reloaded = opened();
  for (const auto& c : reloaded.archive.connections)
    if (c.name == "host 7") {
      EXPECT_EQ(c.notes, "di là");
    }
}

// Files in another layout (or with a time in them) are rewritten by the first save after loading, once.
TEST_F(Store, FilesOfAnotherLayoutAreRewrittenOnce) {
  auto web = host("web", "Lavoro");
  archive::Archive one = HostStore::empty_archive();
  one.connections = {web};
  put("Lavoro/web.ortivane", nlohmann::json::parse(hoststore::host_file_text(web)).dump(2));
  auto stamped = host("db", "Lavoro");
  stamped.modified = 1700000000;
  put("Lavoro/db.ortivane", hoststore::host_file_text(stamped));
  auto own = host("api", "Lavoro");
  put("Lavoro/api.ortivane", hoststore::host_file_text(own));
  auto s = opened();
  age_all();
  s = opened();
  ASSERT_TRUE(hoststore::save(s, s.archive));
  EXPECT_EQ(written_since_aged(), (std::vector<std::string>{"Lavoro/db.ortivane", "Lavoro/web.ortivane"}));
  EXPECT_EQ(files()["Lavoro/web.ortivane"], hoststore::host_file_text(s.archive.connections[2]));
  age_all();
  s = opened();
  ASSERT_TRUE(hoststore::save(s, s.archive));
  EXPECT_TRUE(written_since_aged().empty());
}

// The name of unnamed hosts is part of their file name: a new one moves their files even though the hosts did
// not change.
TEST_F(Store, UnnamedHostsFollowANewUntitledName) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("")};
  ASSERT_TRUE(hoststore::save(s, a));
  ASSERT_TRUE(files().contains("Senza nome.ortivane"));
  s.untitled = "Untitled";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(files().size(), 1u);
  EXPECT_TRUE(files().contains("Untitled.ortivane"));
  EXPECT_EQ(s.fingerprint, fingerprint());
}

// The listing a save keeps (made from the one before and what the save touched) is the folder's own.
TEST_F(Store, TheListingAfterASaveIsTheFoldersOwn) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("web", "Lavoro"), host("db", "Vecchio"), host("api"), host("x", "A/B")};
  a.folders = {"Vuota"};
  std::ofstream((root / "Vecchio").string() + ".keep");  // not a host file: never listed
  ASSERT_TRUE(hoststore::save(s, a));
  std::ofstream(root / "Vecchio" / "desktop.ini") << "x";
  auto walked = [&] {
    auto l = hoststore::list_host_files(root);
    hoststore::sort_listing(l);
    return l;
  };
  using Edit = std::function<void(archive::Archive&)>;
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"move into new folders, pruning one", [](archive::Archive& x) { x.connections[1].folder = "Nuova/Sotto"; }},
      {"rename", [](archive::Archive& x) { x.connections[0].name = "web2"; }},
      {"remove", [](archive::Archive& x) { x.connections.erase(x.connections.begin() + 2); }},
      {"add deeper", [](archive::Archive& x) { x.connections.push_back(host("y", "A/B/C")); }},
      {"drop an empty folder", [](archive::Archive& x) { x.folders.clear(); }},
      {"nothing", [](archive::Archive&) {}},
  };
  for (const auto& [what, edit] : edits) {
    edit(a);
    ASSERT_TRUE(hoststore::save(s, a)) << what;
    EXPECT_EQ(s.listing, walked()) << what;
    EXPECT_EQ(s.fingerprint, fingerprint()) << what;
    EXPECT_FALSE(s.stale) << what;
  }
  EXPECT_FALSE(fs::exists(root / "Vecchio"));
}

TEST_F(Store, WindowsWrittenFilesReadAndWriteBackByteForByte) {
  // A file as another computer wrote it, with keys this version does not know.
  const std::string text = slurp(std::string(ORTIVANE_SOURCE_DIR) + "/tests/archive/golden/host.ortivane");
  auto parsed = archive::parse_archive(text);
  ASSERT_TRUE(parsed);
  // Written where it belongs and with its own name, it stays exactly as it is through load and save.
  auto c = parsed->connections[0];
  c.folder = "Clienti/Roma";
  c.modified.reset();  // loading drops it, so a file holding one is rewritten at the first save
  const std::string own = hoststore::host_file_text(c);
  put("Clienti/Roma/Café Ω -prod- 2.ortivane", own);
  auto s = opened();
  age_all();
  ASSERT_TRUE(hoststore::save(s, s.archive));
  EXPECT_TRUE(written_since_aged().empty());
  EXPECT_EQ(files()["Clienti/Roma/Café Ω -prod- 2.ortivane"], own);
  EXPECT_EQ(archive::to_value(*archive::parse_archive(own)), own);
}

TEST_F(Store, Renames) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("web", "Lavoro"), host("other")};
  ASSERT_TRUE(hoststore::save(s, a));
  const auto id = a.connections[0].id;

  a.connections[0].name = "api";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(s.filePaths[id], "Lavoro/api.ortivane");
  EXPECT_FALSE(fs::exists(root / "Lavoro/web.ortivane"));
  EXPECT_EQ(archive::parse_archive(files()["Lavoro/api.ortivane"])->connections[0].name, "api");
  EXPECT_TRUE(recycled.empty());

  // The name is taken by a file the store does not know: the next number.
  put("Lavoro/db.ortivane", "not json");
  a.connections[0].name = "db";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(s.filePaths[id], "Lavoro/db 2.ortivane");
  EXPECT_EQ(files()["Lavoro/db.ortivane"], "not json");

  // A case-only change keeps the file name and rewrites the text.
  a.connections[0].name = "DB";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(s.filePaths[id], "Lavoro/db 2.ortivane");
  EXPECT_EQ(archive::parse_archive(files()["Lavoro/db 2.ortivane"])->connections[0].name, "DB");
}

TEST_F(Store, NewNamesCountLetterCaseAsOneFile) {
  auto s = opened();
  put("WEB 3.ortivane", "{}");  // no connection: a file of nobody
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("Web"), host("web"), host("wEb")};
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(s.filePaths[a.connections[0].id], "Web.ortivane");
  EXPECT_EQ(s.filePaths[a.connections[1].id], "web 2.ortivane");
  // "wEb 3" would be the same file as "WEB 3" on a computer that ignores case.
  EXPECT_EQ(s.filePaths[a.connections[2].id], "wEb 4.ortivane");
  EXPECT_EQ(files()["WEB 3.ortivane"], "{}");

  // A folder that differs only in case is the same folder.
  fs::create_directories(root / "Clienti");
  a.connections[0].folder = "clienti";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_TRUE(fs::exists(root / "Clienti/Web.ortivane"));
  EXPECT_FALSE(fs::exists(root / "clienti"));
}

TEST_F(Store, LongNonAsciiNamesStillSave) {
  auto s = opened();
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xF0\x9F\x98\x80";  // 100 characters of four bytes
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host(name), host(name)};
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(files().size(), 2u);
  auto again = opened();
  ASSERT_EQ(again.archive.connections.size(), 2u);
  EXPECT_EQ(again.archive.connections[0].name, name);  // the shortened file name still matches its host
}

// A Windows computer names files with up to 100 characters; one whose name fits here keeps its name.
TEST_F(Store, ALongNameWrittenElsewhereKeepsItsFile) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\xE6\x97\xA5";  // 80 characters, 240 bytes
  put(name + ".ortivane", hoststore::host_file_text(host(name)));
  auto s = opened();
  ASSERT_EQ(names(s), (std::vector<std::string>{"|" + name}));
  age_all();
  ASSERT_TRUE(hoststore::save(s, s.archive));
  EXPECT_TRUE(written_since_aged().empty());
  EXPECT_TRUE(fs::exists(root / (name + ".ortivane")));
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(Store, MovingAHostPrunesOnlyFoldersHoldingSystemFiles) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("a", "Old1"), host("b", "Old2"), host("c", "Old3"), host("d", "Old4/Deep")};
  ASSERT_TRUE(hoststore::save(s, a));
  put("Old1/desktop.ini", "x");
  put("Old1/Thumbs.db", "x");
  put("Old1/.DS_Store", "x");
  put("Old2/key.ortivanekey", "x");
  fs::create_directories(root / "Old3/Thumbs.db");  // a folder of that name is not the system's file
  put("Old3/Thumbs.db/photo.jpg", "x");
  put("Old4/Deep/desktop.ini", "x");
  for (auto& c : a.connections) c.folder = "Clienti/Roma";
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(folders(), (std::vector<std::string>{"Clienti", "Clienti/Roma", "Old2", "Old3", "Old3/Thumbs.db"}));
  EXPECT_EQ(files().size(), 6u);
  EXPECT_TRUE(recycled.empty());  // moved, not recycled
}

TEST_F(Store, RemovedHostsGoToTheTrashUnlessChangedElsewhere) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("keep"), host("gone"), host("edited elsewhere")};
  ASSERT_TRUE(hoststore::save(s, a));
  // Another computer rewrites one file after this store wrote it.
  auto other = a.connections[2];
  other.notes = "their edit";
  put("edited elsewhere.ortivane", hoststore::host_file_text(other));
  archive::Archive smaller = HostStore::empty_archive();
  smaller.connections = {a.connections[0]};
  ASSERT_TRUE(hoststore::save(s, smaller));
  EXPECT_EQ(recycled, (std::vector<std::string>{"gone.ortivane"}));
  EXPECT_TRUE(fs::exists(root / "edited elsewhere.ortivane"));
  EXPECT_TRUE(hoststore::needs_reload(s, fingerprint()));  // the next poll brings it back in
  auto again = opened();
  EXPECT_EQ(names(again), (std::vector<std::string>{"|edited elsewhere", "|keep"}));
  EXPECT_EQ(again.archive.connections[0].notes, "their edit");
}

// Another computer moved a host away and put a new host into its old file; this store has not polled yet.
// Saving its own copy of the first host must neither move nor overwrite the new host's file.
TEST_F(Store, AFileNowHoldingAnotherHostIsNotTakenOver) {
  enum Edit { rename, notes, folder_case };
  for (const Edit edit : {rename, notes, folder_case}) {
    fs::remove_all(root);
    fs::create_directories(root);
    auto here = opened();
    archive::Archive a = HostStore::empty_archive();
    a.connections = {host("web", "Lavoro")};
    ASSERT_TRUE(hoststore::save(here, a));
    auto there = opened();
    archive::Archive b = there.archive;
    b.connections[0].folder = "Altrove";
    ASSERT_TRUE(hoststore::save(there, b));
    auto newcomer = host("web", "Lavoro");
    b.connections.push_back(newcomer);
    ASSERT_TRUE(hoststore::save(there, b));
    const std::string theirs = files()["Lavoro/web.ortivane"];
    auto parsed = archive::parse_archive(theirs);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->connections[0].id, newcomer.id);

    if (edit == rename) a.connections[0].name = "api";
    if (edit == notes) a.connections[0].notes = "edited here";
    if (edit == folder_case) a.connections[0].folder = "lavoro";  // the same folder, and the same file name
    ASSERT_TRUE(hoststore::save(here, a));
    EXPECT_EQ(files()["Lavoro/web.ortivane"], theirs) << edit;
    EXPECT_TRUE(hoststore::needs_reload(here, fingerprint())) << edit;
    auto after = opened();
    std::set<archive::Uuid> ids;
    for (const auto& c : after.archive.connections) ids.insert(c.id);
    EXPECT_TRUE(ids.contains(newcomer.id)) << edit;
    EXPECT_TRUE(ids.contains(a.connections[0].id)) << edit;
    EXPECT_EQ(names(after).size(), 3u) << edit;  // ours as saved here, theirs, and the moved copy
  }
}

TEST_F(Store, ChangesMadeDuringASaveAreSeenByTheNextPoll) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("one"), host("two")};
  ASSERT_TRUE(hoststore::save(s, a));
  // While the save runs (it recycles "two"), another computer adds a host.
  s.recycle = [this](const fs::path& p) {
    fs::remove(p);
    put("Altrove/new.ortivane", hoststore::host_file_text(host("new")));
  };
  a.connections.pop_back();
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_TRUE(hoststore::needs_reload(s, fingerprint()));
  // Without such a change, a save's own writes never look like outside changes.
  auto quiet = opened();
  archive::Archive b = quiet.archive;
  b.connections.push_back(host("three", "Nuova"));
  ASSERT_TRUE(hoststore::save(quiet, b));
  EXPECT_FALSE(hoststore::needs_reload(quiet, fingerprint()));
}

TEST_F(Store, LoadingTakesFolderAndNameFromTheFile) {
  auto web = host("web", "elsewhere");
  put("Lavoro/web 2.ortivane", hoststore::host_file_text(web));
  auto db = host("db");
  put("Lavoro/x 2.ortivane", hoststore::host_file_text(db));
  auto unnamed = host("");
  put("Senza nome.ortivane", hoststore::host_file_text(unnamed));
  auto unnamed2 = host("");
  put("y.ortivane", hoststore::host_file_text(unnamed2));
  put("empty.ortivane", "{\"connections\":[],\"folders\":[\"Ignored\"]}");
  put("broken.ortivane", "{");
  fs::create_directories(root / "Vuota");
  auto s = opened();
  EXPECT_EQ(names(s), (std::vector<std::string>{"|", "Lavoro|web", "Lavoro|x 2", "|y"}));
  EXPECT_EQ(s.archive.folders, (std::vector<std::string>{"Lavoro", "Vuota"}));
  EXPECT_EQ(files()["broken.ortivane"], "{");
}

// What a load gave, with the ids that the load made up (repeated or missing ids) written as "new", so that two
// loads of the same folder compare equal. (Hosts of one name are ordered by id, so the folders below give each
// host a name of its own.)
std::vector<std::string> outcome(const hoststore::LoadedStore& l, const std::string& all_files) {
  std::vector<std::string> out;
  for (const auto& c : l.archive.connections) {
    std::string id = c.id.text();
    if (all_files.find(id) == std::string::npos) id = "new";
    auto path = l.filePaths.find(c.id);
    auto text = l.fileTexts.find(c.id);
    out.push_back(id + "|" + c.folder + "|" + c.name + "|" + c.host + "|" + c.extra.dump() + "|" +
                  (path != l.filePaths.end() ? path->second : "-") + "|" +
                  (text != l.fileTexts.end() ? std::to_string(std::hash<std::string>()(text->second)) : "-") + "|" +
                  (l.rendered.contains(c.id) ? "rendered" : ""));
  }
  for (const auto& f : l.archive.folders) out.push_back("folder " + f);
  for (const auto& f : l.legacyFiles) out.push_back("legacy " + f + " " + l.legacyTexts.at(f));
  for (const auto& e : l.listing) out.push_back("listed " + e.path + (e.isDir ? "/" : ""));
  out.push_back("fingerprint " + std::to_string(l.fingerprint));
  return out;
}

TEST_F(Store, LoadingOnSeveralThreadsGivesTheSameStoreAsOnOne) {
  // The order of the hosts, which of two files keeps a repeated id, and the rest do not hang on the order in
  // which files are read.
  const hoststore::Spread backwards = support::backwards_on_threads;
  lib::Runtime runtime;
  const hoststore::Spread pool = runtime.spreader();

  auto web = host("web", "", "10.0.0.1");
  web.extra["tags"] = {"prod"};
  auto twin = web;  // the same id in a second file
  twin.name = "twin";
  auto third = web;  // and in a third, whose file name fits its name
  third.name = "web 3";
  auto dated = host("dated");
  dated.modified = 1700000000;
  std::string deep(200, '[');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> text ("" for a folder)
  };
  const std::vector<Case> cases = {
      {"plain hosts in folders",
       {{"a/web.ortivane", hoststore::host_file_text(web)}, {"b/c/db.ortivane", hoststore::host_file_text(host("db"))},
        {"Vuota", ""}}},
      {"broken, empty, hostile and foreign files",
       {{"web.ortivane", hoststore::host_file_text(web)},
        {"broken.ortivane", "{"},
        {"empty.ortivane", ""},
        {"none.ortivane", "{\"connections\":[],\"folders\":[\"Ignored\"]}"},
        {"deep.ortivane", "{\"connections\":" + deep + "}"},
        {"latin1.ortivane", "{\"connections\":[{\"name\":\"caf\xe9\"}]}"},
        {"bom.ortivane", "\xEF\xBB\xBF" + hoststore::host_file_text(host("bom"))},
        {"array.ortivane", "[1,2]"},
        {"dup keys.ortivane", "{\"connections\":[{\"name\":\"a\",\"name\":\"b\"}]}"},
        {"port.ortivane", "{\"connections\":[{\"name\":\"p\",\"port\":99999999999999999999}]}"},
        {".hidden.ortivane", hoststore::host_file_text(host("hidden"))},
        {"notes.txt", hoststore::host_file_text(host("txt"))},
        {"dir.ortivane/inner.ortivane", hoststore::host_file_text(host("inner"))}}},
      {"repeated and missing ids, renamed files, modified times",
       {{"1/web.ortivane", hoststore::host_file_text(web)},
        {"2/twin.ortivane", hoststore::host_file_text(twin)},
        {"3/web 3.ortivane", hoststore::host_file_text(third)},
        {"other name.ortivane", hoststore::host_file_text(host("db"))},
        {"noid.ortivane", "{\"connections\":[{\"name\":\"noid\"}]}"},
        {"dated.ortivane", hoststore::host_file_text(dated)},
        {"unnamed.ortivane", hoststore::host_file_text(host(""))}}},
      {"older multi-host files beside one-host files",
       {{"Clienti/vecchio.ortivane",
         "{\"connections\":[{\"name\":\"uno\",\"folder\":\"\"},{\"name\":\"due\",\"folder\":\"Roma\"}],"
         "\"folders\":[\"Archivio\"]}"},
        {"Clienti/web.ortivane", hoststore::host_file_text(web)},
        {"z.ortivane", "{\"connections\":[" + archive::connection_json(twin).dump() + "," +
                           archive::connection_json(host("tre")).dump() + "]}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    std::string all_files;
    for (const auto& [path, text] : c.files) {
      if (text.empty() && path.find('.') == std::string::npos) {
        fs::create_directories(root / path);
        continue;
      }
      put(path, text);
      all_files += text;
    }
    // Beside them, things that are no host files: a pipe and links, to a file and to a folder.
    ASSERT_EQ(::mkfifo((root / "pipe.ortivane").c_str(), 0600), 0);
    put("../outside/x.ortivane", hoststore::host_file_text(host("outside")));
    fs::create_symlink(base / "outside" / "x.ortivane", root / "link.ortivane");
    fs::create_directory_symlink(base / "outside", root / "linked");

    auto one = hoststore::load_root(root, "Senza nome");
    auto expected = outcome(one, all_files);
    EXPECT_EQ(outcome(hoststore::load_root(root, "Senza nome", backwards), all_files), expected);
    EXPECT_EQ(outcome(hoststore::load_root(root, "Senza nome", pool), all_files), expected);
    fs::remove_all(base / "outside");
  }
}

TEST_F(Store, APipeNamedLikeAHostFileIsSkippedWithoutWaiting) {
  put("web.ortivane", hoststore::host_file_text(host("web")));
  ASSERT_EQ(::mkfifo((root / "pipe.ortivane").c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [this] { return hoststore::load_root(root, "Senza nome"); });
  if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Give the blocked reader a writer (which closes at once) so the test can end.
    int fd = ::open((root / "pipe.ortivane").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    loading.wait();
    FAIL() << "loading waited for a writer on a pipe (the store would hang with its lock held)";
  }
  auto loaded = loading.get();
  ASSERT_EQ(loaded.archive.connections.size(), 1u);
  EXPECT_EQ(loaded.archive.connections[0].name, "web");
}

TEST_F(Store, RepeatedIdsAreRenewedAndRewrittenAtOnce) {
  auto c = host("web");
  put("a.ortivane", hoststore::host_file_text(c));
  c.name = "b";
  put("b.ortivane", hoststore::host_file_text(c));
  auto s = opened();
  ASSERT_EQ(s.archive.connections.size(), 2u);
  EXPECT_EQ(s.archive.connections[0].id, c.id);  // "a" comes first
  EXPECT_NE(s.archive.connections[1].id, c.id);
  auto b = archive::parse_archive(files()["b.ortivane"]);
  EXPECT_EQ(b->connections[0].id, s.archive.connections[1].id);
  EXPECT_FALSE(hoststore::needs_reload(s, fingerprint()));
  // A file without an id gets a new one at every load and is not rewritten.
  put("noid.ortivane", "{\"connections\":[{\"name\":\"noid\"}]}");
  auto one = opened(), two = opened();
  EXPECT_EQ(files()["noid.ortivane"], "{\"connections\":[{\"name\":\"noid\"}]}");
  EXPECT_NE(one.archive.connections[2].id, two.archive.connections[2].id);
}

TEST_F(Store, LegacyMultiHostFileIsSplitThenRecycled) {
  put("Clienti/vecchio.ortivane",
      R"({"connections":[{"name":"uno","folder":""},{"name":"due","folder":"Roma"}],"folders":["Archivio"]})");
  auto s = opened();
  EXPECT_EQ(names(s), (std::vector<std::string>{"Clienti/Roma|due", "Clienti|uno"}));
  EXPECT_EQ(s.archive.folders, (std::vector<std::string>{"Clienti", "Clienti/Archivio"}));
  EXPECT_EQ(recycled, (std::vector<std::string>{"Clienti/vecchio.ortivane"}));
  EXPECT_EQ(folders(), (std::vector<std::string>{"Clienti", "Clienti/Archivio", "Clienti/Roma"}));
  auto f = files();
  EXPECT_TRUE(f.contains("Clienti/uno.ortivane") && f.contains("Clienti/Roma/due.ortivane"));
  EXPECT_EQ(f.size(), 2u);
}

TEST_F(Store, UnusableFoldersFailWithoutTouchingTheDisk) {
  // The first unusable path among the folders and their ancestors is named.
  for (auto [bad, named] : {std::pair{"..", ".."}, {"a/../b", "a/.."}, {"C:", "C:"}, {"x\\y", "x\\y"}}) {
    auto s = opened();
    archive::Archive a = HostStore::empty_archive();
    a.connections = {host("web", bad)};
    auto r = hoststore::save(s, a);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), named);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(folders().empty());
  }
}

TEST_F(Store, AFailedWriteKeepsTheArchiveAndWhatWasDone) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("a"), host("b"), host("c"), host("d")};
  fs::create_directories(root / "c.ortivane.tmp");  // the writer cannot create its temporary file
  auto r = hoststore::save(s, a);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 21)"), std::string::npos) << r.error();
  EXPECT_TRUE(s.archive.connections.empty());
  EXPECT_TRUE(fs::exists(root / "a.ortivane") && fs::exists(root / "b.ortivane"));
  EXPECT_FALSE(fs::exists(root / "d.ortivane"));
}

// Another computer or a sync client may turn a sub-folder into a link to anywhere: a save neither writes nor
// moves files through it, nor deletes what lies behind it.
TEST_F(Store, LinkedSubFoldersAreNeverFollowedWhenWritingOrPruning) {
  auto outside = root.parent_path() / (root.filename().string() + "-outside");
  fs::remove_all(outside);
  fs::create_directories(outside);
  std::ofstream(outside / "desktop.ini") << "theirs";
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("web", "Lavoro"), host("db", "Vecchio")};
  ASSERT_TRUE(hoststore::save(s, a));
  fs::remove_all(root / "Lavoro");
  fs::create_directory_symlink(outside, root / "Lavoro");
  fs::remove_all(root / "Vecchio");
  fs::create_directory_symlink(outside, root / "Vecchio");

  // Writing a host into the linked folder fails and puts nothing behind the link.
  a.connections[0].notes = "changed";
  auto r = hoststore::save(s, a);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  // Moving hosts out of both: the linked folders vanish from the archive and are not pruned through the link.
  for (auto& c : a.connections) c.folder = "Nuova";
  ASSERT_TRUE(hoststore::save(s, a)) << "";
  std::vector<std::string> behind;
  for (const auto& e : fs::directory_iterator(outside)) behind.push_back(e.path().filename().string());
  EXPECT_EQ(behind, (std::vector<std::string>{"desktop.ini"}));
  EXPECT_EQ(slurp(outside / "desktop.ini"), "theirs");
  EXPECT_TRUE(fs::is_symlink(root / "Lavoro") && fs::is_symlink(root / "Vecchio"));
  EXPECT_TRUE(fs::exists(root / "Nuova/web.ortivane") && fs::exists(root / "Nuova/db.ortivane"));
  fs::remove_all(outside);
}

TEST_F(Store, DeletedByHandIsWrittenAgainAndVanishedRootLoadsEmpty) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("web")};
  ASSERT_TRUE(hoststore::save(s, a));
  fs::remove(root / "web.ortivane");
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_TRUE(fs::exists(root / "web.ortivane"));
  auto gone = hoststore::load_root(base / "missing", "Senza nome");
  EXPECT_TRUE(gone.archive.connections.empty());
  EXPECT_EQ(gone.fingerprint, 0xd1fba762150c532cull);
}

// The hosts folder may go away while a save runs (moved aside by a sync client, which may put an empty folder in
// its place). The save works in the folder it opened: it never makes the root again at its path, writes nothing
// into a folder that took its place, and takes nothing out by a path that no longer leads to the file.
TEST_F(Store, ASaveWorksInTheFolderItOpenedWhenTheRootGoesMeanwhile) {
  const fs::path away = base / "away";
  struct Case {
    const char* what;
    bool stand_in;  // an empty folder is put at the root's path
  };
  for (const auto& c : {Case{"moved away", false}, Case{"swapped for an empty folder", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(away);
    fs::create_directories(root);
    auto s = opened();
    archive::Archive a = HostStore::empty_archive();
    a.connections = {host("web"), host("db", "Lavoro"), host("old")};
    ASSERT_TRUE(hoststore::save(s, a));
    recycled.clear();
    // The folder goes once the save has begun; the save edits one host, adds one in a new folder and removes one.
    bool gone = false;
    s.spread = [&](std::size_t count, const std::function<void(std::size_t)>& each) {
      if (!std::exchange(gone, true)) {
        fs::rename(root, away);
        if (c.stand_in) fs::create_directory(root);
      }
      for (std::size_t i = 0; i < count; ++i) each(i);
    };
    a.connections[0].notes = "cambiato";
    a.connections[2] = host("new", "Nuova");
    hoststore::RootProblem problem;
    auto saved = hoststore::save(s, a, nullptr, &problem);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_FALSE(problem);
    if (c.stand_in)
      EXPECT_TRUE(fs::is_empty(root)) << "written into the folder that took the root's place";
    else
      EXPECT_FALSE(fs::exists(root)) << "the root was made again";
    EXPECT_NE(slurp(away / "web.ortivane").find("cambiato"), std::string::npos);
    EXPECT_TRUE(fs::exists(away / "Nuova/new.ortivane"));
    // The trash takes files by their path, which leads elsewhere now: the removed host's file stays.
    EXPECT_TRUE(recycled.empty());
    EXPECT_TRUE(fs::exists(away / "old.ortivane"));
  }
}

// A save finds the root as the store knows it, or says what is wrong with it instead of writing.
TEST_F(Store, ASaveNeverMakesTheRootAndNeverWritesIntoAStandIn) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("web", "Lavoro")};
  ASSERT_TRUE(hoststore::save(s, a));
  a.connections.push_back(host("db"));
  hoststore::RootProblem problem;

  fs::rename(root, base / "away");
  EXPECT_FALSE(hoststore::save(s, a, nullptr, &problem));
  EXPECT_EQ(problem.error, ENOENT);
  EXPECT_FALSE(fs::exists(root));

  fs::create_directory(root);
  EXPECT_FALSE(hoststore::save(s, a, nullptr, &problem));
  EXPECT_TRUE(problem.replaced);
  EXPECT_TRUE(fs::is_empty(root));

  // A folder with host files at that path is the hosts folder now; the store reads it at the next poll.
  put("theirs.ortivane", hoststore::host_file_text(host("theirs")));
  EXPECT_TRUE(hoststore::save(s, a, nullptr, &problem));
  EXPECT_FALSE(problem);
  EXPECT_TRUE(s.stale);
  EXPECT_TRUE(fs::exists(root / "Lavoro/web.ortivane") && fs::exists(root / "db.ortivane") &&
              fs::exists(root / "theirs.ortivane"));
  EXPECT_EQ(hoststore::check_folder(s), hoststore::FolderCheck::changed);
}

// A save compares the hosts and looks for the unchanged ones' files on several threads at once: it writes
// what it writes on one.
TEST_F(Store, ASaveSharedOutOverThreadsWritesWhatItWritesOnOne) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "on three threads" : "on one");
    fs::remove_all(root);
    fs::create_directories(root);
    archive::Archive a = HostStore::empty_archive();
    for (int i = 0; i < 30; ++i) a.connections.push_back(host("host " + std::to_string(i), "Cartella " + std::to_string(i % 4)));
    {
      auto s = opened();
      ASSERT_TRUE(hoststore::save(s, a));
    }
    age_all();
    auto s = opened();
    if (threads) s.spread = support::backwards_on_threads;
    a = s.archive;
    auto file_of = [&](const archive::Connection& c) { return c.folder + "/" + c.name + ".ortivane"; };
    // One host edited, the list in another order, one file deleted by hand, one host removed.
    std::reverse(a.connections.begin(), a.connections.end());
    a.connections[7].notes = "cambiato";
    fs::remove(root / file_of(a.connections[3]));
    const std::string gone = file_of(a.connections[11]);
    a.connections.erase(a.connections.begin() + 11);
    recycled.clear();
    ASSERT_TRUE(hoststore::save(s, a));
    auto written = written_since_aged();
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected{file_of(a.connections[3]), file_of(a.connections[7])};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(recycled, std::vector<std::string>{gone});
    EXPECT_EQ(files().size(), 29u);
    EXPECT_EQ(s.fingerprint, fingerprint());
    EXPECT_FALSE(s.stale);
    // Unchanged again: nothing written.
    age_all();
    s = opened();
    if (threads) s.spread = support::backwards_on_threads;
    ASSERT_TRUE(hoststore::save(s, s.archive));
    EXPECT_TRUE(written_since_aged().empty());
  }
}

TEST_F(Store, RepeatedIdInASavedArchiveGetsItsOwnFile) {
  auto s = opened();
  archive::Archive a = HostStore::empty_archive();
  a.connections = {host("one"), host("two")};
  a.connections[1].id = a.connections[0].id;
  ASSERT_TRUE(hoststore::save(s, a));
  EXPECT_EQ(files().size(), 2u);
  EXPECT_NE(s.archive.connections[0].id, s.archive.connections[1].id);
}

TEST_F(Store, FolderPaths) {
  archive::Archive a;
  a.folders = {"a/b"};
  a.connections = {host("x", " c ")};
  EXPECT_EQ(hoststore::folder_paths(a), (std::vector<std::string>{"a", "a/b", "c"}));
}

}  // namespace

namespace {

// The host file text is assembled directly for speed; it must be exactly the archive writer's text.
TEST(HostFileText, SameAsTheArchiveWriter) {
  std::vector<archive::Connection> cases;
  cases.emplace_back();
  auto full = *archive::parse_archive(
      ScratchFolder::slurp(std::string(ORTIVANE_SOURCE_DIR) + "/tests/archive/golden/host.ortivane"));
  cases.push_back(full.connections[0]);
  archive::Connection odd;
  odd.name = "a/b \"q\" \x01";
  odd.folder = " x / y ";
  odd.port = -5;
  odd.auth = archive::AuthKind::agent;
  odd.modified = -1;
  odd.extra = {{"A", 1}, {"aaa", nullptr}, {"id2", {{"z", 1}, {"a", {1, 2}}}}, {"zz", "/"}, {"", "empty key"},
               {"portX", 1.5}, {"requireBiometricsZ", false}};
  cases.push_back(odd);
  archive::Connection shadow;  // extra keys named like known ones are not written twice
  shadow.extra = {{"modified", "x"}, {"name", "y"}};
  cases.push_back(shadow);
  for (const auto& c : cases) {
    archive::Archive a = hoststore::HostStore::empty_archive();
    a.connections.push_back(c);
    a.connections.back().folder = hoststore::normal_folder(c.folder);
    EXPECT_EQ(hoststore::host_file_text(c), archive::to_value(a));
  }
}

}  // namespace
