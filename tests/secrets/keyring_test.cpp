#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "core/hoststore/store.hpp"
#include "core/keyfile/keyfile.hpp"
#include "src/platform/secret_store.hpp"
#include "src/secrets/api.hpp"
#include "src/secrets/keyring.hpp"
#include "tests/secrets/keyring_env.hpp"

namespace {

namespace fs = std::filesystem;
using secrets::KeyRing;
using secrets::SecretKind;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void spit(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a command line and gives its standard output; none when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool have_ssh_keygen() { return run("command -v ssh-keygen").has_value(); }

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class KeyRingTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KEYRING();
    folder = fs::temp_directory_path() / ("ortivane-ring-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Each test starts without a key-ring password.
    ASSERT_TRUE(secrets::write_secret(SecretKind::vault, secrets::vault_id(), "").has_value());
  }
  void TearDown() override {
    if (!folder.empty()) fs::remove_all(folder);
  }

  // A key made by OpenSSH's own tool in the given format (empty: its default) with a passphrase.
  std::optional<std::string> ssh_keygen(const std::string& type, const std::string& format,
                                        const std::string& passphrase, const std::string& comment) {
    fs::path file = folder / ("made-" + std::to_string(counter++));
    std::string cmd = "ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") + " -N '" + passphrase +
                      "' -C '" + comment + "' -f " + file.string() + (format.empty() ? "" : " -m " + format);
    if (!run(cmd)) return std::nullopt;
    std::string text = slurp(file);
    fs::remove(file);
    fs::rename(file.string() + ".pub", folder / ("pub-" + std::to_string(counter)));
    last_public = trim_line(slurp(folder / ("pub-" + std::to_string(counter))));
    fs::remove(folder / ("pub-" + std::to_string(counter)));
    return text;
  }

  std::string fingerprint_of_line(const std::string& line) {
    fs::path file = folder / "line.pub";
    spit(file, line + "\n");
    auto out = run("ssh-keygen -l -E sha256 -f " + file.string());
    fs::remove(file);
    if (!out) return "";
    return out->substr(out->find(' ') + 1, out->find(' ', out->find(' ') + 1) - out->find(' ') - 1);
  }

  const secrets::KeyView* view_of(const secrets::KeysPayload& payload, const std::string& id) {
    for (const auto& k : payload.keys)
      if (k.id == id) return &k;
    return nullptr;
  }

  fs::path folder;
  KeyRing ring;
  int counter = 0;
  std::string last_public;
};

TEST_F(KeyRingTest, AddsPastedKeysOfEveryFormat) {
  if (!have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "anello").has_value());

  struct Case {
    std::string what, type, format, passphrase;
    std::string expect_type;
    bool openssh;  // public key and fingerprint come from the text itself
  };
  const std::vector<Case> cases = {
      {"openssh ed25519", "ed25519", "", "", "ed25519", true},
      {"openssh ed25519 with passphrase", "ed25519", "", "segreto", "ed25519", true},
      {"openssh ecdsa", "ecdsa", "", "", "ecdsa", true},
      {"PEM rsa", "rsa", "PEM", "", "rsa", false},
      {"PEM ecdsa", "ecdsa", "PEM", "", "ecdsa", false},
      {"PKCS#8 rsa", "rsa", "PKCS8", "", "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = ssh_keygen(c.type, c.format, c.passphrase, "da-ssh-keygen");
    ASSERT_TRUE(text.has_value());
    auto id = secrets::add_key(ring, folder, "  Server " + c.what + " \n", "\n\n  " + *text + "  \n\n", c.passphrase, "",
                               "Senza nome");
    ASSERT_TRUE(id.has_value()) << id.error().key;
    // Stored trimmed with exactly one line feed, with its passphrase as given.
    std::string trimmed = *text;
    while (trimmed.back() == '\n') trimmed.pop_back();
    EXPECT_EQ(secrets::read_secret(SecretKind::sharedKey, *id), trimmed + "\n");
    EXPECT_EQ(secrets::read_secret(SecretKind::sharedPassphrase, *id), c.passphrase);
    auto file = keyfile::parse_key_file(slurp(folder / (*id + ".ortivanekey")));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->label, "Server " + c.what);
    EXPECT_EQ(file->type, c.expect_type);
    std::string key_part = last_public.substr(0, last_public.rfind(' '));
    if (c.openssh) {
      EXPECT_EQ(file->publicKey, key_part + " Server " + c.what);
      EXPECT_EQ(file->fingerprint, fingerprint_of_line(last_public));
    } else {
      EXPECT_EQ(file->publicKey, "");
    }
    auto view = secrets::key_list_view(ring);
    const auto* shown = view_of(view, *id);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->unlocked);
    EXPECT_TRUE(view.hasPassword);
    // Once unlocked, every key the library reads shows its own public key, PEM ones included.
    EXPECT_EQ(shown->publicKey, key_part + " Server " + c.what);
    EXPECT_EQ(shown->fingerprint, fingerprint_of_line(last_public));
    EXPECT_FALSE(shown->publicKeyMismatch);
  }

  // A supplied public-key line gives a PKCS#8 key its type, line and fingerprint.
  auto pkcs8 = ssh_keygen("rsa", "PKCS8", "", "riga");
  auto id = secrets::add_key(ring, folder, "", *pkcs8, "", "  " + last_public + "  ", "Senza nome");
  ASSERT_TRUE(id.has_value());
  auto file = keyfile::parse_key_file(slurp(folder / (*id + ".ortivanekey")));
  EXPECT_EQ(file->type, "rsa");
  EXPECT_EQ(file->label, "Senza nome");
  EXPECT_EQ(file->publicKey, last_public);
}

TEST_F(KeyRingTest, RefusesWithoutPasswordOrKeyText) {
  auto none = secrets::add_key(ring, folder, "x", "-----BEGIN OPENSSH PRIVATE KEY-----", "", "", "u");
  ASSERT_FALSE(none.has_value());
  EXPECT_STREQ(none.error().key, "Imposta prima la password del portachiavi.");
  auto generated = secrets::generate_key(ring, folder, "x", "u");
  ASSERT_FALSE(generated.has_value());
  EXPECT_STREQ(generated.error().key, "Imposta prima la password del portachiavi.");
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "pw").has_value());
  auto lower = secrets::add_key(ring, folder, "x", "-----begin openssh private key-----", "", "", "u");
  ASSERT_FALSE(lower.has_value());
  EXPECT_STREQ(lower.error().key, "Il testo non sembra una chiave privata.");
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(KeyRingTest, GeneratedKeyIsReadBackByOpenSsh) {
  if (!have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "pw").has_value());
  auto id = secrets::generate_key(ring, folder, "  due parole ", "Senza nome");
  ASSERT_TRUE(id.has_value());
  std::string text = secrets::read_secret(SecretKind::sharedKey, *id);
  ASSERT_NE(text.find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(secrets::read_secret(SecretKind::sharedPassphrase, *id), "");
  fs::path file = folder / "generated";
  spit(file, text);
  ::chmod(file.c_str(), 0600);
  auto pub = run("ssh-keygen -y -f " + file.string());
  ASSERT_TRUE(pub.has_value()) << "ssh-keygen could not read the generated key";
  auto payload = secrets::key_list_view(ring);
  const auto* view = view_of(payload, *id);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->type, "ed25519");
  EXPECT_EQ(view->publicKey, trim_line(*pub));  // "ssh-ed25519 <key> due parole": the comment is inside too
  EXPECT_TRUE(view->publicKey.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(view->publicKey.ends_with(" due parole"));
  EXPECT_EQ(view->fingerprint, fingerprint_of_line(view->publicKey));
}

TEST_F(KeyRingTest, RenameDeleteAndMismatchedPublicKey) {
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "pw").has_value());
  auto a = secrets::generate_key(ring, folder, "Key 10", "");
  auto b = secrets::generate_key(ring, folder, "Key 9", "");
  auto other = secrets::generate_key(ring, folder, "altra", "");
  ASSERT_TRUE(a && b && other);
  auto list = secrets::key_list_view(ring);
  ASSERT_EQ(list.keys.size(), 3u);
  EXPECT_EQ(list.keys[0].label, "altra");
  EXPECT_EQ(list.keys[1].label, "Key 9");
  EXPECT_EQ(list.keys[2].label, "Key 10");

  auto renamed = secrets::rename_key(ring, folder, "  " + *a + " ", "  key 2 ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->keys[0].label, "altra");
  EXPECT_EQ(renamed->keys[1].label, "key 2");
  EXPECT_EQ(keyfile::parse_key_file(slurp(folder / (*a + ".ortivanekey")))->label, "key 2");
  std::string lower = *a;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_TRUE(secrets::rename_key(ring, folder, lower, "   ").has_value());
  auto missing = secrets::rename_key(ring, folder, "non-un-id", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_STREQ(missing.error().key, "Chiave non trovata");

  // A stored public key of another key is reported, and the key's own one is shown.
  auto file = *keyfile::parse_key_file(slurp(folder / (*b + ".ortivanekey")));
  auto foreign = *keyfile::parse_key_file(slurp(folder / (*other + ".ortivanekey")));
  file.publicKey = foreign.publicKey;
  file.fingerprint = foreign.fingerprint;
  ASSERT_TRUE(keyfile::save_key_file(hoststore::open_root(folder)->fd(), file).has_value());
  secrets::load_key_ring(ring, folder);
  auto view = secrets::key_list_view(ring);
  const auto* shown = view_of(view, *b);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->unlocked);
  EXPECT_TRUE(shown->publicKeyMismatch);
  EXPECT_NE(shown->publicKey, foreign.publicKey);
  EXPECT_NE(shown->fingerprint, foreign.fingerprint);
  EXPECT_TRUE(shown->publicKey.ends_with(" Key 9"));

  auto after = secrets::delete_key(ring, folder, *b);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->keys.size(), 2u);
  EXPECT_FALSE(fs::exists(folder / (*b + ".ortivanekey")));
  EXPECT_EQ(secrets::read_secret(SecretKind::sharedKey, *b), "");
  EXPECT_EQ(secrets::delete_key(ring, folder, "non-un-id")->keys.size(), 2u);
}

TEST_F(KeyRingTest, ChangePasswordRecoversAMissingSharedKeyAndNeverSealsAnEmptyOne) {
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "vecchia").has_value());
  auto a = secrets::generate_key(ring, folder, "a", "");
  auto b = secrets::generate_key(ring, folder, "b", "");
  ASSERT_TRUE(a && b);
  const std::string key_b = secrets::read_secret(SecretKind::sharedKey, *b);
  // The shared key vanished from this computer's store: it is taken from the file with the stored password.
  ASSERT_TRUE(secrets::write_secret(SecretKind::sharedKey, *b, "").has_value());
  auto changed = secrets::change_key_ring_password(ring, folder, "nuova");
  ASSERT_TRUE(changed.has_value()) << changed.error().key;
  for (const auto& k : changed->keys) EXPECT_TRUE(k.unlocked) << k.label;
  auto file_b = *keyfile::parse_key_file(slurp(folder / (*b + ".ortivanekey")));
  auto opened = keyfile::decrypt_payload(file_b, "nuova");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->privateKey, key_b);
  EXPECT_FALSE(keyfile::decrypt_payload(file_b, "vecchia").has_value());
  EXPECT_EQ(secrets::read_secret(SecretKind::vault, secrets::vault_id()), "nuova");

  // Missing shared key and a stored password that no longer opens the file: stop, write nothing.
  ASSERT_TRUE(secrets::write_secret(SecretKind::sharedKey, *a, "").has_value());
  ASSERT_TRUE(secrets::write_secret(SecretKind::vault, secrets::vault_id(), "sbagliata").has_value());
  const std::string before_a = slurp(folder / (*a + ".ortivanekey"));
  const std::string before_b = slurp(folder / (*b + ".ortivanekey"));
  auto refused = secrets::change_key_ring_password(ring, folder, "terza");
  ASSERT_FALSE(refused.has_value());
  EXPECT_STREQ(refused.error().key, "Sblocca prima tutte le chiavi.");
  EXPECT_EQ(slurp(folder / (*a + ".ortivanekey")), before_a);
  EXPECT_EQ(slurp(folder / (*b + ".ortivanekey")), before_b);
  EXPECT_EQ(secrets::read_secret(SecretKind::vault, secrets::vault_id()), "sbagliata");

  auto empty = secrets::change_key_ring_password(ring, folder, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_STREQ(empty.error().key, "La password non può essere vuota.");
}

TEST_F(KeyRingTest, ChangePasswordKeepsThePassphraseOfAnEncryptedKeyWhoseSharedOneIsMissing) {
  if (!have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "vecchia").has_value());
  auto text = ssh_keygen("ed25519", "", "frase segreta", "protetta");
  ASSERT_TRUE(text.has_value());
  auto id = secrets::add_key(ring, folder, "protetta", *text, "frase segreta", "", "");
  ASSERT_TRUE(id.has_value()) << id.error().key;
  // The passphrase entry went missing on this computer (a write that failed, an item removed by hand); the
  // key itself is still there and the key counts as unlocked.
  ASSERT_TRUE(secrets::write_secret(SecretKind::sharedPassphrase, *id, "").has_value());
  auto changed = secrets::change_key_ring_password(ring, folder, "nuova");
  ASSERT_TRUE(changed.has_value()) << changed.error().key;
  auto file = *keyfile::parse_key_file(slurp(folder / (*id + ".ortivanekey")));
  auto opened = keyfile::decrypt_payload(file, "nuova");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->passphrase, "frase segreta");  // not sealed away as an empty one
  EXPECT_EQ(opened->privateKey, secrets::read_secret(SecretKind::sharedKey, *id));
}

TEST_F(KeyRingTest, LoaderSkipsBrokenFilesAndNeverStallsOnHostileOnes) {
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "pw").has_value());
  auto good = secrets::generate_key(ring, folder, "buona", "");
  ASSERT_TRUE(good.has_value());
  const std::string text = slurp(folder / (*good + ".ortivanekey"));
  auto base = *keyfile::parse_key_file(text);

  auto planted = [&](const char* name, std::function<void(keyfile::KeyFile&)> change) {
    keyfile::KeyFile f = base;
    f.id = archive::Uuid::random();
    f.label = name;
    change(f);
    spit(folder / (std::string(name) + ".ORTIVANEKEY"), keyfile::key_file_text(f));
    return f.id.text();
  };
  auto hostile = planted("ostile", [](keyfile::KeyFile& f) { f.iterations = 4000000000u; });
  auto wrong_tag = planted("etichetta", [](keyfile::KeyFile& f) { f.ciphertext.back() ^= 1; });
  auto short_nonce = planted("nonce", [](keyfile::KeyFile& f) { f.nonce.resize(8); });
  spit(folder / "troncata.ortivanekey", text.substr(0, text.size() / 2));
  spit(folder / ".nascosta.ortivanekey", text);
  {
    // A valid key file padded to megabytes: skipped, not read at every poll.
    auto huge = base;
    huge.id = archive::Uuid::random();
    huge.extra["riempitivo"] = std::string(2 << 20, 'x');
    spit(folder / "enorme.ortivanekey", keyfile::key_file_text(huge));
  }
  spit(folder / "doppia.ortivanekey", text);  // the good key's id again: its own file sorts first and wins

  ring = KeyRing{};
  auto start = std::chrono::steady_clock::now();
  auto loaded = secrets::load_key_ring(ring, folder);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the hours a 4e9 count takes
  std::set<std::string> ids;
  for (const auto& k : loaded.keys) ids.insert(k.id);
  EXPECT_EQ(ids, (std::set<std::string>{*good, hostile, wrong_tag, short_nonce}));
  for (const auto& k : loaded.keys) EXPECT_EQ(k.unlocked, k.id == *good) << k.label;

  // Unlocking tries them all: only the good key opens.
  auto unlocked = secrets::unlock_keys(ring, "pw");
  ASSERT_TRUE(unlocked.has_value());
  for (const auto& k : unlocked->keys) EXPECT_EQ(k.unlocked, k.id == *good) << k.label;
  auto wrong = secrets::unlock_keys(ring, "altra");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_STREQ(wrong.error().key, "Password errata.");
  EXPECT_EQ(secrets::read_secret(SecretKind::vault, secrets::vault_id()), "pw");
  KeyRing empty;
  EXPECT_FALSE(secrets::unlock_keys(empty, "pw").has_value());
}

TEST_F(KeyRingTest, LoaderOpensNewAndChangedFilesWithTheStoredPasswordOnly) {
  ASSERT_TRUE(secrets::set_key_ring_password(ring, "pw").has_value());
  auto id = secrets::generate_key(ring, folder, "k", "");
  ASSERT_TRUE(id.has_value());
  // A fresh run: no password stored, the key stays locked; storing one does not open an unchanged file.
  ASSERT_TRUE(secrets::write_secret(SecretKind::vault, secrets::vault_id(), "").has_value());
  KeyRing fresh;
  auto first = secrets::load_key_ring(fresh, folder);
  ASSERT_EQ(first.keys.size(), 1u);
  EXPECT_FALSE(first.keys[0].unlocked);
  EXPECT_FALSE(first.hasPassword);
  ASSERT_TRUE(secrets::set_key_ring_password(fresh, "pw").has_value());
  EXPECT_FALSE(secrets::load_key_ring(fresh, folder).keys[0].unlocked);
  EXPECT_TRUE(secrets::unlock_keys(fresh, "pw")->keys[0].unlocked);
  // The folder disappears: the ring empties; it comes back: opened again with the stored password.
  EXPECT_TRUE(secrets::load_key_ring(fresh, std::nullopt).keys.empty());
  EXPECT_TRUE(secrets::load_key_ring(fresh, folder).keys[0].unlocked);
}

}  // namespace
