/*
 * Runs the updater against a local HTTPS server whose manifest and package are files the tests
 * write, signed with minisign keys made for the run. The server and keys are shared by the whole
 * suite, while each test gets its own install folder holding a small old program. A test publishes
 * a version, checks for it, then downloads and installs, and compares the program file, the
 * folder's contents and the progress events. Publishing must come before the check, because the
 * check reads the manifest and yields the update that the download works from. The last tests need
 * no server and cover the built-in address and the version order.
 */
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "src/platform/updater.hpp"
#include "tests/support/update_server.hpp"
#include "tests/support/child.hpp"
#include "core/archive/base64.hpp"

namespace fs = std::filesystem;

namespace {

class Updater : public testing::Test {
 protected:
  // Runs once for the suite, since starting the server and making keys is shared work. A failure
  // here is kept as a reason, and SetUp then skips each test with it.
  static void SetUpTestSuite() {
    std::string why;
    // The raw pointer owns the server until TearDownTestSuite deletes it.
    server = support::UpdateServer::start(why).release();
    if (!server) {
      skip_reason = why;
      return;
    }
    key = support::make_minisign_key(server->scratch(), "good");
    other_key = support::make_minisign_key(server->scratch(), "other");
    if (!key || !other_key) skip_reason = "minisign could not make test keys";
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    // A folder per test, so that counting its files shows what this test's update left behind.
    install = server->scratch() / ("install-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(install);
    target = install / "Ortivane";
    support::write_file(target, old_program);
    // Mode 0750, set explicitly so that a replaced program can be checked for having kept it.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    config.endpoint = server->url("latest.json");
    config.pubkey = key->public_line;
    config.current_version = "1.1.6";
    config.target = target;
    // The server's certificate comes from a test authority, which the updater accepts through this
    // file.
    config.ca_file = server->ca_file();
  }

  // Publishes a package and a manifest that offers it as `version`.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::string& route = "") {
    // Each call overwrites the same two files, so the latest publication is the one served.
    // `route` goes in front of the package's name in the address and picks how the server delivers
    // it, as with "truncated/" or "nolength/". The Windows entry must not be chosen: its address
    // leads nowhere.
    support::write_file(server->root() / "package.bin", package);
    nlohmann::json manifest{
        {"version", version},
        {"notes", "Novità"},
        {"pub_date", "2026-12-02T12:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server->url(route + "package.bin")}, {"signature", signature}}},
                       {"windows-x86_64", {{"url", "https://example.invalid/x.msi"}, {"signature", "x"}}}}}};
    support::write_file(server->root() / "latest.json", manifest.dump(2));
  }

  // The signature covers `bytes`, which need not be what gets published; tests use that to build
  // mismatches. If signing fails, the expectation reports it and the signature is empty.
  std::string sign(const support::MinisignKey& with, const std::string& bytes, bool legacy = false) {
    auto file = server->scratch() / "to-sign.bin";
    support::write_file(file, bytes);
    auto signature = support::minisign_sign(with, file, server->scratch() / "to-sign.bin.minisig", legacy);
    EXPECT_TRUE(signature);
    return signature.value_or("");
  }

  // For tests that need an offered update. An error and "nothing newer" are reported as separate
  // failures, and an empty update is returned so that the caller never reads through an empty
  // result.
  platform::Update checked() {
    auto result = platform::check_for_update(config);
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    if (!result || !*result) {
      ADD_FAILURE() << "no update offered";
      return {};
    }
    return **result;
  }

  // Nothing beside the program: no partial or temporary file is left.
  void expect_untouched() {
    // The old program must still be there byte for byte, and be the one entry in its folder.
    EXPECT_EQ(support::read_file(target), old_program);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install)) ++files;
    EXPECT_EQ(files, 1u);
  }

  static inline support::UpdateServer* server = nullptr;
  static inline std::optional<support::MinisignKey> key, other_key;
  static inline std::string skip_reason;

  const std::string old_program = "#!/bin/sh\necho old\n";
  fs::path install, target;
  platform::UpdaterConfig config;
};

// Repeatable bytes without a random source: the same size gives the same package. The first values
// are 7, 138 and 18 (269 % 251), and the pattern starts again after 251 bytes, so zero bytes and
// values above 127 occur too.
std::string package_bytes(size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

TEST_F(Updater, GoodPackageReplacesTheProgram) {
  auto package = package_bytes(300000);
  publish("1.2.0", package, sign(*key, package));

  auto update = checked();
  EXPECT_EQ(update.version, "1.2.0");
  EXPECT_EQ(update.body, "Novità");
  EXPECT_EQ(update.current_version, "1.1.6");
  auto value = platform::update_value(update);
  EXPECT_EQ(value["currentVersion"], "1.1.6");
  EXPECT_EQ(value["date"], "2026-12-02T12:00:00Z");
  // The manifest itself travels along in the value, not just the fields picked from it.
  EXPECT_EQ(value["rawJson"]["version"], "1.2.0");

  std::vector<nlohmann::json> events;
  auto installed = platform::download_and_install(config, update, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(support::read_file(target), package);
  // The new file takes over the old program's permissions, so it stays executable.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // At least Started, one Progress and Finished; how many pieces the download comes in is not
  // fixed.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Skips the first and last events. The pieces between them must add up to the 300000 bytes of
  // the package.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Updater, PackageWithoutLengthStartsWithoutOne) {
  auto package = package_bytes(5000);
  // Here the signature is the base64 of the whole signature text, where the other tests give the
  // text itself: both forms are accepted. The route leaves out the length.
  publish("2.0.0", package, archive::base64_encode(sign(*key, package)), "nolength/");
  // The key given as the base64 of the whole public key file, as the configuration holds it.
  config.pubkey = archive::base64_encode(support::read_file(key->public_file));
  std::vector<nlohmann::json> events;
  auto installed = platform::download_and_install(config, checked(), [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(support::read_file(target), package);
  ASSERT_FALSE(events.empty());
  // With no length known, `data` is still there as an empty object, without a contentLength.
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", nlohmann::json::object()}}));
}

TEST_F(Updater, RefusedPackagesChangeNothing) {
  auto package = package_bytes(200000);
  auto good = sign(*key, package);
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  };
  // A minisign signature has four lines: comment, signature, trusted comment, and a signature that
  // covers the trusted comment. With the third line alone replaced, the package still matches the
  // second line, so the refusal must come from the fourth.
  auto other_comment = [&] {
    auto l = lines(good);
    return l[0] + "\n" + l[1] + "\ntrusted comment: something else\n" + l[3] + "\n";
  }();
  // `error` is a part of the expected text, so that a case refused for another reason than its own
  // does not pass.
  struct Case {
    const char* name;
    std::string signature;
    std::string route;
    const char* error;
  };
  const Case cases[] = {
      {"bad signature", sign(*key, package + "x"), "", "not valid"},
      {"wrong key", sign(*other_key, package), "", "key id"},
      {"truncated download", good, "truncated/", "partial"},
      {"legacy signature", sign(*key, package, true), "", "algorithm"},
      {"changed trusted comment", other_comment, "", "trusted comment"},
      {"not a signature", "hello", "", "not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("1.2.0", package, c.signature, c.route);
    std::vector<nlohmann::json> events;
    // checked() succeeds in each case, even with "hello" as the signature: it is judged at the
    // download, not at the check.
    auto installed =
        platform::download_and_install(config, checked(), [&](const nlohmann::json& e) { events.push_back(e); });
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text.find(c.error), std::string::npos) << installed.error().text;
    expect_untouched();
  }
}

TEST_F(Updater, ServiceInstallsWhatItsCheckFound) {
  platform::UpdaterService service(config);
  EXPECT_FALSE(service.download_and_install(std::nullopt, nullptr));  // nothing checked yet
  auto package = package_bytes(1000);
  publish("1.3.0", package, sign(*key, package));
  auto found = service.check();
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(found->is_object());
  EXPECT_EQ((*found)["version"], "1.3.0");
  auto rid = (*found)["rid"].get<std::uint64_t>();
  // The id ties an install to the check that found the update. An id that was not handed out is
  // refused before the program is touched.
  EXPECT_FALSE(service.download_and_install(rid + 1, nullptr));
  expect_untouched();
  auto installed = service.download_and_install(rid, nullptr);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(support::read_file(target), package);

  // The same version as the installed one: the check succeeds with a JSON null, which is different
  // from an error. The made-up package and signature are never needed.
  publish("1.1.6", "x", "y");
  found = service.check();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_null());
}

TEST_F(Updater, SeparateDownloadKeepsTheProgramUntilInstall) {
  platform::UpdaterService service(config);
  auto package = package_bytes(4000);
  // The signature belongs to `package`, but other bytes are served, so the download completes and
  // then fails verification.
  publish("1.4.0", "not what was signed", sign(*key, package));
  auto found = service.check();
  ASSERT_TRUE(found && found->is_object());
  auto rid = (*found)["rid"].get<std::uint64_t>();

  // A refused download keeps nothing to install.
  auto refused = service.download(rid, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("not valid"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(service.install(rid));
  expect_untouched();

  // The signature offered at the check was already made over these bytes. Serving them at the same
  // address is enough for the same id to work, with no second check.
  publish("1.4.0", package, sign(*key, package));
  std::vector<nlohmann::json> events;
  auto downloaded = service.download(rid, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  EXPECT_EQ(support::read_file(target), old_program);  // downloaded, not installed

  auto installed = service.install(rid);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(support::read_file(target), package);
  // One file again: the downloaded package has become the program or is gone.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install)) ++files;
  EXPECT_EQ(files, 1u);
  // The kept package is gone with its install.
  auto again = service.install(rid);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("not been downloaded"), std::string::npos) << again.error().text;
}

TEST_F(Updater, ADroppedServiceLeavesNoDownloadedPackage) {
  auto package = package_bytes(3000);
  publish("1.5.0", package, sign(*key, package));
  {
    // The inner scope ends the service before the folder is examined, so its destructor has to do
    // the cleaning up.
    platform::UpdaterService service(config);
    ASSERT_TRUE(service.check());
    // Without an id, the update found by the last check is taken.
    ASSERT_TRUE(service.download(std::nullopt, nullptr));
  }
  expect_untouched();
}

TEST_F(Updater, NoNewerVersionOffersNothing) {
  for (const char* version : {"1.1.6", "1.1.5", "1.0.9", "1.2.0-beta.1"}) {
    // The beta is compared with its own release: against 1.1.6 it would count as newer, but
    // 1.2.0-beta.1 comes before 1.2.0.
    config.current_version = version == std::string("1.2.0-beta.1") ? "1.2.0" : "1.1.6";
    publish(version, "x", "y");
    auto result = platform::check_for_update(config);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(*result) << version;
  }
}

TEST_F(Updater, CheckFailures) {
  publish("1.2.0", "x", "y");
  // An empty string stands for success, so a non-empty text proves both that the check failed and
  // that it gave a reason.
  auto failed = [&](platform::UpdaterConfig c) {
    auto result = platform::check_for_update(c);
    return result ? std::string() : result.error().text;
  };
  // Each step starts from a new copy of the good configuration, so one change alone explains the
  // failure.
  auto c = config;
  c.ca_file.reset();  // the test authority is not trusted by the system
  EXPECT_FALSE(failed(c).empty());
  c = config;
  c.endpoint = server->url("missing.json");
  EXPECT_NE(failed(c).find("404"), std::string::npos) << failed(c);
  c = config;
  c.endpoint = "http://127.0.0.1:1/latest.json";
  // The text must name https, which shows that the address was refused for its scheme and not for
  // a failed connection.
  EXPECT_NE(failed(c).find("https"), std::string::npos);
  c = config;
  c.pubkey.clear();
  EXPECT_FALSE(failed(c).empty());
  // Valid JSON with a number where the version's text belongs: a malformed manifest is an error,
  // not "no update".
  support::write_file(server->root() / "latest.json", "{\"version\": 3}");
  EXPECT_FALSE(failed(config).empty());
  // A newer version without a package for this platform is an error that names the platform.
  support::write_file(server->root() / "latest.json", "{\"version\": \"9.0.0\", \"platforms\": {}}");
  EXPECT_NE(failed(config).find("linux"), std::string::npos);
}

TEST_F(Updater, NetworkFailuresSayWhichServerAndHow) {
  using Kind = platform::UpdateError::Kind;
  // Must live as long as the cases, which read its port when they run.
  support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  publish("1.2.0", "x", "y");
  struct Case {
    const char* name;
    std::function<void(platform::UpdaterConfig&)> change;
    Kind kind;
    const char* key;
    // The second argument of the message; of these cases, only the HTTP error fills it, with the
    // status.
    std::optional<std::string> arg2;
  };
  const Case cases[] = {
      {"nothing listens", [&](auto& c) { c.endpoint = "https://127.0.0.1:" + std::to_string(closed.port()) + "/latest.json"; },
       Kind::unreachable, "il server degli aggiornamenti %@ non è raggiungibile.", std::nullopt},
      {"cut short", [&](auto& c) { c.endpoint = server->url("truncated/latest.json"); }, Kind::interrupted,
       "la connessione con il server degli aggiornamenti %@ si è interrotta.", std::nullopt},
      {"untrusted certificate", [](auto& c) { c.ca_file.reset(); }, Kind::untrusted,
       "il certificato del server degli aggiornamenti %@ non è valido o non è attendibile.", std::nullopt},
      {"missing manifest", [&](auto& c) { c.endpoint = server->url("missing.json"); }, Kind::http_status,
       "il server degli aggiornamenti %@ ha risposto con l'errore HTTP %@.", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = config;
    c.change(changed);
    auto result = platform::check_for_update(changed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    // The host alone, without the port, although the address contains one.
    EXPECT_EQ(result.error().server, "127.0.0.1");
    auto record = platform::update_error_record(result.error());
    ASSERT_TRUE(record);
    // The key is the message with its %@ placeholders still in it; the server and the status
    // travel separately as arguments.
    EXPECT_STREQ(record->key, c.key);
    EXPECT_EQ(record->arg, "127.0.0.1");
    EXPECT_EQ(record->arg2, c.arg2);
  }

  // A failure that is not the network's keeps its own text, and no record.
  support::write_file(server->root() / "latest.json", "{\"version\": \"9.0.0\", \"platforms\": {}}");
  auto other = platform::check_for_update(config);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::other);
  EXPECT_FALSE(platform::update_error_record(other.error()));

  // A package cut short is a broken connection too.
  auto package = package_bytes(20000);
  // The manifest arrives whole, so the check succeeds, and the connection breaks during the
  // package.
  publish("1.2.0", package, sign(*key, package), "truncated/");
  auto installed = platform::download_and_install(config, checked(), nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, Kind::interrupted) << installed.error().text;
  expect_untouched();
}

TEST(UpdaterConfigOfTheBuild, ManifestOnTheMakersSiteAtItsFixedPath) {
  // The host comes from the build's configuration, the path is fixed.
  EXPECT_EQ(platform::default_updater_config().endpoint,
            "https://" + std::string(lib::build::update_host) + "/ortivane/windows/latest.json");
}

TEST(UpdaterVersions, SemanticOrder) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  // Numbers are compared as numbers, so 1.10.0 is above 1.9.0 and beta.11 above beta.2. A
  // pre-release comes before its release, rc comes after beta, and what follows a plus sign does
  // not count. A leading v is accepted. Text that is not a full version is never newer: 1.2 and
  // 01.2.0 would beat 1.1.6 if they were read loosely.
  const Case cases[] = {
      {"1.1.7", "1.1.6", true},   {"1.2.0", "1.1.6", true},     {"2.0.0", "1.9.9", true},
      {"1.1.6", "1.1.6", false},  {"1.1.5", "1.1.6", false},    {"1.10.0", "1.9.0", true},
      {"v1.2.0", "1.1.6", true},  {"1.2.0", "1.2.0-beta", true}, {"1.2.0-beta", "1.2.0", false},
      {"1.2.0-beta.2", "1.2.0-beta.1", true}, {"1.2.0-beta.11", "1.2.0-beta.2", true},
      {"1.2.0-rc.1", "1.2.0-beta.9", true},   {"1.2.0+build.5", "1.2.0", false},
      {"1.2", "1.1.6", false},    {"x", "1.1.6", false},        {"01.2.0", "1.1.6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::version_newer(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
}

}  // namespace
