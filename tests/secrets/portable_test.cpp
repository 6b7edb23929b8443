// The portable edition's secrets file, through runs of the real program (each run is a new process: the
// master password is asked again at every start).
#include <atomic>
#include <fstream>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include "src/portable/state.hpp"
#include "tests/secrets/invoker.hpp"
#include "tests/support/child.hpp"

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using secrets_test::Invoker;

// Reads the file byte for byte, so two results can be compared for exact equality. A file that
// cannot be opened gives an empty string, not an error, because the stream iterator is then at its
// end from the start.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Portable : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves `dir` empty, and TearDown still runs after a skipped SetUp; that is why
    // it tests `dir` before removing anything.
    if (!fs::exists(secrets_test::invoke_program())) GTEST_SKIP() << "the headless runner is not built";
    // Process id plus test name keeps apart the folders of tests running at the same time in
    // separate processes.
    dir = fs::temp_directory_path() / ("ortivane-portable-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, and a "segreti.dat" left by an earlier run would make the
    // first state something other than "new".
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Each call starts the program again on the same folder, so only what reached the disk carries
  // over from one run to the next. Reset the old handle before assigning a new one: in `p = run()`
  // the right side is built first, and without the reset both runs would exist at once.
  std::unique_ptr<Invoker> run() {
    // No session bus at all: the portable edition must not need one.
    return std::make_unique<Invoker>(std::map<std::string, std::string>{
        {"ORTIVANE_DATA_DIR", ""}, {"ORTIVANE_PORTABLE_DIR", dir.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ortivane-bus"}});
  }
  // Gives bare file names, which callers join with `dir` again. The hyphen in the prefix keeps out
  // "segreti.dat" itself and the writer's "segreti.dat.tmp".
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("segreti-")) out.push_back(e.path().filename());
    // A directory iterator promises no order. Sorting makes the result repeatable, but it does not
    // always put the older backup first: "-" sorts before ".", so a name ending in "-2.dat" comes
    // ahead of the same name without the suffix.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
};

const std::string host = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

TEST_F(Portable, WholeLifecycle) {
  auto p = run();
  EXPECT_EQ(p->call("portable_info").value["state"], "new");
  // With no file yet, writing is an error with a message, while reading just gives an empty text
  // and unlocking answers false. Callers cannot tell a locked store from a missing secret by the
  // read alone.
  auto locked = p->call("secret_set", {{"kind", "password"}, {"id", host}, {"value", "x"}});
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.value, "i segreti della versione portable sono bloccati");
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "");
  EXPECT_FALSE(p->call("portable_unlock", {{"password", "m1"}}).value.get<bool>());

  ASSERT_TRUE(p->call("portable_create", {{"password", "m1"}}).ok);
  EXPECT_EQ(p->call("portable_info").value["state"], "unlocked");
  // The pattern must match the whole text, so field order, two-space indent and the absence of a
  // final newline are all part of the format. 22 base64 characters and "==" are a 16-byte salt; 16
  // characters without padding are a 12-byte nonce. Even a file without secrets has a ciphertext,
  // since the empty map is encrypted too.
  std::string empty_file = slurp(dir / "segreti.dat");
  EXPECT_TRUE(std::regex_match(empty_file, std::regex("\\{\n  \"version\": 1,\n  \"kdf\": \"pbkdf2-sha256\",\n"
                                                      "  \"iterations\": 600000,\n  \"salt\": \"[A-Za-z0-9+/]{22}==\",\n"
                                                      "  \"nonce\": \"[A-Za-z0-9+/]{16}\",\n"
                                                      "  \"ciphertext\": \"[A-Za-z0-9+/=]+\"\n\\}")))
      << empty_file;
  // Creating over an existing file is refused even while it is unlocked, and the bytes stay as
  // they were; otherwise a second create would wipe the stored secrets.
  auto again = p->call("portable_create", {{"password", "m2"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value["key"], "Il file dei segreti esiste già.");
  EXPECT_EQ(slurp(dir / "segreti.dat"), empty_file);

  ASSERT_TRUE(p->call("secret_set", {{"kind", "password"}, {"id", host}, {"value", "pw-host"}}).ok);
  ASSERT_TRUE(p->call("secret_set", {{"kind", "passphrase"}, {"id", host}, {"value", "frase"}}).ok);
  // The id was saved in lower case and is asked for in upper case: both spellings must reach the
  // same entry.
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D"}}).value,
            "pw-host");
  std::string one = slurp(dir / "segreti.dat");
  EXPECT_EQ(one.find("pw-host"), std::string::npos);  // never in the clear
  // Writing the same value again does not rewrite the file; a new value does, with a new nonce.
  ASSERT_TRUE(p->call("secret_set", {{"kind", "password"}, {"id", host}, {"value", "pw-host"}}).ok);
  EXPECT_EQ(slurp(dir / "segreti.dat"), one);
  // The check compares the exact password, letter case included, and leaves the store unlocked
  // whatever it answers.
  EXPECT_TRUE(p->call("portable_check", {{"password", "m1"}}).value.get<bool>());
  EXPECT_FALSE(p->call("portable_check", {{"password", "M1"}}).value.get<bool>());
  p.reset();

  // A new run starts locked.
  p = run();
  EXPECT_EQ(p->call("portable_info").value["state"], "locked");
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "");
  // The password is right, yet the check answers false: it only confirms the password of a store
  // that is already open and never opens one.
  EXPECT_FALSE(p->call("portable_check", {{"password", "m1"}}).value.get<bool>());
  EXPECT_FALSE(p->call("portable_unlock", {{"password", "sbagliata"}}).value.get<bool>());
  ASSERT_TRUE(p->call("portable_unlock", {{"password", "m1"}}).value.get<bool>());
  EXPECT_EQ(p->call("secret_get", {{"kind", "passphrase"}, {"id", host}}).value, "frase");
  EXPECT_FALSE(p->call("portable_unlock", {{"password", "sbagliata"}}).value.get<bool>());
  EXPECT_EQ(p->call("portable_info").value["state"], "unlocked");  // a wrong unlock keeps it open

  // Copy and delete-all of a host's secrets.
  ASSERT_TRUE(p->call("secret_copy", {{"from", host}, {"to", "copia"}}).ok);
  // The copy was made under "copia" and is read as "COPIA", so ids that are not UUIDs ignore case
  // as well.
  EXPECT_EQ(p->call("secret_get", {{"kind", "passphrase"}, {"id", "COPIA"}}).value, "frase");
  ASSERT_TRUE(p->call("secret_delete_all", {{"id", "copia"}}).ok);
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", "copia"}}).value, "");

  // Changing the master password.
  EXPECT_FALSE(p->call("portable_change_password", {{"old", "no"}, {"new", "m2"}}).value.get<bool>());
  // The salt is kept to show that a password change derives the key afresh with a new salt. The
  // wrong old password just above answers false; it is not reported as an error.
  auto salt_before = nlohmann::json::parse(slurp(dir / "segreti.dat"))["salt"];
  ASSERT_TRUE(p->call("portable_change_password", {{"old", "m1"}, {"new", "m2"}}).value.get<bool>());
  EXPECT_NE(nlohmann::json::parse(slurp(dir / "segreti.dat"))["salt"], salt_before);
  EXPECT_TRUE(p->call("portable_check", {{"password", "m2"}}).value.get<bool>());
  p.reset();
  p = run();
  // Only a new run proves that the change reached the file: the old password must now fail and the
  // new one must give back the secrets saved before the change.
  EXPECT_FALSE(p->call("portable_unlock", {{"password", "m1"}}).value.get<bool>());
  ASSERT_TRUE(p->call("portable_unlock", {{"password", "m2"}}).value.get<bool>());
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "pw-host");

  // Reset: the old file is kept aside, a new empty one opens at once; twice in one second keeps both backups.
  ASSERT_TRUE(p->call("portable_reset", {{"password", "m3"}}).ok);
  EXPECT_EQ(p->call("portable_info").value["state"], "unlocked");
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "");
  // The first reset put aside the file under "m2" with the host's secrets; this one puts aside the
  // empty file under "m3". The optional "-2" in the patterns below covers both cases, two resets
  // within one second and two that fall in different seconds.
  ASSERT_TRUE(p->call("portable_reset", {{"password", "m4"}}).ok);
  auto saved = backups();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(std::regex_match(saved[0].string(), std::regex("segreti-\\d{8}-\\d{6}(-2)?\\.dat")));
  EXPECT_TRUE(std::regex_match(saved[1].string(), std::regex("segreti-\\d{8}-\\d{6}(-2)?\\.dat")));
  EXPECT_TRUE(p->call("portable_check", {{"password", "m4"}}).value.get<bool>());
  p.reset();

  // The first backup still holds the old secrets under the old password.
  fs::path oldest;
  // Position in the sorted list cannot tell the backups apart, so the size does. The empty map is
  // just "{}" before encryption, while the host's password and passphrase with their names come to
  // more than a hundred characters of JSON, well past the limit of 40.
  for (auto& b : saved)
    if (nlohmann::json::parse(slurp(dir / b))["ciphertext"].get<std::string>().size() > 40) oldest = b;
  ASSERT_FALSE(oldest.empty());
  // The files are swapped while no run is open, and the current one is moved away first because a
  // rename onto an existing name would replace it.
  fs::rename(dir / "segreti.dat", dir / "nuovo.dat");
  fs::rename(dir / oldest, dir / "segreti.dat");
  p = run();
  ASSERT_TRUE(p->call("portable_unlock", {{"password", "m2"}}).value.get<bool>());
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "pw-host");
}

TEST_F(Portable, FailedSavesChangeNothing) {
  auto p = run();
  ASSERT_TRUE(p->call("portable_create", {{"password", "m1"}}).ok);
  ASSERT_TRUE(p->call("secret_set", {{"kind", "password"}, {"id", host}, {"value", "uno"}}).ok);
  const std::string before = slurp(dir / "segreti.dat");
  // A folder where the writer's temporary file must go makes every save fail.
  fs::create_directory(dir / "segreti.dat.tmp");

  // The failed write must leave the earlier value readable: memory may not run ahead of the file,
  // or the window would show a secret that is gone at the next start.
  auto write = p->call("secret_set", {{"kind", "password"}, {"id", host}, {"value", "due"}});
  EXPECT_FALSE(write.ok);
  EXPECT_TRUE(write.value.is_string());
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "uno");

  // A failed save is an error with a key, unlike a wrong old password, which answers false. The
  // two checks below show that the password held in memory did not move to "m2" either.
  auto change = p->call("portable_change_password", {{"old", "m1"}, {"new", "m2"}});
  EXPECT_FALSE(change.ok);
  EXPECT_EQ(change.value["key"], "Impossibile salvare il file dei segreti: %@");
  EXPECT_TRUE(p->call("portable_check", {{"password", "m1"}}).value.get<bool>());
  EXPECT_FALSE(p->call("portable_check", {{"password", "m2"}}).value.get<bool>());
  EXPECT_EQ(slurp(dir / "segreti.dat"), before);

  // Once the folder is gone the next save goes through and writes out what memory holds. Had the
  // failed calls left "due" or the "m2" key behind, this save would put them in the file and the
  // new run below would show it.
  fs::remove(dir / "segreti.dat.tmp");
  ASSERT_TRUE(p->call("secret_set", {{"kind", "passphrase"}, {"id", host}, {"value", "altro"}}).ok);
  p.reset();
  p = run();
  ASSERT_TRUE(p->call("portable_unlock", {{"password", "m1"}}).value.get<bool>());  // the old one still holds
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value, "uno");
}

TEST_F(Portable, KeyRingPasswordLivesInTheSecretsFile) {
  auto p = run();
  EXPECT_FALSE(p->call("keys_state").value["hasPassword"].get<bool>());
  // The refusal carries the store's own message as the argument for "%@", which shows that this
  // password goes to the same locked store as the hosts' secrets.
  auto refused = p->call("keys_set_password", {{"password", "anello"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["key"], "Salvataggio non riuscito: %@");
  EXPECT_EQ(refused.value["arg"], "i segreti della versione portable sono bloccati");
  // Creating the file also unlocks it, so the same call now succeeds with no separate unlock.
  ASSERT_TRUE(p->call("portable_create", {{"password", "m"}}).ok);
  auto stored = p->call("keys_set_password", {{"password", "anello"}});
  ASSERT_TRUE(stored.ok);
  EXPECT_TRUE(stored.value["hasPassword"].get<bool>());
}

// A secrets file made by another implementation (tests/keyfile/known-answers/make.py, on python3-cryptography),
// with an iteration count of its own: it opens with its master password only and gives its secrets.
TEST_F(Portable, AFileMadeElsewhereOpens) {
  const fs::path answers_dir = fs::path(ORTIVANE_SOURCE_DIR) / "tests/keyfile/known-answers";
  const auto answers = nlohmann::json::parse(slurp(answers_dir / "answers.json"));
  // The program works on a copy, so nothing it saves can change the known answers in the source
  // tree.
  fs::copy_file(answers_dir / "segreti.dat", dir / "segreti.dat");
  auto p = run();
  EXPECT_EQ(p->call("portable_info").value["state"], "locked");
  // Wrong only in the case of its last letter.
  EXPECT_FALSE(p->call("portable_unlock", {{"password", "parola maestrA"}}).value.get<bool>());
  ASSERT_TRUE(p->call("portable_unlock", {{"password", answers["masterPassword"]}}).value.get<bool>());
  // The answers are listed under the stored names: the id in upper case, with "key-" in front for
  // a private key. The calls pass the lower-case id and must arrive at those names.
  EXPECT_EQ(p->call("secret_get", {{"kind", "password"}, {"id", host}}).value,
            answers["secrets"]["Ortivane/5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D"]);
  EXPECT_EQ(p->call("secret_get", {{"kind", "privateKey"}, {"id", host}}).value,
            answers["secrets"]["Ortivane/key-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D"]);
}

// A pipe where "segreti.dat" belongs: unlocking answers at once instead of waiting for a writer.
TEST(PortableFile, APipeUnderTheNameDoesNotHoldTheUnlock) {
  support::TempDir dir("ortivane-portable-pipe");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. Mode 0600 lets the owner open it, so the refusal comes from its being a pipe and not
  // from its permissions.
  ASSERT_EQ(::mkfifo((dir.path() / "segreti.dat").c_str(), 0600), 0);
  auto code = support::run_forked(
      [&] {
        ::unsetenv("ORTIVANE_DATA_DIR");
        ::setenv("ORTIVANE_PORTABLE_DIR", dir.path().c_str(), 1);
        // Zero stands for the expected refusal, so an unlock that succeeded would fail the test.
        return portable::unlock("x") ? 1 : 0;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(code, 0);
}

// Another window saves secrets while this one unlocks (the key derivation takes a while): the unlock installs
// the file as it stands when it finishes, so none of those secrets is dropped from memory, or from the next save.
TEST(PortableFile, SecretsSavedDuringAnUnlockStay) {
  support::TempDir dir("ortivane-portable-race");
  auto code = support::run_forked(
      [&] {
        ::unsetenv("ORTIVANE_DATA_DIR");
        ::setenv("ORTIVANE_PORTABLE_DIR", dir.path().c_str(), 1);
        // Creating leaves the store open, which lets the loop below save while the other thread
        // unlocks the same file again. Each failing step returns a number of its own, so the exit
        // code names the step.
        if (!portable::create_secrets_file("m")) return 2;
        std::atomic<bool> done = false;
        // A plain bool is enough: it is written before `done` is set and read only after the join.
        bool unlocked = false;
        std::thread other([&] {
          unlocked = portable::unlock("m");
          done = true;
        });
        int written = 0;
        // `written` goes up only after a successful save, so names 0 to `written` - 1 are exactly
        // those that must be found afterwards. Each save uses a new name, so a lost one cannot be
        // hidden by a later one.
        for (; !done; ++written)
          if (!portable::write_secret("Ortivane/" + std::to_string(written), "v")) return 3;
        other.join();
        if (!unlocked) return 4;
        for (int i = 0; i < written; ++i)
          if (portable::read_secret("Ortivane/" + std::to_string(i)) != "v") return 5;
        return 0;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(code, 0);
}

TEST(PortableFile, ReaderRules) {
  // A version other than 1 and an unknown field are both accepted by the parser.
  const std::string good = R"({"version": 7, "kdf": "pbkdf2-sha256", "iterations": 1000, "salt": "AAEC",
                               "nonce": "AAAAAAAAAAAAAAAA", "ciphertext": "AAAA", "extra": [1, {}]})";
  auto file = portable::parse_secrets_file(good);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->iterations, 1000u);
  // The same fields may come as an array, in the order version, kdf, iterations, salt, nonce,
  // ciphertext. Empty strings pass, so the parser leaves the lengths unchecked.
  EXPECT_TRUE(portable::parse_secrets_file(R"([1, "pbkdf2-sha256", 5, "", "", ""])").has_value());
  // In turn: a byte order mark, a missing version, a field given twice, a fractional version, a
  // negative count, an array one element short, and text after the end.
  const std::vector<std::string> bad = {
      "\xEF\xBB\xBF" + good,
      R"({"kdf": "pbkdf2-sha256", "iterations": 1000, "salt": "", "nonce": "", "ciphertext": ""})",
      R"({"version": 1, "version": 1, "kdf": "x", "iterations": 1, "salt": "", "nonce": "", "ciphertext": ""})",
      R"({"version": 1.5, "kdf": "x", "iterations": 1, "salt": "", "nonce": "", "ciphertext": ""})",
      R"({"version": 1, "kdf": "x", "iterations": -1, "salt": "", "nonce": "", "ciphertext": ""})",
      R"([1, "pbkdf2-sha256", 5, "", ""])",
      good + " x",
  };
  for (const auto& text : bad) EXPECT_FALSE(portable::parse_secrets_file(text).has_value()) << text;

  EXPECT_EQ(portable::secrets_text({}), "{}");
  // Names come out sorted whatever order they went in, without spaces, and "/" is not escaped.
  EXPECT_EQ(portable::secrets_text({{"Ortivane/b", "2/\n"}, {"Ortivane/a", "\"1\""}}),
            R"({"Ortivane/a":"\"1\"","Ortivane/b":"2/\n"})");
  // In the map of secrets the last of two equal names wins, whereas a repeated field in the file
  // itself is refused above.
  auto map = portable::parse_secrets_text(R"( {"a": "1", "a": "2"} )");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("a"), "2");
  EXPECT_FALSE(portable::parse_secrets_text(R"({"a": 1})").has_value());

  // Nested far deeper than any file of ours: unreadable, whether in the file or in its decrypted text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Cutting the last brace off the good text and adding a field keeps it well formed, and unknown
  // fields are accepted, so the depth alone is the reason for the refusal. A parser that recursed
  // without a limit could exhaust the stack here.
  EXPECT_FALSE(portable::parse_secrets_file(good.substr(0, good.size() - 1) + ", \"x\": " + deep + "}").has_value());
  EXPECT_FALSE(portable::parse_secrets_text("{\"a\": \"1\", \"x\": " + deep + "}").has_value());
}

}  // namespace
