// The SFTP commands through the dispatcher, against the real sshd (and the scripted server for hostile names).
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <future>

#include "src/sftp/transfer.hpp"
#include "tests/sftp/command_fixture.hpp"
#include "tests/support/relay.hpp"

namespace {

using namespace sftptest;
using namespace std::chrono_literals;

class SftpCommands : public SshdCommandTest {
 protected:
  std::vector<nlohmann::json> progress(const std::string& id, std::size_t from = 0) {
    std::vector<nlohmann::json> out;
    for (const auto& e : progress_events(id, from)) out.push_back(e.payload["progress"]);
    return out;
  }
  std::vector<Event> progress_events(const std::string& id, std::size_t from = 0) {
    std::vector<Event> out;
    auto all = app->events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].name == "sftp-progress" && all[i].payload["id"] == id) out.push_back(all[i]);
    return out;
  }
};

TEST_F(SftpCommands, ConnectAsksThroughTheTabThenOneNullPromptAndOneState) {
  context.reset();
  registry.reset();
  make_context({});  // the program's own connect: the password is asked through the tab
  ssh::forget_password(host_id);
  ASSERT_EQ(call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(server->port())}}).text, "null");
  auto asked = app->wait([](const Event& e) { return e.name == "sftp-prompt" && !e.payload["prompt"].is_null(); });
  ASSERT_TRUE(asked) << server->log();
  auto snap = call("sftp_snapshot", {{"id", "TAB"}}).value;
  EXPECT_EQ(snap["state"]["kind"], "connecting");
  EXPECT_EQ(snap["prompt"]["promptId"], asked->payload["prompt"]["promptId"]);
  // A second connect while connecting changes nothing.
  auto before = app->count();
  EXPECT_EQ(call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(server->port())}}).text, "null");
  EXPECT_EQ(app->count(), before);
  auto from = app->count();
  call("sftp_answer", {{"promptId", asked->payload["prompt"]["promptId"]}, {"answers", {support::Sshd::password()}}});
  auto connected = app->wait([](const Event& e) { return state_is(e, "TAB", "connected"); }, from);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->payload["state"]["home"], user_home().string());
  EXPECT_EQ(connected->payload["state"]["subtitle"], support::Sshd::user() + "@127.0.0.1");
  // The answered question's null, the task's own null, then exactly one state.
  std::vector<std::string> tail;
  auto all = app->events();
  for (std::size_t i = from; i < all.size(); ++i)
    tail.push_back(all[i].name + (all[i].payload.contains("prompt") && all[i].payload["prompt"].is_null() ? ":null" : ""));
  EXPECT_EQ(tail, (std::vector<std::string>{"sftp-prompt:null", "sftp-prompt:null", "sftp-state"}));
  EXPECT_EQ(call("sftp_snapshot", {{"id", "TAB"}}).text,
            R"({"state":{"kind":"connected","subtitle":")" + support::Sshd::user() + R"(@127.0.0.1","home":")" +
                user_home().string() + R"("},"prompt":null})");

  // Disconnect announces idle at once; the server's session goes in the background.
  from = app->count();
  EXPECT_EQ(call("sftp_disconnect", {{"id", "TAB"}}).text, "null");
  EXPECT_TRUE(state_is(app->events().at(from), "TAB", "idle"));
  expect_error(call("sftp_list", {{"id", "TAB"}, {"path", "."}}), "SFTP non connesso.", std::nullopt, std::nullopt);
  // A disconnect of an idle tab says nothing.
  from = app->count();
  EXPECT_EQ(call("sftp_disconnect", {{"id", "TAB"}}).text, "null");
  EXPECT_EQ(app->count(), from);
}

TEST_F(SftpCommands, DisconnectWhileAskingEndsTheAttempt) {
  context.reset();
  registry.reset();
  make_context({});
  ssh::forget_password(host_id);
  call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(server->port())}});
  ASSERT_TRUE(app->wait([](const Event& e) { return e.name == "sftp-prompt" && !e.payload["prompt"].is_null(); }));
  auto from = app->count();
  call("sftp_disconnect", {{"id", "TAB"}});
  auto end = app->wait([](const Event& e) { return state_is(e, "TAB", "idle") || state_is(e, "TAB", "failed"); }, from);
  ASSERT_TRUE(end);
  if (end->payload["state"]["kind"] == "failed") {
    EXPECT_EQ(end->payload["state"]["message"]["key"], "Autenticazione annullata.");
  }
  EXPECT_TRUE(call("sftp_snapshot", {{"id", "TAB"}}).value["prompt"].is_null());
}

TEST_F(SftpCommands, AClosedTabWhoseConnectFinishesKeepsNothing) {
  // The connect answers only after the tab is gone.
  std::promise<void> release;
  auto gate = release.get_future().share();
  context.reset();
  registry.reset();
  make_context([gate](const archive::Connection& c, ssh::Prompter& p, std::stop_token) {
    gate.wait();
    return login(c, p, {});  // the stop is ignored on purpose: the connect completes
  });
  call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(server->port())}});
  call("sftp_close", {{"id", "TAB"}});
  EXPECT_EQ(call("sftp_snapshot", {{"id", "TAB"}}).text, R"({"state":{"kind":"idle"},"prompt":null})");
  auto from = app->count();
  release.set_value();
  // The registry's end waits for the task; by then it has logged in, found the tab gone and closed its session.
  context.reset();
  registry.reset();
  EXPECT_EQ(app->count(), from);
}

TEST_F(SftpCommands, AServerWithoutTheSubsystemFailsTheTab) {
  auto plain = support::Sshd::start({.sftp = false});
  ASSERT_TRUE(plain);
  auto from = app->count();
  call("sftp_connect", {{"id", "TAB"}, {"connection", host_json(plain->port())}});
  auto e = app->wait([](const Event& e) { return state_is(e, "TAB", "failed"); }, from);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["state"]["message"]["key"], "Il server non offre il sottosistema SFTP: %@");
  EXPECT_EQ(settle([&] { return server_sessions(*plain); }, 0), 0);
}

TEST_F(SftpCommands, ListingOrderLinksAndErrors) {
  RemoteDir dir("list");
  auto p = dir.path();
  fs::create_directories(p / "zeta");
  fs::create_directories(p / "Alpha dir");
  write_file(p / "file10", "x");
  write_file(p / "file2", "xy");
  write_file(p / "File", "");
  write_file(p / "file", "abc");
  fs::create_symlink(p / "zeta", p / "to-zeta");
  fs::create_symlink(p / "file2", p / "to-file");
  fs::create_symlink(p / "missing", p / "broken");
  ::mkfifo((p / "pipe").c_str(), 0644);
  give_to_user(p);
  connect();

  auto listing = call("sftp_list", {{"id", "TAB"}, {"path", dir.str() + "/zeta/.."}});
  ASSERT_TRUE(listing.ok) << listing.text;
  EXPECT_EQ(listing.value["path"], dir.str());
  std::vector<std::string> names;
  for (const auto& e : listing.value["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha dir", "to-zeta", "zeta", "broken", "File", "file", "file2",
                                             "file10", "pipe", "to-file"}));
  auto entry = [&](const std::string& name) {
    for (const auto& e : listing.value["entries"])
      if (e["name"] == name) return e;
    return nlohmann::json();
  };
  EXPECT_EQ(entry("to-zeta")["isLink"], true);
  EXPECT_EQ(entry("to-zeta")["isDir"], true);
  EXPECT_EQ(entry("broken")["isDir"], false);
  EXPECT_EQ(entry("to-file")["isDir"], false);
  EXPECT_EQ(entry("pipe")["isDir"], false);  // only a folder's own type is a folder
  EXPECT_EQ(entry("file")["size"], 3);
  EXPECT_TRUE(entry("file")["modified"].is_number());
  // Key order of the written record.
  EXPECT_NE(listing.text.find(R"({"name":"file","isDir":false,"isLink":false,"size":3,"modified":)"), std::string::npos);

  EXPECT_EQ(call("sftp_list", {{"id", "TAB"}, {"path", "."}}).value["path"], user_home().string());
  expect_error(call("sftp_list", {{"id", "TAB"}, {"path", dir.str() + "/file"}}), "Impossibile aprire %@",
               dir.str() + "/file", std::nullopt);
  expect_error(call("sftp_list", {{"id", "TAB"}, {"path", dir.str() + "/nope/x"}}), "Percorso non risolvibile %@",
               dir.str() + "/nope/x", "non esiste");
}

TEST_F(SftpCommands, MkdirRenameAndDeleteErrors) {
  RemoteDir dir("edits");
  write_file(dir.path() / "a", "a");
  write_file(dir.path() / "b", "b");
  fs::create_directories(dir.path() / "locked");
  write_file(dir.path() / "locked" / "keep", "k");
  give_to_user(dir.path());
  ::chown((dir.path() / "locked").c_str(), 0, 0);
  connect();
  auto d = dir.str();
  EXPECT_TRUE(call("sftp_mkdir", {{"id", "TAB"}, {"path", d + "/new"}}).ok);
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  expect_error(call("sftp_mkdir", {{"id", "TAB"}, {"path", d + "/missing/new"}}), "Impossibile creare la cartella %@",
               d + "/missing/new", "non esiste");
  expect_error(call("sftp_rename", {{"id", "TAB"}, {"from", d + "/a"}, {"to", d + "/b"}}), "Impossibile rinominare in %@",
               d + "/b", "esiste gia'");
  EXPECT_EQ(read_file(dir.path() / "b"), "b");
  EXPECT_TRUE(call("sftp_rename", {{"id", "TAB"}, {"from", d + "/a"}, {"to", d + "/c"}}).ok);
  EXPECT_EQ(read_file(dir.path() / "c"), "a");
  expect_error(call("sftp_delete", {{"id", "TAB"}, {"items", items({{d + "/gone", false}})}}), "Impossibile eliminare %@",
               d + "/gone", "non esiste");
  // The first failure stops the command; the later item stays.
  expect_error(call("sftp_delete", {{"id", "TAB"}, {"items", items({{d + "/locked", true}, {d + "/b", false}})}}),
               "Impossibile eliminare %@", d + "/locked/keep", "permesso negato");
  EXPECT_TRUE(fs::exists(dir.path() / "b"));
  EXPECT_TRUE(call("sftp_delete", {{"id", "TAB"}, {"items", nlohmann::json::array()}}).ok);
}

TEST_F(SftpCommands, DeleteRemovesLinksAsLinks) {
  RemoteDir dir("delete");
  auto p = dir.path();
  fs::create_directories(p / "tree" / "sub" / "deep");
  write_file(p / "tree" / "sub" / "f", "f");
  fs::create_directories(p / "outside");
  write_file(p / "outside" / "precious", "p");
  fs::create_symlink(p / "outside", p / "tree" / "link-out");
  fs::create_symlink(p / "outside", p / "top-link");
  give_to_user(p);
  connect();
  // A link sent as a folder is still only a link.
  EXPECT_TRUE(call("sftp_delete", {{"id", "TAB"}, {"items", items({{dir.str() + "/top-link", true}, {dir.str() + "/tree", true}})}}).ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p / "top-link")));
  EXPECT_FALSE(fs::exists(p / "tree"));
  EXPECT_EQ(read_file(p / "outside" / "precious"), "p");
}

TEST_F(SftpCommands, TreesGoUpAndComeDownByteExact) {
  support::TempDir local("sftp-tree");
  auto src = local.path() / "Progetto è";
  fs::create_directories(src / "vuota");
  fs::create_directories(src / "dati" / "città");
  write_file(src / "zero", "");
  write_file(src / "dati" / "città" / "grande.bin", random_bytes(3 * 1024 * 1024 + 5, 1));
  write_file(src / "dati" / "piccolo.txt", "ciao\n");
  write_file(src / "dati" / ".nascosto", "h");
  fs::create_symlink("piccolo.txt", src / "dati" / "link-file");
  fs::create_symlink("..", src / "dati" / "su");  // a folder link to its own parent: left out, and said so
  RemoteDir dir("trees");
  connect();

  auto up = call("sftp_upload", {{"id", "TAB"}, {"paths", {src.string()}}, {"into", dir.str()}});
  expect_error(up, sftp::loop_key, (src / "dati" / "su").string(), std::nullopt);
  auto remote = dir.path() / "Progetto è";
  auto want = tree(src);
  want.erase("dati/su");
  want["dati/link-file"] = want["dati/piccolo.txt"];  // links are copied as what they point to
  auto got = tree(remote);
  EXPECT_EQ(got, want);
  // No temporary names left behind.
  for (const auto& [name, kind] : got) EXPECT_EQ(name.find(".ortivane-"), std::string::npos) << name;

  // The same link on the server.
  fs::create_symlink("..", remote / "dati" / "su");
  auto back = local.path() / "giù";
  fs::create_directories(back);
  auto down = call("sftp_download", {{"id", "TAB"}, {"items", items({{remote.string(), true}})}, {"into", back.string()}});
  expect_error(down, sftp::loop_key, (remote / "dati" / "su").string(), std::nullopt);
  EXPECT_EQ(tree(back / "Progetto è"), want);

  // A second download replaces the files in place.
  write_file(back / "Progetto è" / "zero", "old");
  ASSERT_TRUE(call("sftp_download", {{"id", "TAB"}, {"items", items({{remote.string() + "/zero", false}})},
                                     {"into", (back / "Progetto è").string()}}).ok);
  EXPECT_EQ(read_file(back / "Progetto è" / "zero"), "");
}

// Folders, files and links made under a root folder. The server's files are this machine's, so one layout
// serves both ways: downloaded from a folder of the server, uploaded from a local one.
struct Layout {
  std::map<std::string, std::string> files;  // relative path -> content
  std::map<std::string, std::string> links;  // relative path -> what the link says
  void make(const fs::path& root) const {
    for (const auto& [path, content] : files) {
      fs::create_directories((root / path).parent_path());
      write_file(root / path, content);
    }
    for (const auto& [path, to] : links) fs::create_symlink(to, root / path);
  }
};

// What a transfer must bring: relative path -> "D" for a folder, the content for a file.
std::map<std::string, std::string> expected_tree(const std::map<std::string, std::string>& want) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : want) out[path] = content == "D" ? "D" : sha256(content);
  return out;
}

TEST_F(SftpCommands, EveryFolderIsCopiedAndOnlyALinkToAnAncestorIsLeftOutAndNamed) {
  const Layout deploy{{{"site/releases/v1/app.txt", "v1"}, {"site/releases/v2/app.txt", "v2"},
                       {"site/releases/v2/conf/x.conf", "x"}},
                      {{"site/current", "releases/v2"}}};
  const std::map<std::string, std::string> deployed{
      {"site", "D"}, {"site/current", "D"}, {"site/current/app.txt", "v2"}, {"site/current/conf", "D"},
      {"site/current/conf/x.conf", "x"}, {"site/releases", "D"}, {"site/releases/v1", "D"},
      {"site/releases/v1/app.txt", "v1"}, {"site/releases/v2", "D"}, {"site/releases/v2/app.txt", "v2"},
      {"site/releases/v2/conf", "D"}, {"site/releases/v2/conf/x.conf", "x"}};
  struct Case {
    const char* name;
    Layout layout;
    std::vector<std::string> items;  // folders under the root
    std::map<std::string, std::string> want;
    const char* key = nullptr;         // the error, naming what was left out
    std::vector<std::string> named;    // the paths it may name first (an upload meets them in the scan's order)
    const char* more = nullptr;        // how many more it counts
  };
  const Case cases[] = {
      {"deploy layout", deploy, {"site"}, deployed},
      {"two items through one link",
       {{{"data/a.txt", "a"}, {"data/inner/b.txt", "b"}}, {{"shortcut", "data"}}},
       {"shortcut", "data"},
       {{"shortcut", "D"}, {"shortcut/a.txt", "a"}, {"shortcut/inner", "D"}, {"shortcut/inner/b.txt", "b"},
        {"data", "D"}, {"data/a.txt", "a"}, {"data/inner", "D"}, {"data/inner/b.txt", "b"}}},
      {"a link to an ancestor",
       {{{"tree/f.txt", "f"}, {"tree/sub/g.txt", "g"}}, {{"tree/sub/back", ".."}, {"tree/other", "sub"}}},
       {"tree"},
       // The other link leads to a folder beside it: copied, and the loop inside it left out there too.
       {{"tree", "D"}, {"tree/f.txt", "f"}, {"tree/sub", "D"}, {"tree/sub/g.txt", "g"}, {"tree/other", "D"},
        {"tree/other/g.txt", "g"}},
       sftp::loops_key,
       {"tree/other/back", "tree/sub/back"},
       "1"},
      {"a link to its own folder",
       {{{"tree/sub/g.txt", "g"}}, {{"tree/sub/self", "."}}},
       {"tree"},
       {{"tree", "D"}, {"tree/sub", "D"}, {"tree/sub/g.txt", "g"}},
       sftp::loop_key,
       {"tree/sub/self"}},
  };
  // The walk down asks the server where links lead: OpenSSH's own server and another one.
  auto other = support::Sshd::start({.extra_config = {"Subsystem sftp /usr/libexec/gesftpserver"}, .sftp = false});
  ASSERT_TRUE(other);
  connect("TAB");
  connect("GES", other->port());
  auto check = [&](const Case& c, bool down, const Reply& r, const fs::path& from, const fs::path& into) {
    EXPECT_EQ(tree(into), expected_tree(c.want));
    if (!c.key) {
      EXPECT_TRUE(r.ok) << r.text;
    } else {
      expect_error(r, c.key, std::nullopt, c.more ? std::optional<std::string>(c.more) : std::nullopt);
      if (!r.value.is_object()) return;
      if (!c.more) {
        EXPECT_TRUE(r.value["arg2"].is_null()) << r.text;
      }
      std::vector<std::string> named;
      for (const auto& path : c.named) named.push_back((from / path).string());
      // A download meets the links in the listing's order.
      if (down) {
        EXPECT_EQ(r.value["arg"], named.front()) << r.text;
      } else {
        EXPECT_NE(std::find(named.begin(), named.end(), r.value["arg"]), named.end()) << r.text;
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* tab : {"TAB", "GES"}) {
      SCOPED_TRACE(tab);
      {
        RemoteDir remote(std::string("walk-down-") + tab);
        c.layout.make(remote.path());
        give_to_user(remote.path());
        support::TempDir local("sftp-walk-down");
        auto list = nlohmann::json::array();
        for (const auto& item : c.items) list.push_back({(remote.path() / item).string(), true});
        check(c, true, call("sftp_download", {{"id", tab}, {"items", list}, {"into", local.path().string()}}),
              remote.path(), local.path());
      }
      {
        support::TempDir local("sftp-walk-up");
        c.layout.make(local.path());
        RemoteDir remote(std::string("walk-up-") + tab);
        std::vector<std::string> paths;
        for (const auto& item : c.items) paths.push_back((local.path() / item).string());
        check(c, false, call("sftp_upload", {{"id", tab}, {"paths", paths}, {"into", remote.str()}}), local.path(),
              remote.path());
      }
    }
  }
  call("sftp_close", {{"id", "GES"}});
  EXPECT_EQ(settle([&] { return server_sessions(*other); }, 0), 0);
}

TEST_F(SftpCommands, AServerThatPlacesEveryFolderAtTheRootStillGivesTheWholeTree) {
  FakeServer fake;
  fake.realpath_all = "/";
  fake.folders["/fake/t"] = {{"a", 040755}, {"b", 040755}, {"top.txt", 0100644, 3}};
  fake.folders["/fake/t/a"] = {{"one.txt", 0100644, 3}};
  fake.folders["/fake/t/b"] = {{"c", 040755}};
  fake.folders["/fake/t/b/c"] = {{"two.txt", 0100644, 3}};
  for (const auto& [path, content] :
       {std::pair{"/fake/t/top.txt", "top"}, {"/fake/t/a/one.txt", "one"}, {"/fake/t/b/c/two.txt", "two"}}) {
    fake.files[path] = content;
    fake.stat_modes[path] = 0100644;
  }
  install_fake(fake);
  support::TempDir local("sftp-one-place");
  auto r = call("sftp_download",
                {{"id", "FAKE"}, {"items", items({{"/fake/t", true}})}, {"into", local.path().string()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(tree(local.path()),
            expected_tree({{"t", "D"}, {"t/top.txt", "top"}, {"t/a", "D"}, {"t/a/one.txt", "one"}, {"t/b", "D"},
                           {"t/b/c", "D"}, {"t/b/c/two.txt", "two"}}));
  // Where a plain folder is follows from its parent: only the item itself was asked about.
  std::vector<std::string> asked;
  for (const auto& line : fake.requests())
    if (line.starts_with("REALPATH") && line != "REALPATH .") asked.push_back(line);
  EXPECT_EQ(asked, std::vector<std::string>{"REALPATH /fake/t"});
}

TEST_F(SftpCommands, NewDownloadedFilesKeepTheirPermissionBits) {
  struct Case {
    const char* name;
    fs::perms remote;
    std::optional<fs::perms> earlier;  // the local copy a download replaces
    mode_t umask;
    fs::perms want;
  };
  using P = fs::perms;
  const Case cases[] = {
      {"private", P(0600), std::nullopt, 022, P(0600)},
      {"script", P(0755), std::nullopt, 022, P(0755)},
      {"as the umask lets it", P(0775), std::nullopt, 027, P(0750)},
      {"never the set-id bits", P(04755), std::nullopt, 022, P(0755)},
      {"a replaced file keeps its own", P(0755), P(0640), 022, P(0640)},
  };
  RemoteDir dir("modes");
  support::TempDir local("sftp-modes");
  connect();
  const mode_t umask_before = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = dir.path() / c.name;
    write_file(remote, "content");
    give_to_user(remote);
    fs::permissions(remote, c.remote);  // after the owner changed: a change of owner clears the set-id bits
    auto copy = local.path() / c.name;
    fs::remove(copy);
    if (c.earlier) {
      write_file(copy, "earlier");
      fs::permissions(copy, *c.earlier);
    }
    ::umask(c.umask);
    auto r = call("sftp_download", {{"id", "TAB"}, {"items", items({{remote.string(), false}})},
                                    {"into", local.path().string()}});
    ::umask(022);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(read_file(copy), "content");
    EXPECT_EQ(static_cast<int>(fs::status(copy).permissions()), static_cast<int>(c.want))
        << std::oct << static_cast<int>(fs::status(copy).permissions());
  }
  ::umask(umask_before);
}

TEST_F(SftpCommands, ProgressIsThrottledAndClosedByNull) {
  support::TempDir local("sftp-progress");
  write_file(local.path() / "big", random_bytes(48 * 1024 * 1024, 2));
  RemoteDir dir("progress");
  connect();
  auto from = app->count();
  ASSERT_TRUE(call("sftp_upload", {{"id", "TAB"}, {"paths", {(local.path() / "big").string()}}, {"into", dir.str()}}).ok);
  std::vector<Event> events;
  auto all = app->events();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].name == "sftp-progress") events.push_back(all[i]);
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(events.back().payload["progress"].is_null());
  auto first = events.front().payload["progress"];
  EXPECT_EQ(first, (nlohmann::json{{"title", "Upload"}, {"file", "big"}, {"done", 0}, {"total", 48 * 1024 * 1024}}));
  EXPECT_EQ(events[events.size() - 2].payload["progress"]["done"], 48 * 1024 * 1024);
  // Between the forced first and last updates, at most one per 100 ms: n throttled updates need n x 100 ms after
  // the first (the log's own clock reads a little after the reporter's, so only the total is compared).
  auto throttled = static_cast<long>(events.size()) - 3;
  auto span = events[events.size() - 2].at - events.front().at;
  EXPECT_GT(throttled, 0);
  EXPECT_LE(throttled, span / 100ms + 1) << std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  EXPECT_EQ(sha256(read_file(dir.path() / "big")), sha256(read_file(local.path() / "big")));
}

TEST_F(SftpCommands, CancelInTheMiddleKeepsTheEarlierCopy) {
  RemoteDir dir("cancel");
  write_file(dir.path() / "huge", random_bytes(256 * 1024 * 1024, 3));
  give_to_user(dir.path());
  support::TempDir local("sftp-cancel");
  write_file(local.path() / "huge", "earlier copy");
  connect();
  auto from = app->count();
  auto running = std::async(std::launch::async, [&] {
    return call("sftp_download", {{"id", "TAB"}, {"items", items({{dir.str() + "/huge", false}})}, {"into", local.path().string()}});
  });
  ASSERT_TRUE(app->wait([](const Event& e) {
    return e.name == "sftp-progress" && !e.payload["progress"].is_null() && e.payload["progress"]["done"] > 0;
  }, from));
  call("sftp_cancel", {{"id", "TAB"}});
  auto r = running.get();
  expect_error(r, "Operazione annullata.", std::nullopt, std::nullopt);
  auto updates = progress("TAB", from);
  ASSERT_GE(updates.size(), 3u);
  EXPECT_TRUE(updates.back().is_null());
  EXPECT_GT(updates[updates.size() - 2]["done"], 0);
  EXPECT_LT(updates[updates.size() - 2]["done"], 256 * 1024 * 1024);
  EXPECT_EQ(read_file(local.path() / "huge"), "earlier copy");
  EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
  // The flag is cleared by the next job.
  EXPECT_TRUE(call("sftp_download", {{"id", "TAB"}, {"items", nlohmann::json::array()}, {"into", local.path().string()}}).ok);
}

// Files of a tree in the order a job meets them: folders and files in the order the scan gives them.
std::vector<fs::path> scan_order(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.is_directory()) {
      for (const auto& f : scan_order(e.path())) out.push_back(f);
    } else {
      out.push_back(e.path());
    }
  }
  return out;
}

// A tree of `folders` x `files` files of 4 KiB; their paths in scan order.
std::vector<fs::path> small_tree(const fs::path& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    fs::create_directories(root / ("d" + std::to_string(d)));
    for (int f = 0; f < files; ++f)
      write_file(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), random_bytes(4096, 100 * d + f));
  }
  return scan_order(root);
}

// Temporary names left anywhere under `root`.
std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".ortivane-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// The updates of a job, as the files they name: each file's own updates one after the other, from 0 to its total,
// the files in `names` order, then the closing null. Each update but the null may be replaced by the next of its
// tab on the way to a page, and counts the bytes of the whole job so far: the totals of the files before it and
// its own bytes.
void expect_progress_in_file_order(const std::vector<Event>& events, const std::vector<std::string>& names) {
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().payload["progress"].is_null());
  EXPECT_EQ(events.back().key, "");
  std::vector<std::string> files;
  std::uint64_t before = 0;  // totals of the files before this one
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& u = events[i].payload["progress"];
    ASSERT_FALSE(u.is_null()) << i;
    EXPECT_EQ(events[i].key, events[i].payload["id"]);
    bool first = files.empty() || files.back() != u["file"];
    if (first) {
      files.push_back(u["file"]);
      EXPECT_EQ(u["done"], 0) << u.dump();
    }
    EXPECT_EQ(events[i].tally, before + u["done"].get<std::uint64_t>()) << u.dump();
    bool last = i + 2 == events.size() || events[i + 1].payload["progress"]["file"] != u["file"];
    if (last) {
      EXPECT_EQ(u["done"], u["total"]) << u.dump();
      before += u["total"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(files, names);
}

TEST_F(SftpCommands, ManyFilesCancelledMidwayLeaveWholeTargetsAndNoTemporaryFiles) {
  support::TempDir local("sftp-many-cancel");
  auto files = small_tree(local.path() / "tree", 4, 100);
  RemoteDir dir("many-cancel");
  for (const auto& f : files) {
    auto target = dir.path() / f.lexically_relative(local.path());
    fs::create_directories(target.parent_path());
    write_file(target, "earlier copy");
  }
  give_to_user(dir.path());
  connect();
  // The cancel comes exactly when the 50th file is reported copied.
  int copied = 0;
  app->on_event([&](const Event& e) {
    if (e.name == "sftp-progress" && !e.payload["progress"].is_null() && e.payload["progress"]["done"] == 4096 &&
        ++copied == 50)
      sftp::cancel(registry->handle(), "TAB");
  });
  auto r = call("sftp_upload", {{"id", "TAB"}, {"paths", {(local.path() / "tree").string()}}, {"into", dir.str()}});
  app->on_event({});
  expect_error(r, "Operazione annullata.", std::nullopt, std::nullopt);
  int fresh = 0;
  for (const auto& f : files) {
    auto got = read_file(dir.path() / f.lexically_relative(local.path()));
    if (got == "earlier copy") continue;
    EXPECT_EQ(got, read_file(f)) << f;  // never half-written
    ++fresh;
  }
  // What was in flight when the cancel came may still land whole; the rest keeps its earlier copy.
  EXPECT_GE(fresh, 50);
  EXPECT_LT(fresh, 300);
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST_F(SftpCommands, ManyFilesUpStopAtTheFirstFailureInTheirOrder) {
  support::TempDir local("sftp-many-fail");
  auto src = local.path() / "tree";
  auto files = small_tree(src, 5, 40);
  RemoteDir dir("many-fail");
  // One folder of the tree is there already and takes no new files.
  auto locked = dir.path() / "tree" / "d2";
  fs::create_directories(locked);
  write_file(locked / "keep", "kept");
  give_to_user(dir.path());
  fs::permissions(locked, fs::perms(0555));
  connect();
  auto from = app->count();
  auto r = call("sftp_upload", {{"id", "TAB"}, {"paths", {src.string()}}, {"into", dir.str()}});
  // The first file of that folder in the order of the scan is the one reported.
  std::size_t first_failed = 0;
  while (first_failed < files.size() && files[first_failed].parent_path().filename() != "d2") ++first_failed;
  ASSERT_LT(first_failed, files.size());
  expect_error(r, "Impossibile creare %@", (dir.path() / files[first_failed].lexically_relative(local.path())).string(),
               "permesso negato");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto target = dir.path() / files[i].lexically_relative(local.path());
    if (i < first_failed) {
      EXPECT_EQ(read_file(target), read_file(files[i])) << target;
      names.push_back(files[i].filename().string());
    } else {
      EXPECT_FALSE(fs::exists(target)) << target;  // nothing after the failure lands
    }
  }
  EXPECT_EQ(read_file(locked / "keep"), "kept");
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  expect_progress_in_file_order(progress_events("TAB", from), names);
  fs::permissions(locked, fs::perms(0755));
}

TEST_F(SftpCommands, ManyFilesDownStopAtTheFirstFailureInTheirOrder) {
  RemoteDir dir("many-down");
  auto src = dir.path() / "src";
  fs::create_directories(src);
  auto name = [](int i) { return "f" + std::to_string(1000 + i).substr(1); };
  for (int i = 0; i < 100; ++i) write_file(src / name(i), random_bytes(4096, i));
  give_to_user(dir.path());
  fs::permissions(src / name(50), fs::perms::none);  // the server's user cannot read it
  support::TempDir local("sftp-many-down");
  fs::create_directories(local.path() / "src");
  write_file(local.path() / "src" / name(70), "earlier copy");
  connect();
  auto from = app->count();
  auto r = call("sftp_download", {{"id", "TAB"}, {"items", items({{src.string(), true}})}, {"into", local.path().string()}});
  expect_error(r, "Impossibile aprire %@", (src / name(50)).string(), "permesso negato");
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    auto copy = local.path() / "src" / name(i);
    if (i < 50) {
      EXPECT_EQ(read_file(copy), read_file(src / name(i))) << copy;
      names.push_back(name(i));
    } else if (i == 70) {
      EXPECT_EQ(read_file(copy), "earlier copy");
    } else {
      EXPECT_FALSE(fs::exists(copy)) << copy;
    }
  }
  EXPECT_EQ(temporaries(local.path()), std::vector<std::string>{});
  expect_progress_in_file_order(progress_events("TAB", from), names);
}

TEST_F(SftpCommands, LargeUploadsUseASecondLaneWhereTheServerAllowsOne) {
  support::TempDir local("sftp-lane");
  write_file(local.path() / "big", random_bytes(24 * 1024 * 1024 + 3, 9));
  auto one_session = support::Sshd::start({.max_sessions = 1});
  ASSERT_TRUE(one_session);
  struct Case {
    const char* tab;
    const support::Sshd* server;
    bool lane;
  };
  for (const auto& c : {Case{"TAB", server, true}, Case{"ONE", one_session.get(), false}}) {
    SCOPED_TRACE(c.tab);
    RemoteDir dir(std::string("lane-") + c.tab);
    connect(c.tab, c.server->port());
    auto r = call("sftp_upload", {{"id", c.tab}, {"paths", {(local.path() / "big").string()}}, {"into", dir.str()}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(sha256(read_file(dir.path() / "big")), sha256(read_file(local.path() / "big")));
    auto live = sftp::live_session(registry->handle(), c.tab);
    ASSERT_TRUE(live);
    // A server that allows one session per connection refuses the second channel: the upload goes on one.
    EXPECT_EQ(live->handle->client->lane_ready(), c.lane);
    live = {};
    // Replies on the first channel keep coming while the second one is open (many small files each waiting for
    // their own).
    auto tree = dir.path() / "tree";
    small_tree(tree, 2, 150);
    give_to_user(tree);
    auto back = local.path() / c.tab;
    auto down = call("sftp_download", {{"id", c.tab}, {"items", items({{tree.string(), true}})}, {"into", back.string()}});
    ASSERT_TRUE(down.ok) << down.text;
    EXPECT_EQ(sftptest::tree(back / "tree"), sftptest::tree(tree));
    call("sftp_close", {{"id", c.tab}});
    EXPECT_EQ(settle([&] { return server_sessions(*c.server); }, 0), 0);
  }
}

TEST_F(SftpCommands, ACutLinkFailsTheTransferWithoutAPartialFile) {
  RemoteDir dir("cut");
  write_file(dir.path() / "huge", random_bytes(256 * 1024 * 1024, 4));
  give_to_user(dir.path());
  support::TempDir local("sftp-cut");
  auto relay = support::Relay::start(server->port());
  connect("TAB", relay->port());
  auto from = app->count();
  auto running = std::async(std::launch::async, [&] {
    return call("sftp_download", {{"id", "TAB"}, {"items", items({{dir.str() + "/huge", false}})}, {"into", local.path().string()}});
  });
  ASSERT_TRUE(app->wait([](const Event& e) {
    return e.name == "sftp-progress" && !e.payload["progress"].is_null() && e.payload["progress"]["done"] > 0;
  }, from));
  relay->cut();
  auto r = running.get();
  expect_error(r, "Lettura di %@ fallita", "huge", std::nullopt);
  EXPECT_TRUE(fs::is_empty(local.path()));
  // The lost session fails the tab, which can connect again.
  auto lost = app->wait([](const Event& e) { return state_is(e, "TAB", "failed"); }, from);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->payload["state"]["message"],
            (nlohmann::json{{"key", "Connessione SSH interrotta."}, {"arg", nullptr}, {"arg2", nullptr}}));
  expect_error(call("sftp_list", {{"id", "TAB"}, {"path", "."}}), "SFTP non connesso.", std::nullopt, std::nullopt);
  // The upload the other way: the remote target never appears half-written.
  write_file(local.path() / "up", random_bytes(64 * 1024 * 1024, 5));
  auto up = call("sftp_upload", {{"id", "TAB"}, {"paths", {(local.path() / "up").string()}}, {"into", dir.str()}});
  EXPECT_FALSE(up.ok);
  EXPECT_FALSE(fs::exists(dir.path() / "up"));
  connect("TAB", relay->port());
  EXPECT_TRUE(call("sftp_list", {{"id", "TAB"}, {"path", dir.str()}}).ok);
  call("sftp_close", {{"id", "TAB"}});
}

TEST_F(SftpCommands, HostileNamesNeverLeaveTheTargetFolder) {
  FakeServer fake;
  fake.folders["/fake/ok"] = {{"a.txt", 0100644, 1}};
  fake.files["/fake/ok/a.txt"] = "A";
  fake.files["/fake/bad/a.txt"] = "A";
  fake.stat_modes["/fake/ok/a.txt"] = 0100644;
  install_fake(fake);
  support::TempDir local("sftp-hostile");
  auto target = local.path() / "in";
  const std::string hostile[] = {"", ".", "..", "a/b", std::string("nul\0x", 5), "../../escape"};
  for (const auto& name : hostile) {
    fake.folders["/fake/bad"] = {{"a.txt", 0100644, 1}, {name, 0100644, 1}};
    fake.files["/fake/bad/" + name] = "X";
    auto r = call("sftp_download", {{"id", "FAKE"}, {"items", items({{"/fake/bad", true}})}, {"into", target.string()}});
    // A listing never holds "." and "..": they are left out, the rest stops the download.
    if (name == "." || name == "..")
      EXPECT_TRUE(r.ok) << r.text;
    else
      expect_error(r, "Impossibile creare %@", std::nullopt, std::nullopt);
  }
  // Item names taken from the path are checked the same way.
  for (const std::string item : {"/fake/ok/..", "/fake/ok/", "/fake/ok/."})
    expect_error(call("sftp_download", {{"id", "FAKE"}, {"items", items({{item, false}})}, {"into", target.string()}}),
                 "Impossibile creare %@", std::nullopt, std::nullopt);
  // Nothing was written anywhere but inside the target.
  for (const auto& e : fs::recursive_directory_iterator(local.path()))
    EXPECT_TRUE(e.path().string().starts_with(target.string())) << e.path();
  EXPECT_FALSE(fs::exists(local.path() / "escape"));
}

TEST_F(SftpCommands, ScriptedTreesCannotLoopAndDeleteInOrder) {
  FakeServer fake;
  // An entry "" typed as a folder, a socket typed with the folder bit, and a link to the folder's own parent.
  fake.folders["/fake/a"] = {{"b", 040755}, {"d", 0100644}, {"", 040755}, {"sock", 0140755}, {"up", 0120777}};
  fake.folders["/fake/a/b"] = {{"c", 0100644}};
  fake.stat_modes["/fake/a/up"] = 040755;
  fake.folders["/fake/a/up"] = {{"a", 040755}};
  fake.folders["/fake/a/up/a"] = {};
  fake.files["/fake/a/d"] = "D";
  fake.files["/fake/a/b/c"] = "C";
  fake.stat_modes["/fake/a/d"] = 0100644;
  fake.stat_modes["/fake/a/b/c"] = 0100644;
  fake.stat_modes["/fake/a"] = 040755;
  install_fake(fake);

  auto r = call("sftp_delete", {{"id", "FAKE"}, {"items", items({{"/fake/a", true}})}});
  ASSERT_TRUE(r.ok) << r.text;
  std::vector<std::string> edits;
  for (const auto& line : fake.requests())
    if (line.starts_with("OPENDIR") || line.starts_with("REMOVE") || line.starts_with("RMDIR")) edits.push_back(line);
  EXPECT_EQ(edits, (std::vector<std::string>{"OPENDIR /fake/a", "OPENDIR /fake/a/b", "REMOVE /fake/a/b/c",
                                             "RMDIR /fake/a/b", "REMOVE /fake/a/up", "REMOVE /fake/a/d",
                                             "REMOVE /fake/a/sock", "RMDIR /fake/a"}));
}

TEST_F(SftpCommands, ManyFilesKeepToTheServersHandleLimit) {
  FakeServer fake;
  fake.max_handles = 2;
  fake.folders["/fake/many"] = {{"a", 040755}, {"b", 040755}};
  for (std::string folder : {"a", "b"}) {
    std::vector<FakeEntry> entries;
    for (int i = 0; i < 6; ++i) {
      std::string name = "f" + std::to_string(i);
      std::string path = "/fake/many/" + folder + "/" + name;
      entries.push_back({name, 0100644, 4});
      fake.files[path] = folder + "/" + name;
      fake.stat_modes[path] = 0100644;
    }
    fake.folders["/fake/many/" + folder] = entries;
  }
  install_fake(fake);
  support::TempDir local("sftp-handles");
  auto r = call("sftp_download", {{"id", "FAKE"}, {"items", items({{"/fake/many", true}})}, {"into", local.path().string()}});
  ASSERT_TRUE(r.ok) << r.text;
  for (std::string file : {"a/f0", "a/f5", "b/f0", "b/f5"}) EXPECT_EQ(read_file(local.path() / "many" / file), file);
  // Files wait for a handle to come back, and a folder's listing waits for one too: the fake refuses a third
  // handle, so the download's success says the limit was kept. Whether two were ever open at once depends on how
  // the walk and the answers interleave, so it is not asserted.
  EXPECT_LE(fake.most_open(), 2);
}

TEST_F(SftpCommands, RemoteCommandsWaitForTheRunningOneInOrder) {
  RemoteDir dir("order");
  support::TempDir local("sftp-order");
  write_file(local.path() / "big", random_bytes(32 * 1024 * 1024, 6));
  connect();
  auto upload = std::async(std::launch::async, [&] {
    return call("sftp_upload", {{"id", "TAB"}, {"paths", {(local.path() / "big").string()}}, {"into", dir.str()}});
  });
  ASSERT_TRUE(app->wait([](const Event& e) { return e.name == "sftp-progress"; }));
  // Asked while the upload runs: it sees the finished file.
  auto listing = call("sftp_list", {{"id", "TAB"}, {"path", dir.str()}});
  ASSERT_TRUE(upload.get().ok);
  ASSERT_TRUE(listing.ok);
  ASSERT_EQ(listing.value["entries"].size(), 1u);
  EXPECT_EQ(listing.value["entries"][0]["size"], 32 * 1024 * 1024);
}

TEST_F(SftpCommands, OperationsWaitingForATabLeaveTheWorkersFree) {
  connect("TAB");
  connect("OTHER");
  auto live = sftp::live_session(registry->handle(), "TAB");
  ASSERT_TRUE(live);
  struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  auto answers = std::make_shared<Answers>();
  // The tab's lock held as a long transfer holds it; more listings queue behind it than there are workers.
  live->lock->lock();
  constexpr int waiting = 32;
  for (int i = 0; i < waiting; ++i) {
    lib::dispatch(*context, {"sftp_list", nlohmann::json{{"id", "TAB"}, {"path", "/"}}, "main", [answers](lib::Reply) {
                    std::lock_guard lock(answers->mutex);
                    ++answers->count;
                    answers->cv.notify_all();
                  }});
  }
  auto other = std::async(std::launch::async, [&] { return call("sftp_list", {{"id", "OTHER"}, {"path", "/"}}); });
  // A generous limit: a listing stuck behind the queue waits until the lock is given back.
  bool other_answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  int answered_meanwhile = 0;
  {
    std::lock_guard lock(answers->mutex);
    answered_meanwhile = answers->count;
  }
  live->lock->unlock();
  EXPECT_TRUE(other_answered);
  EXPECT_TRUE(other.get().ok);
  EXPECT_EQ(answered_meanwhile, 0);
  std::unique_lock lock(answers->mutex);
  EXPECT_TRUE(answers->cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers->count == waiting; }));
}

TEST(LocalCommands, Parents) {
  const std::pair<const char*, const char*> remote[] = {{"/home/anna/", "/home"}, {"/home", "/"}, {"/", "/"},
                                                        {"", "/"}, {"docs", "/"}, {"a/b", "a"}, {"/a//", "/"}};
  for (const auto& [in, out] : remote) EXPECT_EQ(sftp::remote_parent(in), out) << in;
  const std::pair<const char*, std::optional<std::string>> local[] = {
      {"/", std::nullopt}, {"", std::nullopt}, {"/home", "/"}, {"/home/anna/", "/home"},
      {"/home/anna/.", "/home"}, {"anna", ""}, {"a/b", "a"}};
  for (const auto& [in, out] : local) EXPECT_EQ(sftp::local_parent(in), out) << in;
}

TEST(LocalCommands, ListingsAndFolders) {
  support::TempDir dir("sftp-local");
  auto p = dir.path();
  fs::create_directories(p / "zeta");
  write_file(p / "alpha", "12345");
  write_file(p / "file10", "");
  write_file(p / "file2", "");
  write_file(p / ".hidden", "");
  fs::create_symlink(p / "zeta", p / "link");
  auto listing = sftp::local_list(p.string());
  ASSERT_TRUE(listing);
  EXPECT_EQ(sftp::serialize_listing(*listing).text.substr(0, 9 + p.string().size()), R"({"path":")" + p.string());
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"zeta/", "alpha", "file2", "file10", "link"}));
  EXPECT_EQ(listing->entries[1].size, 5u);
  auto empty = sftp::local_list((p / "zeta").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(sftp::serialize_listing(*empty).text, R"({"path":")" + (p / "zeta").string() + R"(","entries":[]})");
  auto file = sftp::local_list((p / "alpha").string());
  ASSERT_FALSE(file);
  EXPECT_STREQ(file.error().key, "Impossibile aprire %@");
  EXPECT_TRUE(sftp::local_mkdir((p / "new").string()));
  for (auto bad : {p / "new", p / "missing" / "x"}) {
    auto made = sftp::local_mkdir(bad.string());
    ASSERT_FALSE(made);
    EXPECT_STREQ(made.error().key, "Impossibile creare la cartella %@");
    EXPECT_EQ(made.error().arg, bad.string());
  }
}

TEST(LocalCommands, ReadTextFileTakesOnlyRegularUtf8Files) {
  support::TempDir dir("sftp-text");
  auto p = dir.path();
  write_file(p / "bom", "\xEF\xBB\xBFkey");
  write_file(p / "latin1", "citt\xE0");
  write_file(p / "big", std::string(sftp::max_text_file + 1, 'a'));
  ::mkfifo((p / "fifo").c_str(), 0600);
  EXPECT_EQ(sftp::read_text_file((p / "bom").string()), "\xEF\xBB\xBFkey");
  for (const char* name : {"latin1", "big", "fifo", "", "missing"}) {
    auto r = sftp::read_text_file((p / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_STREQ(r.error().key, "Impossibile leggere il file: %@");
    EXPECT_FALSE(r.error().arg2);
  }
}

}  // namespace
