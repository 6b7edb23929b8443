#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/keyfile/crypto.hpp"
#include "core/keyfile/keyfile.hpp"

namespace {

using keyfile::KeyFile;
using keyfile::Payload;

const char* const id_text = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

KeyFile sealed_file(const Payload& payload, std::string_view password) {
  KeyFile file;
  file.id = *archive::Uuid::parse(id_text);
  file.label = "prova";
  auto done = keyfile::encrypt_payload(payload, password, file);
  EXPECT_TRUE(done.has_value());
  return file;
}

TEST(KeyFileText, ReadsAnyOrderBomExtraKeysAndOtherIdForms) {
  const std::string body = R"({"zeta": [1, {"b": 2}], "label": "Server", "id": " {0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9}\n",
    "version": 2, "created": null, "salt": "  AAEC\n", "alpha": "x/y"})";
  for (const std::string& text : {body, "\xEF\xBB\xBF" + body}) {
    auto file = keyfile::parse_key_file(text);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->id.text(), id_text);
    EXPECT_EQ(file->version, 2);
    EXPECT_EQ(file->kdf, "pbkdf2-sha256");
    EXPECT_EQ(file->iterations, 600000u);
    EXPECT_EQ(file->type, "unknown");
    EXPECT_FALSE(file->created.has_value());
    EXPECT_EQ(file->salt, (keyfile::Bytes{0, 1, 2}));
    auto written = keyfile::key_file_text(*file);
    EXPECT_EQ(written.find("created"), std::string::npos);
    // Sorted keys, kept keys among them, "/" escaped, id in upper case.
    EXPECT_LT(written.find("\"alpha\" : \"x\\/y\""), written.find("\"ciphertext\""));
    EXPECT_LT(written.find("\"version\" : 2"), written.find("\"zeta\""));
    EXPECT_NE(written.find(std::string("\"id\" : \"") + id_text + "\""), std::string::npos);
    auto again = keyfile::parse_key_file(written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *file);
  }
}

TEST(KeyFileText, RefusesBrokenFiles) {
  const std::string id = std::string("\"id\": \"") + id_text + "\"";
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{" + id + "} x",
      R"({"label": "no id"})",
      "{" + id + ", " + id + "}",
      "{" + id + ", \"label\": null}",
      "{" + id + ", \"version\": 1.0}",
      "{" + id + ", \"version\": 9223372036854775808}",
      "{" + id + ", \"iterations\": -1}",
      "{" + id + ", \"iterations\": 4294967296}",
      "{" + id + ", \"iterations\": 6e5}",
      "{" + id + ", \"created\": 12}",
      "{" + id + ", \"created\": \"ieri\"}",
      "{" + id + ", \"salt\": \"AAE\"}",     // padding missing
      "{" + id + ", \"salt\": \"AAF=\"}",    // unused bits set
      "{" + id + ", \"nonce\": 5}",
      "{\"id\": \"0A1B2C3D4E5F40618293A4B5C6D7E8F\"}",
  };
  for (const auto& text : bad) EXPECT_FALSE(keyfile::parse_key_file(text).has_value()) << text;
  EXPECT_TRUE(keyfile::parse_key_file("{" + id + ", \"version\": -3, \"iterations\": 0}").has_value());
}

TEST(KeyFileText, RefusesAKeptKeyNestedTooDeeply) {
  auto with = [](int depth) {
    return std::string("{\"id\": \"") + id_text + "\", \"x\": " + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(keyfile::parse_key_file(with(128)));
  EXPECT_FALSE(keyfile::parse_key_file(with(129)));
  EXPECT_FALSE(keyfile::parse_key_file(with(100000)));
}

TEST(KeyFileCrypto, SealsAndOpensWithThePasswordOnly) {
  Payload payload{"-----BEGIN OPENSSH PRIVATE KEY-----\nabc/def\n-----END OPENSSH PRIVATE KEY-----\n", "p\"\\w"};
  KeyFile file = sealed_file(payload, "segreta");
  EXPECT_EQ(file.salt.size(), 16u);
  EXPECT_EQ(file.nonce.size(), 12u);
  EXPECT_EQ(file.iterations, 600000u);
  EXPECT_EQ(file.ciphertext.size(), keyfile::payload_text(payload).size() + 16);
  auto opened = keyfile::decrypt_payload(file, "segreta");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->privateKey, payload.privateKey);
  EXPECT_EQ(opened->passphrase, payload.passphrase);
  EXPECT_FALSE(keyfile::decrypt_payload(file, "Segreta").has_value());

  KeyFile other = sealed_file(payload, "segreta");
  EXPECT_NE(other.salt, file.salt);
  EXPECT_NE(other.nonce, file.nonce);
  EXPECT_NE(other.ciphertext, file.ciphertext);

  // Through the file text and back.
  auto reread = keyfile::parse_key_file(keyfile::key_file_text(file));
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE(keyfile::decrypt_payload(*reread, "segreta").has_value());

  KeyFile empty = sealed_file({"k", ""}, "");
  EXPECT_TRUE(keyfile::decrypt_payload(empty, "").has_value());
  EXPECT_FALSE(keyfile::decrypt_payload(empty, " ").has_value());
}

TEST(KeyFileCrypto, RefusesDamagedForeignAndHostileFiles) {
  const KeyFile good = sealed_file({"chiave", ""}, "pw");
  struct Case {
    const char* what;
    std::function<void(KeyFile&)> change;
  };
  const std::vector<Case> cases = {
      {"wrong tag", [](KeyFile& f) { f.ciphertext.back() ^= 1; }},
      {"changed text", [](KeyFile& f) { f.ciphertext.front() ^= 0x80; }},
      {"tag only", [](KeyFile& f) { f.ciphertext.erase(f.ciphertext.begin(), f.ciphertext.end() - 16); }},
      {"truncated", [](KeyFile& f) { f.ciphertext.resize(f.ciphertext.size() - 3); }},
      {"kdf case", [](KeyFile& f) { f.kdf = "PBKDF2-SHA256"; }},
      {"iterations 0", [](KeyFile& f) { f.iterations = 0; }},
      {"hostile iterations", [](KeyFile& f) { f.iterations = 4000000000u; }},
      {"just over the cap", [](KeyFile& f) { f.iterations = keyfile::max_iterations + 1; }},
      {"nonce of 16", [](KeyFile& f) { f.nonce.resize(16); }},
      {"short salt", [](KeyFile& f) { f.salt.resize(8); }},
      {"no salt", [](KeyFile& f) { f.salt.clear(); }},
  };
  for (const auto& c : cases) {
    KeyFile file = good;
    c.change(file);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyfile::decrypt_payload(file, "pw").has_value()) << c.what;
    // A hostile count must fail at once, not after billions of rounds (generous bound, not a speed check).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
  }
  EXPECT_TRUE(keyfile::decrypt_payload(good, "pw").has_value());

  // A file cut short (a sync that stopped half-way) does not read at all.
  const std::string text = keyfile::key_file_text(good);
  for (std::size_t cut : {text.size() - 1, text.size() / 2, std::size_t{1}})
    EXPECT_FALSE(keyfile::parse_key_file(text.substr(0, cut)).has_value()) << cut;
}

TEST(KeyFileCrypto, OpensFilesMadeWithOtherCountsAndDefaults) {
  // A file written elsewhere with 1000 iterations and without kdf/iterations keys in the text.
  keyfile::Bytes salt = keyfile::random_bytes(16), nonce = keyfile::random_bytes(12);
  auto key = keyfile::derive_key("pw", salt, 1000);
  ASSERT_TRUE(key);
  auto sealed = keyfile::seal(*key, nonce, R"({"privateKey":"k"})");
  ASSERT_TRUE(sealed);
  std::ostringstream text;
  text << R"({"id":")" << id_text << R"(","iterations":1000,"salt":")" << keyfile::base64_encode(salt)
       << R"(","nonce":")" << keyfile::base64_encode(nonce) << R"(","ciphertext":")"
       << keyfile::base64_encode(*sealed) << "\"}";
  auto file = keyfile::parse_key_file(text.str());
  ASSERT_TRUE(file.has_value());
  auto payload = keyfile::decrypt_payload(*file, "pw");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->privateKey, "k");
  EXPECT_EQ(payload->passphrase, "");
}

TEST(KeyFilePayload, TextAndReader) {
  EXPECT_EQ(keyfile::payload_text({"a\x01\n/\xC3\xA8", "\b\f\r\t"}),
            "{\"privateKey\":\"a\\u0001\\n/\xC3\xA8\",\"passphrase\":\"\\b\\f\\r\\t\"}");
  struct Case {
    std::string text;
    bool ok;
    std::string key, pass;
  };
  const std::vector<Case> cases = {
      {R"( {"passphrase":"p","x":[1],"privateKey":"k"} )", true, "k", "p"},
      {R"(["k","p"])", true, "k", "p"},
      {R"([])", true, "", ""},
      {R"(["a","b","c"])", false, "", ""},
      {R"({"privateKey":"a","privateKey":"b"})", false, "", ""},
      {R"({"privateKey":1})", false, "", ""},
      {R"({} {})", false, "", ""},
      {R"("k")", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = keyfile::parse_payload(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p && c.ok) {
      EXPECT_EQ(p->privateKey, c.key);
      EXPECT_EQ(p->passphrase, c.pass);
    }
  }
}

TEST(KeyFileSave, WritesAtomicallyUnderItsId) {
  auto folder = std::filesystem::temp_directory_path() / ("keyfile-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  KeyFile file = sealed_file({"k", ""}, "pw");
  file.created = 1700000000;
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  ASSERT_TRUE(keyfile::save_key_file(folder_fd, file).has_value());
  auto path = folder / (std::string(id_text) + ".ortivanekey");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"created\" : \"2023-11-14T22:13:20Z\""), std::string::npos);
  auto reread = keyfile::parse_key_file(text);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, file);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder in the way
  auto failed = keyfile::save_key_file(folder_fd, file);
  ::close(folder_fd);
  ASSERT_FALSE(failed.has_value());
  EXPECT_STREQ(failed.error().key, "Salvataggio non riuscito: %@");
  EXPECT_TRUE(failed.error().arg.has_value());
  std::filesystem::remove_all(folder);
}

// A key file made by another implementation (tests/keyfile/known-answers/make.py, on python3-cryptography):
// it reads, opens with its password only, writes back byte for byte, and sealing its payload again with its own
// salt and nonce gives its ciphertext.
TEST(KeyFileKnownAnswers, AFileMadeElsewhereOpensAndWritesBackTheSame) {
  const std::filesystem::path dir = std::filesystem::path(ORTIVANE_SOURCE_DIR) / "tests/keyfile/known-answers";
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string text = slurp(dir / "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.ortivanekey");
  const auto answers = nlohmann::json::parse(slurp(dir / "answers.json"));
  const std::string password = answers["ringPassword"];

  auto file = keyfile::parse_key_file(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->label, "Chiave di prova");
  EXPECT_EQ(file->extra, (nlohmann::json{{"tags", {"kept/key"}}}));
  EXPECT_EQ(keyfile::key_file_text(*file), text);

  auto payload = keyfile::decrypt_payload(*file, password);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->privateKey, answers["payload"]["privateKey"]);
  EXPECT_EQ(payload->passphrase, answers["payload"]["passphrase"]);
  EXPECT_EQ(keyfile::payload_text(*payload), answers["payloadText"]);
  EXPECT_FALSE(keyfile::decrypt_payload(*file, password + " "));

  auto key = keyfile::derive_key(password, file->salt, file->iterations);
  ASSERT_TRUE(key);
  auto sealed = keyfile::seal(*key, file->nonce, keyfile::payload_text(*payload));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, file->ciphertext);
}

}  // namespace
