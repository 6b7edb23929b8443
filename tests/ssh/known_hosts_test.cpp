// "known_hosts.json": its layout, what a broken file does, the list and forgetting, and the commands.
#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>

#include "src/known_hosts/commands.hpp"
#include "src/known_hosts/known_hosts.hpp"
#include "src/ssh/commands.hpp"
#include "src/ssh/users.hpp"
#include "tests/ssh/ssh_env.hpp"
#include "tests/support/child.hpp"
#include "tests/support/commands.hpp"

namespace {

// Real key blobs (public keys of throwaway test keys).
const std::string kEd25519 = "AAAAC3NzaC1lZDI1NTE5AAAAIA3b1hBcQYdWfpO5hfP9XDkVxfs1hE2whPIoZjdUYOB1";
// Same type as the first key, so a refusal comes from the key itself and not from its type.
const std::string kEd25519b = "AAAAC3NzaC1lZDI1NTE5AAAAIOJ0tJ7D1AaU3YdXCyXWbzT7y3YbHI1mL7pIp8qQj1/Z";

// Every test starts and ends without the file. The path is the one the known_hosts functions use
// themselves, so these tests share one file and must not run side by side on the same data folder.
class KnownHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    path = *known_hosts::file_path();
    std::error_code ec;
    // With an error code the call does not throw, and a file that is not there is no error.
    std::filesystem::remove(path, ec);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::filesystem::path path;
};

// Entries are written in key order, not in the order they were added, with two spaces of indent
// and no newline at the end. An empty map stays on one line.
TEST_F(KnownHosts, FileLayout) {
  known_hosts::HostMap map;
  EXPECT_EQ(known_hosts::file_text(map), "{}");
  map["srv:22"] = "ssh-ed25519:" + kEd25519;
  map["a\"b:22"] = "x";
  EXPECT_EQ(known_hosts::file_text(map),
            "{\n  \"a\\\"b:22\": \"x\",\n  \"srv:22\": \"ssh-ed25519:" + kEd25519 + "\"\n}");
}

TEST_F(KnownHosts, FirstKeySavedSameKeyAcceptedOtherRefused) {
  std::string blob = *known_hosts::decode_base64(kEd25519);
  EXPECT_TRUE(known_hosts::check_server_key("srv", 22, "ssh-ed25519", blob));
  EXPECT_EQ(support::read_file(path), "{\n  \"srv:22\": \"ssh-ed25519:" + kEd25519 + "\"\n}");
  auto mtime = std::filesystem::last_write_time(path);
  EXPECT_TRUE(known_hosts::check_server_key("srv", 22, "ssh-ed25519", blob));
  // An unchanged time shows that a key already known does not cause the file to be written again.
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
  auto changed = known_hosts::check_server_key("srv", 22, "ssh-ed25519", *known_hosts::decode_base64(kEd25519b));
  ASSERT_FALSE(changed);
  // The message keeps its placeholder; the host and port travel apart from it in arg.
  EXPECT_STREQ(changed.error().key, "La chiave host di %@ e' cambiata: connessione rifiutata.");
  EXPECT_EQ(changed.error().arg, "srv:22");
  // Another port and another letter case are other hosts.
  EXPECT_TRUE(known_hosts::check_server_key("srv", 2222, "ssh-ed25519", *known_hosts::decode_base64(kEd25519b)));
  EXPECT_TRUE(known_hosts::check_server_key("SRV", 22, "ssh-ed25519", *known_hosts::decode_base64(kEd25519b)));
  // The three are srv:22, srv:2222 and SRV:22; the refused key added nothing.
  EXPECT_EQ(known_hosts::load()->size(), 3u);
}

TEST_F(KnownHosts, BrokenFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // A byte-order mark or a value of the wrong type leaves the rest of the file usable, while the
  // other cases make the whole file unreadable. The brackets in the last case balance, so it is
  // refused for its depth and not for its syntax.
  const std::vector<Case> cases{
      {"byte-order mark", "\xEF\xBB\xBF{\"srv:22\": \"ssh-ed25519:" + kEd25519 + "\"}", true},
      {"a value that is a number", "{\"srv:22\": \"ssh-ed25519:" + kEd25519 + "\", \"bad:22\": 5}", true},
      {"not JSON", "{\"srv:22\": ", false},
      {"an array", "[]", false},
      {"text after the object", "{} x", false},
      {"a value nested too deeply", "{\"srv:22\": " + std::string(100000, '[') + std::string(100000, ']') + "}", false},
  };
  std::string blob = *known_hosts::decode_base64(kEd25519);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    support::write_file(path, tc.text);
    // No case contains "other", so with a readable file this check has to save a new entry, and
    // the lines below can see whether the old ones survive the rewrite. An unreadable file must
    // make the check fail and stay byte for byte as it was, or one new host would wipe out all the
    // saved keys.
    auto check = known_hosts::check_server_key("other", 22, "ssh-ed25519", blob);
    if (tc.readable) {
      ASSERT_TRUE(check);
      auto map = known_hosts::load();
      ASSERT_TRUE(map);
      EXPECT_EQ((*map)["srv:22"], "ssh-ed25519:" + kEd25519);
      EXPECT_TRUE((*map)["other:22"].is_string());
      // Only one case has this entry, and operator[] would add an empty one where it is missing.
      if (map->count("bad:22")) { EXPECT_EQ((*map)["bad:22"], 5); }  // kept as it was
      EXPECT_TRUE(known_hosts::check_server_key("srv", 22, "ssh-ed25519", blob));
    } else {
      ASSERT_FALSE(check);
      EXPECT_STREQ(check.error().key, "Impossibile leggere il file: %@");
      EXPECT_EQ(support::read_file(path), tc.text);
      // The failure comes from the unreadable file and not from the missing host: forgetting an
      // unknown host in a readable file succeeds, as the Commands test shows.
      EXPECT_FALSE(known_hosts::forget("other:22"));
      EXPECT_EQ(support::read_file(path), tc.text);
      // The list has no way to report an error here, so an unreadable file looks like an empty
      // one.
      EXPECT_TRUE(known_hosts::list().empty());
    }
  }
}

// A pipe under the file's name (a sync client or another program can put anything in the data folder): the
// connection fails at once instead of waiting for a writer.
TEST_F(KnownHosts, APipeFailsAtOnce) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes, so the load runs in a child
  // process with a limit of ten seconds. The child exits with 0 when the load fails, which is the
  // result wanted.
  auto code = support::run_forked([] { return known_hosts::load() ? 1 : 0; }, std::chrono::seconds(10));
  EXPECT_EQ(code, 0) << "the reader waited on the pipe, or read it";
}

TEST_F(KnownHosts, ListOrderTypesAndUnreadableEntries) {
  // Three entries can be listed and three cannot: bad1 is not base64, bad2 has no colon and key
  // after the type, and bad3 has one byte too many after a valid key. The blob for srv2 is built
  // by hand from three fields, each after a four-byte length: 4+26, 4+1 and 4+3 make 42. The size
  // must be given because the text contains zero bytes and would otherwise end at the first one.
  support::write_file(path, "{\"srv10:22\": \"ssh-ed25519:" + kEd25519 + "\", \"srv9:22\": \"ssh-ed25519:" + kEd25519 +
                                "\", \"srv2:22\": \"sk-ssh-ed25519@openssh.com:" +
                                known_hosts::base64(std::string("\0\0\0\x1ask-ssh-ed25519@openssh.com\0\0\0\x01k\0\0\0\x03ssh", 42)) +
                                "\", \"bad1:22\": \"ssh-ed25519:not base64!\", \"bad2:22\": \"ssh-ed25519" + "\","
                                "\"bad3:22\": \"ssh-ed25519:" + known_hosts::base64(*known_hosts::decode_base64(kEd25519) + "x") + "\"}");
  auto items = known_hosts::list();
  ASSERT_EQ(items.size(), 3u);
  // Numbers inside host names are compared as numbers: srv2, srv9, srv10. Plain text order would
  // put srv10 first.
  EXPECT_EQ(items[0].host, "srv2:22");
  EXPECT_EQ(items[0].type, "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(items[1].host, "srv9:22");
  EXPECT_EQ(items[1].type, "Ed25519");
  EXPECT_EQ(items[2].host, "srv10:22");
  // "SHA256:" is 7 characters, and a 32-byte digest takes 43 base64 characters without its
  // padding.
  EXPECT_EQ(items[2].fingerprint.size(), 7u + 43u);
  EXPECT_TRUE(items[2].fingerprint.starts_with("SHA256:"));
  // Entries that cannot be listed stay in the file.
  EXPECT_EQ(known_hosts::load()->size(), 6u);
}

TEST_F(KnownHosts, Base64AndTypes) {
  EXPECT_EQ(known_hosts::base64("ab"), "YWI=");
  EXPECT_EQ(known_hosts::base64("ab", false), "YWI");
  EXPECT_EQ(known_hosts::decode_base64("YWI="), "ab");
  // Two bytes are 16 bits and three digits hold 18, so the last digit has two spare bits. They are
  // zero in I (001000) but not in J (001001). Refusing J leaves a single spelling for each key.
  EXPECT_FALSE(known_hosts::decode_base64("YWJ="));  // not canonical
  // Padding is required when decoding, so text made with the false argument above cannot be read
  // back.
  EXPECT_FALSE(known_hosts::decode_base64("YWI"));
  EXPECT_FALSE(known_hosts::decode_base64("Y=I="));
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{{"ssh-ed25519", "Ed25519"},
                                                                            {"ssh-rsa", "RSA"},
                                                                            {"ssh-dss", "DSA"},
                                                                            {"ecdsa-sha2-nistp256", "ECDSA-256"},
                                                                            {"ecdsa-sha2-nistp384", "ECDSA-384"},
                                                                            {"ecdsa-sha2-nistp521", "ECDSA-521"},
                                                                            {"x-other", "x-other"}})
    EXPECT_EQ(known_hosts::short_type(name), type);
}

TEST_F(KnownHosts, Commands) {
  lib::Context context(std::make_shared<support::TestApp>());
  known_hosts::register_commands(context.table());
  ssh::register_commands(context.table());
  support::write_file(path, "{\"b:22\": \"ssh-ed25519:" + kEd25519 + "\", \"a:22\": \"ssh-ed25519:" + kEd25519 + "\"}");
  auto list = support::call(context, "known_hosts_list", nlohmann::json::object());
  ASSERT_TRUE(list.ok);
  EXPECT_TRUE(list.text.starts_with("[{\"host\":\"a:22\",\"type\":\"Ed25519\",\"fingerprint\":\"SHA256:")) << list.text;
  EXPECT_TRUE(support::call(context, "known_hosts_forget", {{"host", "a:22"}}).ok);
  // Forgetting a host that is not there counts as success, and the entry for b:22 stays.
  EXPECT_TRUE(support::call(context, "known_hosts_forget", {{"host", "nobody:22"}}).ok);
  EXPECT_EQ(known_hosts::load()->size(), 1u);
  EXPECT_FALSE(support::call(context, "known_hosts_forget", {{"host", 5}}).ok);

  // User names.
  EXPECT_EQ(support::call(context, "system_user", nlohmann::json::object()).text, nlohmann::json(ssh::system_user()).dump());
  // Given in lower case here, the id comes back in upper case in the announcement and in
  // session_users.
  std::string id = "0f5a1c62-0000-4000-8000-00000000abcd";
  // Blanks and tabs around the name are cut off before it is kept.
  EXPECT_TRUE(support::call(context, "session_user_set", {{"id", id}, {"user", "  bob \t"}}).ok);
  auto announced = sshtest::announced_users();
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back().at("0F5A1C62-0000-4000-8000-00000000ABCD"), "bob");
  size_t before = sshtest::announced_users().size();
  // A name of blanks only is accepted but ignored: nothing is announced, and bob remains the user
  // of this session.
  EXPECT_TRUE(support::call(context, "session_user_set", {{"id", id}, {"user", "   "}}).ok);
  EXPECT_EQ(sshtest::announced_users().size(), before);
  auto users = support::call(context, "session_users", nlohmann::json::object());
  EXPECT_NE(users.text.find("\"0F5A1C62-0000-4000-8000-00000000ABCD\":\"bob\""), std::string::npos) << users.text;
  nlohmann::json connection = {{"id", id}, {"name", "n"}, {"host", "h"}, {"port", 22}, {"username", ""}, {"auth", "password"}};
  // With an empty username the connection falls back to the user set for its id; a username of its
  // own, as below, wins over that.
  EXPECT_EQ(support::call(context, "connection_user", {{"connection", connection}}).text, "\"bob\"");
  connection["username"] = "alice";
  EXPECT_EQ(support::call(context, "connection_user", {{"connection", connection}}).text, "\"alice\"");
  EXPECT_FALSE(support::call(context, "connection_user", {{"connection", 5}}).ok);

  // The test of a host nobody listens for resolves with the failure (a task command).
  connection["host"] = "127.0.0.1";
  connection["port"] = support::free_port();
  auto test = support::call(context, "connection_test", {{"connection", connection}});
  // A failed connection is the result of the test and not an error of the command, so the call
  // itself is ok. Only a missing connection argument, as in the last check, makes it fail.
  ASSERT_TRUE(test.ok) << test.text;
  // The comparison stops before the port, which is picked at run time.
  EXPECT_TRUE(test.text.starts_with(R"({"kind":"failed","message":{"key":"Impossibile connettersi a %@: %@","arg":"127.0.0.1:)"))
      << test.text;
  EXPECT_FALSE(support::call(context, "connection_test", nlohmann::json::object()).ok);
}

}  // namespace
