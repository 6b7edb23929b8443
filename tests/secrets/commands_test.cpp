// The commands as a window calls them: the program's dispatcher with the host store and key ring states.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/hoststore/commands.hpp"
#include "src/hoststore/store.hpp"
#include "src/secrets/api.hpp"
#include "src/secrets/commands.hpp"
#include "src/secrets/keyring.hpp"
#include "src/secrets/vault.hpp"
#include "tests/secrets/keyring_env.hpp"
#include "tests/support/child.hpp"
#include "tests/support/folder_away.hpp"

namespace {

namespace fs = std::filesystem;

class RecordingApp final : public lib::AppHandle {
 public:
  void emit(std::string_view event, lib::JsonText payload) override {
    std::lock_guard lock(mutex);
    log.push_back("event:" + std::string(event));
    payloads.push_back(nlohmann::json::parse(payload.text));
  }
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<nlohmann::json> payloads;
};

struct Result {
  bool ok;
  nlohmann::json value;
};

class Commands : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KEYRING();
    context = std::make_unique<lib::Context>(app);
    context->states().put(std::make_shared<hoststore::Store>());
    context->states().put(std::make_shared<secrets::VaultState>());
    hoststore::register_commands(context->table());
    secrets::register_commands(context->table());
    dir = fs::temp_directory_path() / ("ortivane-cmd-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  Result call(const std::string& name, nlohmann::json args, std::optional<std::string> window = "main") {
    std::promise<lib::Reply> promise;
    auto future = promise.get_future();
    context->invoke_handler(lib::Invocation{name, std::move(args), std::move(window),
                                            [&](lib::Reply r) { promise.set_value(std::move(r)); }});
    auto reply = future.get();
    std::lock_guard lock(app->mutex);
    app->log.push_back("answer:" + name);
    return {reply.has_value(), nlohmann::json::parse(reply ? reply->text : reply.error().text)};
  }

  fs::path write_file(const std::string& name, std::string_view text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::unique_ptr<lib::Context> context;
  fs::path dir;
};

const std::string host = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f0";

TEST_F(Commands, SecretCommandsServeOnlyTheHostKinds) {
  ASSERT_TRUE(secrets::write_secret(secrets::SecretKind::sharedKey, host, "chiave condivisa").has_value());
  for (const char* kind : {"sharedKey", "sharedPassphrase", "vault", "Password", "altro"}) {
    auto get = call("secret_get", {{"kind", kind}, {"id", host}});
    EXPECT_FALSE(get.ok) << kind;
    EXPECT_TRUE(get.value.get<std::string>().starts_with("invalid args `kind` for command `secret_get`")) << get.value;
    EXPECT_EQ(get.value.get<std::string>().find("chiave condivisa"), std::string::npos);
    EXPECT_FALSE(call("secret_set", {{"kind", kind}, {"id", host}, {"value", "x"}}).ok) << kind;
  }
  EXPECT_FALSE(call("secret_get", {{"kind", {{"password", 1}}}, {"id", host}}).ok);
  EXPECT_EQ(secrets::read_secret(secrets::SecretKind::sharedKey, host), "chiave condivisa");

  ASSERT_TRUE(call("secret_set", {{"kind", "privateKey"}, {"id", host}, {"value", "k"}}).ok);
  EXPECT_EQ(call("secret_get", {{"kind", "privateKey"}, {"id", host}}).value, "k");
  EXPECT_EQ(call("secret_get", {{"kind", "password"}, {"id", "mai-scritto"}}).value, "");
  EXPECT_EQ(call("secret_set", {{"kind", "password"}, {"id", "mai-scritto"}, {"value", ""}}).value, nullptr);

  // A copy from a host without secrets clears the target's; deleting all leaves the key ring's kinds alone.
  ASSERT_TRUE(call("secret_set", {{"kind", "password"}, {"id", "dest"}, {"value", "pw"}}).ok);
  ASSERT_TRUE(call("secret_copy", {{"from", "vuoto"}, {"to", "dest"}}).ok);
  EXPECT_EQ(call("secret_get", {{"kind", "password"}, {"id", "dest"}}).value, "");
  ASSERT_TRUE(call("secret_copy", {{"from", host}, {"to", host}}).ok);
  EXPECT_EQ(call("secret_get", {{"kind", "privateKey"}, {"id", host}}).value, "k");
  ASSERT_TRUE(call("secret_delete_all", {{"id", host}}).ok);
  EXPECT_EQ(call("secret_get", {{"kind", "privateKey"}, {"id", host}}).value, "");
  EXPECT_EQ(secrets::read_secret(secrets::SecretKind::sharedKey, host), "chiave condivisa");
}

TEST_F(Commands, ImportKey) {
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----";
  struct Case {
    std::string name, text;
    bool ok;
    std::string key, arg;
  };
  const std::vector<Case> cases = {
      {"id_ed25519", pem, true, "", ""},
      {"commento.txt", "# this file mentions a PRIVATE KEY\nnothing else", true, "", ""},
      {"pubblica.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false,
       "Il file non sembra una chiave privata.", ""},
      {"minuscolo", "-----begin openssh private key-----", false, "Il file non sembra una chiave privata.", ""},
      {"binario", std::string("PRIVATE KEY \xFF\xFE", 14), false, "Impossibile leggere il file: %@",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto path = write_file(c.name, c.text);
    auto r = call("import_key", {{"id", host}, {"path", path.string()}});
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << r.value;
    if (c.ok) {
      EXPECT_EQ(r.value, c.name);
      EXPECT_EQ(secrets::read_secret(secrets::SecretKind::privateKey, host), c.text);  // whole, untrimmed
    } else {
      EXPECT_EQ(r.value["key"], c.key) << c.name;
      if (!c.arg.empty()) { EXPECT_EQ(r.value["arg"], c.arg); }
    }
  }
  auto folder = call("import_key", {{"id", host}, {"path", dir.string()}});
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.value["key"], "Impossibile leggere il file: %@");
  EXPECT_NE(folder.value["arg"].get<std::string>().find("os error 21"), std::string::npos);
  // A pipe under a key's name is refused at once instead of waiting for a writer.
  const auto pipe = dir / "id_pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = call("import_key", {{"id", host}, {"path", pipe.string()}});
  EXPECT_FALSE(piped.ok);
  EXPECT_NE(piped.value["arg"].get<std::string>().find("os error 22"), std::string::npos) << piped.value;
  auto missing = call("import_key", {{"id", host}, {"path", (dir / "nessuno").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value["arg"].get<std::string>().find("os error 2"), std::string::npos);
}

TEST_F(Commands, VerifyUserAnswersARecordNeverARejection) {
  auto r = call("verify_user", {{"reason", "Connessione a un host protetto"}});
  ASSERT_TRUE(r.ok) << r.value;
  // Verified (null), or why not: this machine may have no polkit, no installed action or no agent.
  if (!r.value.is_null()) {
    static const std::set<std::string> keys{"Autenticazione non disponibile: %@ (codice %lld)",
                                            "Autenticazione annullata.", "Autenticazione fallita: %@ (%lld)"};
    EXPECT_TRUE(keys.contains(r.value["key"].get<std::string>())) << r.value;
    EXPECT_EQ(r.value.size(), 3u);
  }
  auto no_reason = call("verify_user", nlohmann::json::object());
  EXPECT_FALSE(no_reason.ok);
  EXPECT_FALSE(call("verify_user", {{"reason", "x"}}, std::nullopt).ok);  // not from a window
}

TEST_F(Commands, KeyCommandsAnnounceBeforeTheyAnswer) {
  // No hosts folder yet: refused without an event.
  auto early = call("keys_generate", {{"label", "k"}, {"untitled", "Senza nome"}});
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value["key"], "Nessuna cartella degli host.");
  EXPECT_EQ(app->log, (std::vector<std::string>{"answer:keys_generate"}));

  ASSERT_TRUE(call("store_start", {{"untitled", "Senza nome"}}).ok);
  ASSERT_TRUE(call("keys_set_password", {{"password", ""}}).ok);
  app->log.clear();
  auto refused = call("keys_add", {{"label", "k"}, {"privateKey", "x PRIVATE KEY"}, {"passphrase", ""},
                                   {"publicKey", ""}, {"untitled", "u"}});
  EXPECT_EQ(refused.value["key"], "Imposta prima la password del portachiavi.");
  EXPECT_EQ(app->log, (std::vector<std::string>{"event:keys-changed", "answer:keys_add"}));

  ASSERT_TRUE(call("keys_set_password", {{"password", "pw"}}).ok);
  auto id = call("keys_generate", {{"label", "nuova"}, {"untitled", "Senza nome"}});
  ASSERT_TRUE(id.ok) << id.value;
  auto listed = call("keys_state", nlohmann::json::object());
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value["keys"].size(), 1u);
  EXPECT_EQ(listed.value["keys"][0]["id"], id.value);
  auto removed = call("keys_delete", {{"id", id.value}});
  EXPECT_TRUE(removed.value["keys"].empty());
  EXPECT_EQ(call("keys_rename", {{"id", id.value}, {"label", "x"}}).value["key"], "Chiave non trovata");
}

// The hosts folder away (moved aside, swapped for an empty folder, a share unmounted from its mount point): a key
// added, generated, renamed, deleted or sealed with a new password meanwhile fails saying the folder cannot be
// reached, writes nothing where the folder was, and changes nothing: the key keeps its label, its secrets and its
// file, the key-ring password stays. Once the folder is back, each works again.
class KeysWhileAway : public Commands, public testing::WithParamInterface<support::FolderAway::Way> {};

TEST_P(KeysWhileAway, NothingIsWrittenWhereTheFolderWasAndNothingIsLost) {
  support::TempDir trash("keys-away-trash");
  setenv("XDG_DATA_HOME", trash.path().c_str(), 1);
  support::FolderAway folder(GetParam(), dir / "Hosts");
  if (!folder.unusable().empty()) GTEST_SKIP() << folder.unusable();
  {
    auto store = context->states().get<hoststore::Store>();
    std::lock_guard lock(store->mutex);
    hoststore::open(store->state.host, folder.path());
  }
  ASSERT_TRUE(call("keys_set_password", {{"password", "anello"}}).ok);
  auto id = call("keys_generate", {{"label", "prima"}, {"untitled", "Senza nome"}});
  ASSERT_TRUE(id.ok) << id.value;
  const std::string key = id.value.get<std::string>();
  const fs::path key_file = folder.files() / (key + ".ortivanekey");
  ASSERT_TRUE(fs::exists(key_file));
  const std::string private_key = secrets::read_secret(secrets::SecretKind::sharedKey, key);
  ASSERT_FALSE(private_key.empty());

  folder.go();
  const nlohmann::json away = support::write_refusal(GetParam());
  const std::vector<std::pair<std::string, nlohmann::json>> writes = {
      {"keys_generate", {{"label", "seconda"}, {"untitled", "Senza nome"}}},
      {"keys_add", {{"label", "incollata"}, {"privateKey", private_key}, {"passphrase", ""}, {"publicKey", ""},
                    {"untitled", "Senza nome"}}},
      {"keys_rename", {{"id", key}, {"label", "rinominata"}}},
      {"keys_delete", {{"id", key}}},
      {"keys_change_password", {{"password", "nuova"}}},
  };
  for (const auto& [name, args] : writes) {
    app->payloads.clear();
    auto refused = call(name, args);
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.value, away) << name;
    // The windows still see the one key as it was.
    ASSERT_EQ(app->payloads.size(), 1u) << name;
    ASSERT_EQ(app->payloads[0]["keys"].size(), 1u) << name << " " << app->payloads[0];
    EXPECT_EQ(app->payloads[0]["keys"][0]["label"], "prima") << name;
  }
  EXPECT_TRUE(folder.untouched()) << "a key write reached the place of the folder that is away";
  EXPECT_EQ(secrets::read_secret(secrets::SecretKind::sharedKey, key), private_key);
  EXPECT_EQ(secrets::read_secret(secrets::SecretKind::vault, secrets::vault_id()), "anello");

  folder.back();
  ASSERT_TRUE(fs::exists(key_file)) << "the key's file went while the folder was away";
  auto renamed = call("keys_rename", {{"id", key}, {"label", "rinominata"}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_NE(support::read_file(key_file).find("rinominata"), std::string::npos);
  auto other = call("keys_generate", {{"label", "seconda"}, {"untitled", "Senza nome"}});
  ASSERT_TRUE(other.ok) << other.value;
  EXPECT_TRUE(fs::exists(folder.files() / (other.value.get<std::string>() + ".ortivanekey")));
  ASSERT_TRUE(call("keys_change_password", {{"password", "nuova"}}).ok);
  auto deleted = call("keys_delete", {{"id", key}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value["keys"].size(), 1u);
  EXPECT_FALSE(fs::exists(key_file));
}

INSTANTIATE_TEST_SUITE_P(Ways, KeysWhileAway, testing::ValuesIn(support::FolderAway::ways),
                         [](const auto& info) { return support::FolderAway::name(info.param); });

}  // namespace
