#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/platform/secret_store.hpp"
#include "src/secrets/api.hpp"
#include "tests/secrets/keyring_env.hpp"
#include "tests/support/child.hpp"

namespace {

using secrets::SecretKind;

TEST(SecretStore, TargetNames) {
  EXPECT_EQ(secrets::target_name(SecretKind::password, "ab-c"), "Ortivane/AB-C");
  EXPECT_EQ(secrets::target_name(SecretKind::privateKey, "x"), "Ortivane/key-X");
  EXPECT_EQ(secrets::target_name(SecretKind::passphrase, "x"), "Ortivane/pass-X");
  EXPECT_EQ(secrets::target_name(SecretKind::sharedKey, "x"), "Ortivane/sharedkey-X");
  EXPECT_EQ(secrets::target_name(SecretKind::sharedPassphrase, "x"), "Ortivane/sharedpass-X");
  EXPECT_EQ(secrets::target_name(SecretKind::vault, "00000000-0000-0000-0000-0000000000ff"),
            "Ortivane/vault-00000000-0000-0000-0000-0000000000FF");
  EXPECT_EQ(secrets::target_name(SecretKind::password, "stra\xC3\x9F" "e"), "Ortivane/STRASSE");  // full mapping
  for (auto kind : secrets::all_kinds) EXPECT_EQ(secrets::kind_from_name(secrets::kind_name(kind)), kind);
  EXPECT_FALSE(secrets::kind_from_name("Password").has_value());
}

TEST(SecretStore, PlatformLayerStoresReplacesAndDeletes) {
  REQUIRE_KEYRING();
  const std::string target = "Ortivane/platform-test";
  std::string big(10000, 'x');
  big[2559] = '\xC3';  // a multi-byte character across the old 2560-byte part boundary
  big[2560] = '\xA8';
  for (const std::string& value : {std::string("uno"), big, std::string("due\0tre", 7)}) {
    ASSERT_TRUE(platform::secret_store_write(target, value).has_value());
    auto read = platform::secret_store_read(target);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, value);
  }
  ASSERT_TRUE(platform::secret_store_delete(target).has_value());
  auto gone = platform::secret_store_read(target);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(platform::secret_store_delete(target).has_value());  // deleting nothing succeeds
}

TEST(SecretStore, ReadWriteThroughTheStore) {
  REQUIRE_KEYRING();
  const std::string id = "6f1c2a3b-0000-4000-8000-00000000000a";
  EXPECT_EQ(secrets::read_secret(SecretKind::password, id), "");
  ASSERT_TRUE(secrets::write_secret(SecretKind::password, id, "pw1").has_value());
  // Ids differing in case name the same secret, and the item is really in the Secret Service.
  EXPECT_EQ(secrets::read_secret(SecretKind::password, "6F1C2A3B-0000-4000-8000-00000000000A"), "pw1");
  auto stored = platform::secret_store_read("Ortivane/6F1C2A3B-0000-4000-8000-00000000000A");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, "pw1");
  // Kinds do not mix.
  EXPECT_EQ(secrets::read_secret(SecretKind::privateKey, id), "");
  ASSERT_TRUE(secrets::write_secret(SecretKind::password, id, "").has_value());
  EXPECT_EQ(secrets::read_secret(SecretKind::password, id), "");
  auto removed = platform::secret_store_read("Ortivane/6F1C2A3B-0000-4000-8000-00000000000A");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->has_value());
  EXPECT_TRUE(secrets::write_secret(SecretKind::passphrase, "never-written", "").has_value());
}

TEST(SecretStore, BytesThatAreNotUtf8ReadWithReplacementCharacters) {
  REQUIRE_KEYRING();
  // An item written by another program: a lone continuation byte, a cut 3-byte sequence, an overlong form.
  ASSERT_TRUE(platform::secret_store_write("Ortivane/UTF8-TEST", std::string("a\x80" "b\xE2\x82" "c\xC0\xAF", 8))
                  .has_value());
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string read = secrets::read_secret(SecretKind::password, "utf8-test");
  EXPECT_EQ(read, "a" + replacement + "b" + replacement + "c" + replacement + replacement);
  // The text goes out to a window as JSON, which takes valid UTF-8 only.
  EXPECT_NO_THROW((void)nlohmann::json(read).dump());
  EXPECT_TRUE(platform::secret_store_delete("Ortivane/UTF8-TEST").has_value());
}

TEST(SecretStore, ProcessCacheKeepsWhatItLastReadOrWrote) {
  REQUIRE_KEYRING();
  const std::string target = "Ortivane/key-CACHE-TEST";
  ASSERT_TRUE(secrets::write_secret(SecretKind::privateKey, "cache-test", "uno").has_value());
  // Writing the value the process last wrote makes no call: an item removed behind its back stays removed.
  ASSERT_TRUE(platform::secret_store_delete(target).has_value());
  ASSERT_TRUE(secrets::write_secret(SecretKind::privateKey, "cache-test", "uno").has_value());
  auto gone = platform::secret_store_read(target);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // A read that found nothing is remembered too; a write through the store is seen at once.
  EXPECT_EQ(secrets::read_secret(SecretKind::passphrase, "cache-test"), "");
  ASSERT_TRUE(platform::secret_store_write("Ortivane/pass-CACHE-TEST", "altrove").has_value());
  EXPECT_EQ(secrets::read_secret(SecretKind::passphrase, "cache-test"), "");
  ASSERT_TRUE(secrets::write_secret(SecretKind::passphrase, "cache-test", "qui").has_value());
  EXPECT_EQ(secrets::read_secret(SecretKind::passphrase, "cache-test"), "qui");
}

TEST(SecretStore, WithoutASessionBusABusStartIsNotTriedAtEveryCall) {
  // The statement runs in a fresh copy of this program, before anything there has looked for a bus.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        support::TempDir dir;
        // A dbus-launch that notes each start and fails, as GIO's automatic start fails where none can run.
        std::filesystem::create_directories(dir.path() / "bin");
        std::filesystem::create_directories(dir.path() / "run");
        const auto starts = dir.path() / "starts";
        const auto launcher = dir.path() / "bin" / "dbus-launch";
        std::ofstream(launcher) << "#!/bin/sh\necho started >> '" << starts.string() << "'\nexit 1\n";
        ::chmod(launcher.c_str(), 0755);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
        ::setenv("DISPLAY", ":99", 1);
        ::setenv("PATH", ((dir.path() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        auto first = platform::secret_store_read("Ortivane/NO-BUS");
        auto second = platform::secret_store_read("Ortivane/NO-BUS");
        auto written = platform::secret_store_write("Ortivane/NO-BUS", "x");
        std::ifstream noted(starts);
        const std::string lines((std::istreambuf_iterator<char>(noted)), std::istreambuf_iterator<char>());
        const bool failed_alike = !first && !second && !written && first.error() == second.error() &&
                                  !first.error().empty();
        std::exit(failed_alike && lines == "started\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
