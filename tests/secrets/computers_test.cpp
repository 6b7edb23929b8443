// Two computers sharing one hosts folder, each with its own Secret Service: each is a headless runner of
// the real program with its own session bus. Computer B uses the bus of this test program, so the test can
// look into B's store directly.
#include <fstream>

#include <gtest/gtest.h>

#include "src/platform/secret_store.hpp"
#include "tests/secrets/invoker.hpp"
#include "tests/secrets/keyring_env.hpp"

namespace {

namespace fs = std::filesystem;
using secrets_test::Invoker;

std::map<std::string, bool> unlocked_by_label(const nlohmann::json& payload) {
  std::map<std::string, bool> out;
  for (const auto& k : payload["keys"]) out[k["label"].get<std::string>()] = k["unlocked"].get<bool>();
  return out;
}

nlohmann::json last_keys_event(Invoker& computer) {
  nlohmann::json last;
  for (auto& [name, payload] : computer.take_events())
    if (name == "keys-changed") last = payload;
  return last;
}

TEST(TwoComputers, ShareKeysThroughTheHostsFolder) {
  REQUIRE_KEYRING();
  std::string why;
  auto other_ring = testsupport::Keyring::start(why);
  if (!other_ring) GTEST_SKIP() << "no second Secret Service: " << why;
  if (!fs::exists(secrets_test::invoke_program())) GTEST_SKIP() << "the headless runner is not built";

  fs::path data = fs::temp_directory_path() / ("ortivane-shared-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  const std::string vault_target = "Ortivane/vault-00000000-0000-0000-0000-0000000000FF";
  ASSERT_TRUE(platform::secret_store_delete(vault_target).has_value());

  // Both use the same data folder, hence the same internal hosts folder; each has its own secrets.
  Invoker a({{"ORTIVANE_DATA_DIR", data.string()}, {"DBUS_SESSION_BUS_ADDRESS", other_ring->bus_address()}});
  Invoker b({{"ORTIVANE_DATA_DIR", data.string()}, {"DBUS_SESSION_BUS_ADDRESS", secrets_test::keyring()->bus_address()}});
  ASSERT_TRUE(a.running() && b.running());
  const nlohmann::json start{{"untitled", "Senza nome"}};
  ASSERT_TRUE(a.call("store_start", start).ok);
  ASSERT_TRUE(b.call("store_start", start).ok);

  ASSERT_TRUE(a.call("keys_set_password", {{"password", "uno"}}).ok);
  auto first = a.call("keys_generate", {{"label", "prima"}, {"untitled", "Senza nome"}});
  ASSERT_TRUE(first.ok) << first.value;
  const std::string first_id = first.value.get<std::string>();
  EXPECT_TRUE(unlocked_by_label(last_keys_event(a))["prima"]);

  // B sees the key, locked: it has no key-ring password yet.
  auto seen = b.call("keys_state");
  ASSERT_TRUE(seen.ok);
  EXPECT_EQ(unlocked_by_label(seen.value), (std::map<std::string, bool>{{"prima", false}}));
  EXPECT_FALSE(seen.value["hasPassword"].get<bool>());
  auto wrong = b.call("keys_unlock", {{"password", "due"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value["key"], "Password errata.");
  EXPECT_EQ(last_keys_event(b)["keys"][0]["unlocked"], false);  // the event comes even for a refusal

  // One unlock on B...
  auto opened = b.call("keys_unlock", {{"password", "uno"}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_TRUE(unlocked_by_label(opened.value)["prima"]);
  EXPECT_TRUE(opened.value["hasPassword"].get<bool>());
  auto shared = platform::secret_store_read("Ortivane/sharedkey-" + first_id);
  ASSERT_TRUE(shared && shared->has_value());
  EXPECT_NE((*shared)->find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);

  // ...and a key added on A later opens on B by itself at B's next poll.
  auto second = a.call("keys_generate", {{"label", "seconda"}, {"untitled", "Senza nome"}});
  ASSERT_TRUE(second.ok);
  b.take_events();
  ASSERT_TRUE(b.call("store_poll").ok);
  auto polled = last_keys_event(b);
  EXPECT_EQ(unlocked_by_label(polled), (std::map<std::string, bool>{{"prima", true}, {"seconda", true}}));
  auto shared2 = platform::secret_store_read("Ortivane/sharedkey-" + second.value.get<std::string>());
  ASSERT_TRUE(shared2 && shared2->has_value());
  ASSERT_TRUE(b.call("store_poll").ok);
  EXPECT_TRUE(last_keys_event(b).is_null());  // nothing changed: no event

  // A changes the key-ring password: B's keys lock until B unlocks with the new one.
  auto changed = a.call("keys_change_password", {{"password", "due"}});
  ASSERT_TRUE(changed.ok) << changed.value;
  EXPECT_EQ(unlocked_by_label(changed.value), (std::map<std::string, bool>{{"prima", true}, {"seconda", true}}));
  ASSERT_TRUE(b.call("store_poll").ok);
  EXPECT_EQ(unlocked_by_label(last_keys_event(b)), (std::map<std::string, bool>{{"prima", false}, {"seconda", false}}));
  auto old_password = b.call("keys_unlock", {{"password", "uno"}});
  EXPECT_FALSE(old_password.ok);
  auto relocked = b.call("keys_unlock", {{"password", "due"}});
  ASSERT_TRUE(relocked.ok);
  EXPECT_EQ(unlocked_by_label(relocked.value), (std::map<std::string, bool>{{"prima", true}, {"seconda", true}}));
  auto stored = platform::secret_store_read(vault_target);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, "due");

  // B may now re-key too: A follows after one unlock.
  ASSERT_TRUE(b.call("keys_change_password", {{"password", "tre"}}).ok);
  EXPECT_FALSE(a.call("keys_state").value["keys"][0]["unlocked"].get<bool>());
  EXPECT_TRUE(a.call("keys_unlock", {{"password", "tre"}}).ok);

  fs::remove_all(data);
}

}  // namespace
