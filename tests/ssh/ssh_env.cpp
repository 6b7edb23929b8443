/*
 * Prepares the process for the SSH tests before main runs: a static initializer builds one
 * environment that sets the data folder, tries to start a keyring and records each announced user
 * map. The accessors read that environment, and the record is shared under a mutex. The
 * warm-server fixture starts an sshd and makes one full connection, so tests measure from a
 * settled state.
 */
#include "tests/ssh/ssh_env.hpp"

#include <cstdlib>
#include <memory>

#include "src/lib/shell_state.hpp"
#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/keyring.hpp"

namespace sshtest {

namespace {

// Defined ahead of g_ready, so that the lock and the list exist before the listener is registered.
std::mutex g_mutex;
std::vector<std::map<std::string, std::string>> g_announced;

struct Env {
  support::TempDir dir{"ortivane-ssh-data"};
  std::unique_ptr<testsupport::Keyring> keyring;
  std::string keyring_why;
  Env() {
    ::setenv("ORTIVANE_DATA_DIR", dir.path().c_str(), 1);
    // A null keyring is not an error here; have_secret_store then reports false.
    keyring = testsupport::Keyring::start(keyring_why);
    if (keyring) testsupport::use_session_bus(*keyring);
    lib::set_session_users_listener([](const std::map<std::string, std::string>& users) {
      std::lock_guard lock(g_mutex);
      g_announced.push_back(users);
    });
  }
};

Env& env() {
  static Env instance;
  return instance;
}

// Set up before any test runs (the data folder must be fixed before the settings are first read).
[[maybe_unused]] const bool g_ready = (env(), true);

}  // namespace

const std::filesystem::path& data_dir() { return env().dir.path(); }
bool have_secret_store() { return env().keyring != nullptr; }

std::vector<std::map<std::string, std::string>> announced_users() {
  std::lock_guard lock(g_mutex);
  return g_announced;
}

archive::Connection host(std::uint16_t port, archive::AuthKind auth, const std::string& user) {
  archive::Connection c;
  c.name = "test " + std::to_string(port);
  c.host = "127.0.0.1";
  c.port = port;
  c.username = user;
  c.auth = auth;
  return c;
}

void WarmServerTest::SetUp() {
  server = support::Sshd::start();
  if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  auto warm = ssh::connection_test(host());
  ASSERT_EQ(warm["kind"], "ok") << warm.dump();
  // The server logs the end a little after the client has left. Waiting for it fixes the starting
  // count at one, so a test with five more connections expects six.
  ASSERT_TRUE(support::eventually([&] { return support::ended_sessions(server->log()) == 1; })) << server->log();
}

archive::Connection WarmServerTest::host() {
  // The method hides the free function of the same name, hence the qualified call.
  auto c = sshtest::host(server->port(), archive::AuthKind::password, support::Sshd::user());
  ssh::remember_password(c.id.text(), support::Sshd::password());
  return c;
}

}  // namespace sshtest
