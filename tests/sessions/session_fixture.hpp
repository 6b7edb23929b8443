#pragma once
// A terminal registry with a recording sink, and a real sshd to open shells on.
#include <libssh/libssh.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "src/sessions/session.hpp"
#include "src/settings/settings.hpp"
#include "tests/sessions/recording_sink.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace testing_sessions {

// Logs in to the test server with libssh and the test account's password, so that these tests drive the
// session task by itself. With `ask`, the password is asked through the tab's prompter first.
inline sessions::Connector password_login(bool ask = false) {
  return [ask](const archive::Connection& c, ssh::Prompter& prompter,
               std::stop_token stop) -> std::expected<sessions::LiveSession, lib::CommandError> {
    std::string password = support::Sshd::password();
    if (ask) {
      auto answer = prompter.ask({"Password", "", {{"Password:", false}}}, stop);
      if (!answer || answer->empty()) return std::unexpected(lib::CommandError{"Autenticazione annullata."});
      password = answer->front();
    }
    ssh_session s = ssh_new();
    std::shared_ptr<void> keep(s, [](void* p) {
      auto session = static_cast<ssh_session>(p);
      ssh_disconnect(session);
      ssh_free(session);
    });
    int no = 0;
    unsigned port = static_cast<unsigned>(c.port);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, c.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, c.username.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(s) != SSH_OK) return std::unexpected(lib::CommandError{"%@: %@", "Connessione", ssh_get_error(s)});
    if (ssh_userauth_password(s, nullptr, password.c_str()) != SSH_AUTH_SUCCESS)
      return std::unexpected(lib::CommandError{"%@: %@", "Autenticazione", ssh_get_error(s)});
    return sessions::LiveSession{s, keep, [s] { ::shutdown(ssh_get_fd(s), SHUT_RDWR); },
                                 [s] { return ssh::tcp_received_bytes(ssh_get_fd(s)); }};
  };
}

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    server = support::Sshd::start({.extra_config = {"AcceptEnv ORTIVANE_TEST"}});
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
    settings::store_settings(settings::TermSettings{});
  }
  void TearDown() override {
    registry.reset();  // ends the sessions and waits for their tasks
    settings::store_settings(settings::TermSettings{});
  }

  archive::Connection host(std::uint16_t port) {
    archive::Connection c;
    c.name = "test host";
    c.host = "127.0.0.1";
    c.port = port;
    c.username = support::Sshd::user();
    return c;
  }
  const sessions::RegistryHandle& r() { return registry->handle(); }

  void connect(const std::string& id, archive::Connection c, sessions::SessionOptions options = {}) {
    if (!options.connect) options.connect = password_login();
    sessions::start_session(r(), id, std::move(c), std::move(options));
  }
  // Index of the first state event of `kind` for `id` at or after `from`; -1 when none came in time.
  long wait_state(const std::string& id, const std::string& kind, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return sink->wait_for([&](const Event& e) { return is_state(e, id, kind); }, from, limit);
  }
  // The kinds of the state events of `id`, in order.
  std::vector<std::string> states(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : sink->events())
      if (e.name == "terminal-state" && e.payload["id"] == id) out.push_back(e.payload["state"]["kind"]);
    return out;
  }
  // Types a command and waits for the marker its output prints ("<tag>42<tag>" from "$((6*7))").
  bool run(const std::string& id, const std::string& command, const std::string& expect) {
    auto from = sink->output(id).size();
    sessions::send_input(*registry, id, command + "\r");
    return sink->wait_output(id, expect, from);
  }

  std::unique_ptr<support::Sshd> server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<sessions::TerminalRegistry> registry = std::make_unique<sessions::TerminalRegistry>(sink);
};

}  // namespace testing_sessions
