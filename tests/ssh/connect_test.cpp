// Connecting to a real sshd: every kind of login, every route, host keys and the messages of failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "src/hoststore/store.hpp"
#include "src/known_hosts/known_hosts.hpp"
#include "src/ssh/commands.hpp"
#include "src/secrets/api.hpp"
#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"
#include "tests/ssh/ssh_env.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/jump_chain.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/sshd.hpp"

namespace {

using archive::AuthKind;
using sshtest::ScriptPrompter;

// The directory is declared first because make_key writes into it while the other members are
// initialised. Being destroyed last, it outlives the key pairs.
struct Keys {
  support::TempDir dir{"ortivane-ssh-keys"};
  support::KeyPair ed25519 = support::make_key(dir, "id_ed25519");
  support::KeyPair rsa = support::make_key(dir, "id_rsa", "rsa");
  support::KeyPair encrypted = support::make_key(dir, "id_encrypted", "ed25519", "secret words");
  support::KeyPair pem = support::make_key(dir, "id_pem", "ecdsa", "", true);
  // Left out of the server's authorized keys, so a login with this key is always refused.
  support::KeyPair stranger = support::make_key(dir, "id_stranger");
};

// One sshd and one set of keys serve the whole suite. The known-hosts file, the published hosts
// and the remembered passwords outlive a single test, so a test that damages or replaces them has
// to put them back.
class Connect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new Keys();
    support::SshdOptions options;
    options.authorized_keys = {keys->ed25519.public_line, keys->rsa.public_line, keys->encrypted.public_line,
                               keys->pem.public_line};
    // Null when the server cannot be started; SetUp then skips each test instead of letting it
    // dereference the pointer.
    server = support::Sshd::start(options).release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    delete keys;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
  }

  static archive::Connection target(AuthKind auth = AuthKind::password) {
    return sshtest::host(server->port(), auth, support::Sshd::user());
  }

  static std::string error_text(const lib::CommandError& e) {
    return std::string(e.key) + " | " + e.arg.value_or("<none>") + " | " + e.arg2.value_or("<none>");
  }

  static inline support::Sshd* server = nullptr;
  static inline Keys* keys = nullptr;
};

// Answers any form with a single value, so it fits only questions that have one field.
ssh::PromptAnswer with_password(const ssh::PromptForm&) { return std::vector<std::string>{support::Sshd::password()}; }

TEST_F(Connect, PasswordTypedIsRememberedForTheNextConnect) {
  auto c = target();
  ScriptPrompter prompter(with_password);
  auto first = ssh::connect(c, prompter);
  ASSERT_TRUE(first) << error_text(first.error()) << server->log();
  EXPECT_TRUE(first->serverId.starts_with("SSH-2.0-OpenSSH")) << first->serverId;
  EXPECT_TRUE(first->jumps.empty());
  // The preferences reached the wire: the first names both sides implement won.
  EXPECT_STREQ(ssh_get_kex_algo(first->get()), "curve25519-sha256");
  // The expected cipher depends on the machine running the test, because AES-GCM is preferred only
  // with hardware support.
  const char* cipher = ssh::cpu_has_aes() ? "aes256-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
  EXPECT_STREQ(ssh_get_cipher_out(first->get()), cipher);
  EXPECT_STREQ(ssh_get_cipher_in(first->get()), cipher);
  // The server offers keyboard-interactive too: its own question reached the user.
  ASSERT_EQ(prompter.asked().size(), 1u);
  EXPECT_EQ(ssh::remembered_password(c.id.text()), support::Sshd::password());

  // Without a script the prompter cancels whatever it is asked, so this connect can succeed only
  // with the password remembered from the first.
  ScriptPrompter silent;
  auto second = ssh::connect(c, silent);
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_TRUE(silent.asked().empty());
}

// AES-GCM leads only where the CPU computes it in hardware; both lists offer the same five ciphers.
TEST(CipherPreferences, OrderFollowsTheCpu) {
  EXPECT_EQ(ssh::cipher_preferences(true),
            "aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr");
  // Only the first two entries change places; the CTR ciphers stay last in both lists.
  EXPECT_EQ(ssh::cipher_preferences(false),
            "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr");
}

TEST_F(Connect, StoredPasswordLogsInWithoutQuestion) {
  // Stored passwords and keys need a running Secret Service, which a bare test machine may lack.
  if (!sshtest::have_secret_store()) GTEST_SKIP() << "no Secret Service here (gnome-keyring, dbus)";
  auto c = target();
  ASSERT_TRUE(secrets::write_secret(secrets::SecretKind::password, c.id.text(), support::Sshd::password()));
  ScriptPrompter prompter;
  auto session = ssh::connect(c, prompter);
  ASSERT_TRUE(session) << error_text(session.error());
  EXPECT_TRUE(prompter.asked().empty());
  // A stored password is never copied into the run's memory.
  EXPECT_EQ(ssh::remembered_password(c.id.text()), "");
}

TEST_F(Connect, LeastPreferredAlgorithmsStillConnect) {
  if (!sshtest::have_secret_store()) GTEST_SKIP() << "no Secret Service here (gnome-keyring, dbus)";
  support::SshdOptions options;
  options.host_key_type = "rsa";
  options.authorized_keys = {keys->rsa.public_line};
  // Each line leaves the server a single choice, so a successful connect proves that the client
  // still offers that algorithm. Cipher and MAC are chosen separately here because aes128-ctr,
  // unlike an AES-GCM cipher, does not authenticate its own data.
  options.extra_config = {"HostKeyAlgorithms ssh-rsa", "Ciphers aes128-ctr", "MACs hmac-sha2-256",
                          "KexAlgorithms diffie-hellman-group14-sha256"};
  auto old = support::Sshd::start(options);
  ASSERT_TRUE(old);
  auto c = sshtest::host(old->port(), AuthKind::privateKey, support::Sshd::user());
  // For a host that names no shared key, the private key is looked up under the connection's own
  // id.
  ASSERT_TRUE(secrets::write_secret(secrets::SecretKind::privateKey, c.id.text(), keys->rsa.private_text));
  ScriptPrompter prompter;
  auto session = ssh::connect(c, prompter);
  ASSERT_TRUE(session) << error_text(session.error()) << old->log();
  EXPECT_STREQ(ssh_get_kex_algo(session->get()), "diffie-hellman-group14-sha256");
  EXPECT_STREQ(ssh_get_cipher_out(session->get()), "aes128-ctr");
  EXPECT_STREQ(ssh_get_hmac_out(session->get()), "hmac-sha2-256");
}

TEST_F(Connect, KeyboardInteractiveAsksTheServersQuestion) {
  auto c = target(AuthKind::keyboardInteractive);
  ScriptPrompter prompter(with_password);
  auto session = ssh::connect(c, prompter);
  ASSERT_TRUE(session) << error_text(session.error());
  auto asked = prompter.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Autenticazione");  // PAM sends no name
  ASSERT_EQ(asked[0].fields.size(), 1u);
  EXPECT_FALSE(asked[0].fields[0].echo);
  // The missing first letter lets both "Password" and "password" match, as the wording comes from
  // the server.
  EXPECT_NE(asked[0].fields[0].text.find("assword"), std::string::npos);
}

TEST_F(Connect, FailedLoginForgetsWhatWasRemembered) {
  struct Case {
    const char* name;
    std::string remembered_password;
    const char* key;
  };
  // A wrong remembered password answers the server's password question; without one the question is
  // asked and cancelled.
  for (const auto& tc : {Case{"cancelled question", "", "Autenticazione annullata."},
                         Case{"wrong remembered password", "not the password", "%@ Metodi accettati dal server: %@."}}) {
    SCOPED_TRACE(tc.name);
    auto c = sshtest::host(server->port(), AuthKind::keyboardInteractive);
    // The host is created without a user name. The remembered one supplies it, which also lets the
    // test see it being forgotten after the failure.
    ASSERT_TRUE(ssh::remember_user(c.id.text(), support::Sshd::user()));
    // An empty string stands for the case with nothing remembered.
    if (!tc.remembered_password.empty()) ssh::remember_password(c.id.text(), tc.remembered_password);
    ScriptPrompter prompter;  // cancels
    auto session = ssh::connect(c, prompter);
    ASSERT_FALSE(session);
    EXPECT_STREQ(session.error().key, tc.key);
    // A remembered password answers the server's question without the user seeing it, so only the
    // case without one counts a question.
    EXPECT_EQ(prompter.asked().size(), tc.remembered_password.empty() ? 1u : 0u);
    EXPECT_EQ(ssh::remembered_password(c.id.text()), "");
    EXPECT_EQ(ssh::remembered_users().count(c.id.text()), 0u);
    // Forgetting the user must also be announced: the latest published list may no longer contain
    // this host.
    auto announced = sshtest::announced_users();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().count(c.id.text()), 0u);
  }
}

TEST_F(Connect, PrivateKeyImportedForTheHost) {
  if (!sshtest::have_secret_store()) GTEST_SKIP() << "no Secret Service here (gnome-keyring, dbus)";
  // The typed answer is what the prompter returns to each question, nullopt meaning cancelled, and
  // questions is how often it should be asked.
  struct Case {
    const char* name;
    const support::KeyPair* key;
    std::string stored_passphrase;
    ssh::PromptAnswer typed;
    bool ok;
    size_t questions;
  };
  // The last key is not encrypted, yet its refusal by the server also leads to one passphrase
  // question. A wrong passphrase is asked for only once.
  const std::vector<Case> cases{
      {"ed25519", &keys->ed25519, "", std::nullopt, true, 0},
      {"rsa", &keys->rsa, "", std::nullopt, true, 0},
      {"pem ecdsa", &keys->pem, "", std::nullopt, true, 0},
      {"encrypted, stored passphrase", &keys->encrypted, "secret words", std::nullopt, true, 0},
      {"encrypted, typed passphrase", &keys->encrypted, "", std::vector<std::string>{"secret words"}, true, 1},
      {"encrypted, wrong passphrase", &keys->encrypted, "", std::vector<std::string>{"nope"}, false, 1},
      {"encrypted, question cancelled", &keys->encrypted, "", std::nullopt, false, 1},
      {"key the server refuses", &keys->stranger, "", std::vector<std::string>{"x"}, false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = target(AuthKind::privateKey);
    ASSERT_TRUE(secrets::write_secret(secrets::SecretKind::privateKey, c.id.text(), tc.key->private_text));
    // Written for every case, mostly as an empty text. Empty counts as no passphrase: the
    // encrypted key with "" stored still asks the user.
    ASSERT_TRUE(secrets::write_secret(secrets::SecretKind::passphrase, c.id.text(), tc.stored_passphrase));
    ScriptPrompter prompter([&](const ssh::PromptForm&) { return tc.typed; });
    auto session = ssh::connect(c, prompter);
    // error() may be called only on a failed result, hence the condition in the failure text.
    EXPECT_EQ(bool(session), tc.ok) << (session ? "" : error_text(session.error()));
    auto asked = prompter.asked();
    EXPECT_EQ(asked.size(), tc.questions);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].title, "Passphrase della chiave");
      ASSERT_EQ(asked[0].fields.size(), 1u);
      EXPECT_EQ(asked[0].fields[0].text, "Passphrase");
    }
    if (!tc.ok) {
      EXPECT_STREQ(session.error().key, "%@ Metodi accettati dal server: %@.");
      EXPECT_EQ(session.error().arg, "Chiave o passphrase rifiutata.");
      // The methods appear in the order in which the server lists them.
      EXPECT_EQ(session.error().arg2, "publickey,password,keyboard-interactive");
    }
  }
}

TEST_F(Connect, KeyRingKeyAndItsAbsence) {
  if (!sshtest::have_secret_store()) GTEST_SKIP() << "no Secret Service here (gnome-keyring, dbus)";
  auto c = target(AuthKind::privateKey);
  std::string key_id = archive::Uuid::random().text();
  // With a keyID the key is read as a shared key under that id, not as a private key under the
  // connection's id.
  c.extra["keyID"] = key_id;
  ScriptPrompter prompter;
  auto locked = ssh::connect(c, prompter);
  ASSERT_FALSE(locked);
  EXPECT_STREQ(locked.error().key, "La chiave scelta non è disponibile: sblocca il portachiavi nella sezione Chiavi.");
  // The host key was checked before the key was found missing.
  auto map = known_hosts::load();
  ASSERT_TRUE(map);
  // The server's key is therefore on record although no login was tried.
  EXPECT_EQ(map->count("127.0.0.1:" + std::to_string(server->port())), 1u);

  // Storing the key is the only change before the second connect, so the earlier failure came from
  // its absence alone.
  ASSERT_TRUE(secrets::write_secret(secrets::SecretKind::sharedKey, key_id, keys->ed25519.private_text));
  auto unlocked = ssh::connect(c, prompter);
  ASSERT_TRUE(unlocked) << error_text(unlocked.error());
  EXPECT_TRUE(prompter.asked().empty());
}

TEST_F(Connect, Agent) {
  auto agent = support::Agent::start();
  if (!agent) GTEST_SKIP() << support::Agent::skip_reason();
  auto c = target(AuthKind::agent);
  const char* saved = std::getenv("SSH_AUTH_SOCK");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string previous = saved ? saved : "";
  ScriptPrompter prompter;

  ::setenv("SSH_AUTH_SOCK", agent->socket().c_str(), 1);
  auto empty = ssh::connect(c, prompter);
  ASSERT_FALSE(empty);
  // The agent is running but holds no keys yet, which is reported differently from an agent that
  // cannot be reached.
  EXPECT_EQ(empty.error().arg, "Nessuna identita' dell'ssh-agent accettata.");

  // The first key is refused by the server, the second logs in.
  ASSERT_TRUE(agent->add(keys->stranger.private_path));
  ASSERT_TRUE(agent->add(keys->ed25519.private_path));
  auto session = ssh::connect(c, prompter);
  EXPECT_TRUE(session) << error_text(session.error());

  ::setenv("SSH_AUTH_SOCK", (agent->socket().string() + ".missing").c_str(), 1);
  auto unreachable = ssh::connect(c, prompter);
  ASSERT_FALSE(unreachable);
  EXPECT_STREQ(unreachable.error().key,
               "Agente SSH non raggiungibile (servizio OpenSSH Authentication Agent o Pageant).");
  // The variable belongs to the whole process, so later tests would otherwise look for an agent at
  // the missing socket.
  if (previous.empty()) ::unsetenv("SSH_AUTH_SOCK");
  else ::setenv("SSH_AUTH_SOCK", previous.c_str(), 1);
  EXPECT_TRUE(prompter.asked().empty());
}

TEST_F(Connect, ThroughHttpAndSocksProxies) {
  // The proxy allows only the test server's port, which is what makes the request for port 9
  // further down fail.
  auto http = support::HttpProxy::start({server->port()});
  if (!http) GTEST_SKIP() << support::HttpProxy::skip_reason();
  auto socks = support::SocksProxy::start();
  if (!socks) GTEST_SKIP() << support::SocksProxy::skip_reason();
  struct Case {
    std::string kind;
    std::uint16_t port;
  };
  for (const auto& tc : {Case{"http", http->port()}, Case{"socks5", socks->port()}}) {
    SCOPED_TRACE(tc.kind);
    auto c = target();
    // The proxy settings are part of the connection's extra data, so the same connect call serves
    // both kinds of proxy.
    c.extra["proxy"] = {{"kind", tc.kind}, {"host", "127.0.0.1"}, {"port", tc.port}};
    ScriptPrompter prompter(with_password);
    auto session = ssh::connect(c, prompter);
    ASSERT_TRUE(session) << error_text(session.error());
    EXPECT_TRUE(session->serverId.starts_with("SSH-2.0-"));
  }
  // tinyproxy refuses a port it does not allow: its status line is the detail.
  auto c = sshtest::host(9, AuthKind::password);
  c.extra["proxy"] = {{"kind", "http"}, {"host", "127.0.0.1"}, {"port", http->port()}};
  ScriptPrompter prompter;
  auto refused = ssh::connect(c, prompter);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().key, "Proxy: %@");
  EXPECT_TRUE(refused.error().arg->starts_with("HTTP/1.")) << *refused.error().arg;
}

TEST_F(Connect, ThroughTwoJumpHosts) {
  // The helper builds the hosts from the given factory and links them; the last one is the target
  // to connect to.
  auto [first, second, c] = support::two_jump_hosts([&] { return target(); });
  // Lower case on purpose: ids are compared in upper case.
  std::string lower = second.id.text();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.extra["jumpHostID"] = lower;
  // The host store publishes through the publisher that the module installs with its commands.
  lib::CommandTable table;
  ssh::register_commands(table);
  lib::publish_connections({first, second});
  ScriptPrompter prompter(with_password);
  auto session = ssh::connect(c, prompter);
  ASSERT_TRUE(session) << error_text(session.error());
  // One entry for each intermediate host, so the connection did not take a shorter way.
  EXPECT_EQ(session->jumps.size(), 2u);
  // The session through the tunnels works: a command runs.
  ssh_channel channel = ssh_channel_new(session->get());
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(channel, "echo through-the-tunnel"), SSH_OK);
  char buffer[128];
  std::string out;
  // Signed, because ssh_channel_read returns a negative value on failure. The loop also ends at 0,
  // the end of the command's output.
  int n;
  while ((n = ssh_channel_read(channel, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  ssh_channel_free(channel);
  EXPECT_EQ(out, "through-the-tunnel\n");
  // Every session counts what it carries from its creation on (the tunnels' pumps and the owners of a session
  // rely on it), and each hop carried the whole stream of the session inside it.
  auto& counted = session->handle->stream_count();
  // The output alone has 19 bytes, and the handshake and encryption add to what the session
  // received.
  EXPECT_GT(counted.in_bytes, out.size());
  EXPECT_GT(session->handle->packet_count().in_packets, 0u);
  for (auto& hop : session->jumps) {
    // A hop carries the inner session's encrypted bytes as its own payload and adds its own
    // framing, so its count must be strictly larger.
    EXPECT_GT(hop->session().stream_count().in_bytes, counted.in_bytes);
    EXPECT_GT(hop->session().packet_count().in_packets, 0u);
  }
}

TEST_F(Connect, UnusableJumpHostFailsInsteadOfGoingDirect) {
  auto c = target();
  ScriptPrompter prompter(with_password);
  // With no host published, the random id below cannot be resolved.
  ssh::publish_connections({});
  c.extra["jumpHostID"] = archive::Uuid::random().text();
  auto missing = ssh::connect(c, prompter);
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().key, "L'host intermedio %@ non esiste piu'.");

  // The self-reference is recognised from the connection's own id, without that host being
  // published.
  c.extra["jumpHostID"] = c.id.text();
  auto self = ssh::connect(c, prompter);
  ASSERT_FALSE(self);
  EXPECT_STREQ(self.error().key, "Una connessione non puo' usare se stessa come host intermedio.");

  // A cycle: each uses the other.
  auto a = target();
  auto b = target();
  a.extra["jumpHostID"] = b.id.text();
  b.extra["jumpHostID"] = a.id.text();
  ssh::publish_connections({a, b});
  auto cycle = ssh::connect(a, prompter);
  ASSERT_FALSE(cycle);
  // A cycle is ended by the limit on the number of hops, which is why the message speaks of too
  // many hosts.
  EXPECT_STREQ(cycle.error().key, "Troppi host intermedi (al massimo %@).");
  // All three failures come before any login, so no password was asked for.
  EXPECT_TRUE(prompter.asked().empty());
  // The published list is shared by the process; emptying it keeps these two hosts out of later
  // tests.
  ssh::publish_connections({});
}

TEST_F(Connect, JumpHostThatCannotReachTheTarget) {
  auto jump = target();
  jump.name = "bastion";
  ssh::publish_connections({jump});
  // Nothing listens on this port, so the jump host accepts the login and then fails to open the
  // tunnel.
  auto c = sshtest::host(support::free_port(), AuthKind::password, support::Sshd::user());
  c.extra["jumpHostID"] = jump.id.text();
  ScriptPrompter prompter(with_password);
  auto session = ssh::connect(c, prompter);
  ASSERT_FALSE(session);
  EXPECT_STREQ(session.error().key, "L'host intermedio %@ non raggiunge %@");
  EXPECT_EQ(session.error().arg, "bastion");
  // The second argument is the target's address followed by the reason, whose wording is not
  // checked.
  EXPECT_TRUE(session.error().arg2->starts_with("127.0.0.1:" + std::to_string(c.port) + ": ")) << *session.error().arg2;

  // Published again after an edit (beside a host that did not change): the edited record is the one used.
  auto other = target();
  ssh::publish_connections({other, jump});
  jump.name = "bastion nuovo";
  // The changed host is second in the list, after an unchanged one, so an update that looked only
  // at the first entry would be noticed.
  ssh::publish_connections({other, jump});
  auto again = ssh::connect(c, prompter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().arg, "bastion nuovo");
  ssh::publish_connections({});
}

TEST_F(Connect, ChangedHostKeyIsRefusedAndTheFileKept) {
  auto c = target();
  auto path = *known_hosts::file_path();
  auto name = "127.0.0.1:" + std::to_string(server->port());
  {
    // Records a different key under the server's name before connecting, which to the client looks
    // like a server whose key has changed.
    auto map = known_hosts::load();
    ASSERT_TRUE(map);
    (*map)[name] = "ssh-ed25519:AAAAC3NzaC1lZDI1NTE5AAAAIA3b1hBcQYdWfpO5hfP9XDkVxfs1hE2whPIoZjdUYOB1";
    ASSERT_TRUE(known_hosts::save(*map));
  }
  // Read after the save, so the comparison below covers the file with the differing key in it.
  std::string before = support::read_file(path);
  ScriptPrompter prompter(with_password);
  auto session = ssh::connect(c, prompter);
  ASSERT_FALSE(session);
  EXPECT_STREQ(session.error().key, "La chiave host di %@ e' cambiata: connessione rifiutata.");
  EXPECT_EQ(session.error().arg, name);
  EXPECT_FALSE(session.error().arg2);
  EXPECT_EQ(support::read_file(path), before);
  // The refusal comes before the login, so the user is never asked to type a password for this
  // server.
  EXPECT_TRUE(prompter.asked().empty());

  // Without the entry, the next connect treats the server as a new one, accepts its key and saves
  // it.
  ASSERT_TRUE(known_hosts::forget(name));
  auto again = ssh::connect(c, prompter);
  ASSERT_TRUE(again) << error_text(again.error());
  auto map = known_hosts::load();
  ASSERT_TRUE(map);
  auto stored = (*map)[name].get<std::string>();
  // The saved value is the server's own key: type and blob of its public-key line.
  auto line = server->host_public_key();
  auto space = line.find(' ');
  // Takes the first two words of the line and drops the comment: "ssh-ed25519 AAAA... name"
  // becomes "ssh-ed25519:AAAA...". If there is no second space, the length stays huge and substr
  // stops at the end of the text.
  EXPECT_EQ(stored, line.substr(0, space) + ":" + line.substr(space + 1, line.find(' ', space + 1) - space - 1));
}

TEST_F(Connect, HostKeysOfEachTypeAreSavedAsTheServerWritesThem) {
  for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
    SCOPED_TRACE(type);
    support::SshdOptions options;
    options.host_key_type = type;
    // Each key type gets a server on its own port, and so an entry of its own in the known-hosts
    // file.
    auto typed = support::Sshd::start(options);
    ASSERT_TRUE(typed);
    ScriptPrompter prompter(with_password);
    auto session = ssh::connect(sshtest::host(typed->port(), AuthKind::password, support::Sshd::user()), prompter);
    ASSERT_TRUE(session) << error_text(session.error());
    auto map = known_hosts::load();
    ASSERT_TRUE(map);
    auto line = typed->host_public_key();
    auto space = line.find(' ');
    auto expected = line.substr(0, space) + ":" + line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    EXPECT_EQ((*map)["127.0.0.1:" + std::to_string(typed->port())], expected);
  }
}

TEST_F(Connect, UnreadableKnownHostsFailsAndIsNotOverwritten) {
  auto path = *known_hosts::file_path();
  // Kept so that the file can be put back at the end; later connects read the same file.
  std::string before = support::read_file(path);
  support::write_file(path, "{\"broken\": ", 0600);
  ScriptPrompter prompter(with_password);
  auto session = ssh::connect(target(), prompter);
  ASSERT_FALSE(session);
  EXPECT_STREQ(session.error().key, "Impossibile leggere il file: %@");
  // A file that cannot be parsed stops the connect. Treating it as empty would have replaced its
  // content with just the new server's key.
  EXPECT_EQ(support::read_file(path), "{\"broken\": ");
  support::write_file(path, before, 0600);
}

TEST_F(Connect, TenParallelFirstConnectsAreAllSaved) {
  support::SshdOptions options;
  std::vector<std::uint16_t> extra_ports;
  // One sshd listens on ten ports. As entries are named by address and port, this looks like ten
  // different new hosts to the client.
  for (int i = 0; i < 9; ++i) {
    extra_ports.push_back(support::free_port());
    options.extra_config.push_back("ListenAddress 127.0.0.1:" + std::to_string(extra_ports.back()));
  }
  auto multi = support::Sshd::start(options);
  if (!multi) GTEST_SKIP() << support::Sshd::skip_reason();
  extra_ports.push_back(multi->port());
  std::vector<std::thread> threads;
  // Not a vector of bool: that one packs its elements into shared bytes, and threads writing
  // neighbouring results would race. Separate ints can be written without a lock.
  std::vector<int> ok(extra_ports.size(), 0);
  for (size_t i = 0; i < extra_ports.size(); ++i) {
    // The index is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      auto c = sshtest::host(extra_ports[i], AuthKind::password, support::Sshd::user());
      ScriptPrompter prompter(with_password);
      ok[i] = ssh::connect(c, prompter).has_value();
    });
  }
  for (auto& t : threads) t.join();
  // Loaded only after all threads have ended. Each connect adds its entry to the same file, so if
  // one overwrote another's addition, a port would be missing here.
  auto map = known_hosts::load();
  ASSERT_TRUE(map);
  for (size_t i = 0; i < extra_ports.size(); ++i) {
    EXPECT_TRUE(ok[i]) << extra_ports[i];
    EXPECT_EQ(map->count("127.0.0.1:" + std::to_string(extra_ports[i])), 1u) << extra_ports[i];
  }
}

TEST_F(Connect, WrongPasswordNamesTheMethods) {
  support::SshdOptions options;
  // Leaves the plain password method, so the question comes from the program with its own title
  // and field text, not from the server.
  options.keyboard_interactive = false;
  auto only_password = support::Sshd::start(options);
  if (!only_password) GTEST_SKIP() << support::Sshd::skip_reason();
  auto c = sshtest::host(only_password->port(), AuthKind::password, support::Sshd::user());
  ScriptPrompter prompter([](const ssh::PromptForm&) { return std::vector<std::string>{"wrong"}; });
  auto session = ssh::connect(c, prompter);
  ASSERT_FALSE(session);
  EXPECT_STREQ(session.error().key, "%@ Metodi accettati dal server: %@.");
  EXPECT_EQ(session.error().arg, "Password rifiutata o metodo non disponibile.");
  EXPECT_EQ(session.error().arg2, "publickey,password");
  auto asked = prompter.asked();
  // A refused password is not asked for a second time within the same connect.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Autenticazione");
  ASSERT_EQ(asked[0].fields.size(), 1u);
  EXPECT_EQ(asked[0].fields[0].text, "Password");
  EXPECT_FALSE(asked[0].fields[0].echo);
  // The error text never carries the typed password.
  EXPECT_EQ(error_text(session.error()).find("wrong"), std::string::npos);

  // The same host with a login method that this server does not offer: the message names the
  // method instead of blaming the password.
  auto kbd = c;
  kbd.auth = AuthKind::keyboardInteractive;
  auto no_kbd = ssh::connect(kbd, prompter);
  ASSERT_FALSE(no_kbd);
  EXPECT_EQ(no_kbd.error().arg, "Il server non offre keyboard-interactive.");
}

TEST_F(Connect, ServerThatClosesDuringTheHandshake) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // The first server sends nothing before closing, the second gets as far as its identification
  // line. Both must end in the same handshake message.
  for (const auto& tc : {Case{"closes at once", ""}, Case{"closes after its identification", "SSH-2.0-Fake_1.0\r\n"}}) {
    SCOPED_TRACE(tc.name);
    auto fake = support::ScriptedServer::start(tc.reply);
    ASSERT_TRUE(fake);
    ScriptPrompter prompter;
    auto session = ssh::connect(sshtest::host(fake->port()), prompter);
    ASSERT_FALSE(session);
    EXPECT_STREQ(session.error().key, "%@: %@");
    EXPECT_EQ(session.error().arg, "Handshake SSH fallito");
    // The detail comes from the SSH library, so only its presence is checked.
    EXPECT_FALSE(session.error().arg2.value_or("").empty());
  }
}

TEST_F(Connect, SilentServerEndsAtTheHandshakeLimit) {
  support::SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  ScriptPrompter prompter;
  // This peer accepts the connection and never speaks, so the call lasts as long as the 30 seconds
  // named in the error.
  auto session = ssh::connect(sshtest::host(silent.port()), prompter);
  ASSERT_FALSE(session);
  EXPECT_STREQ(session.error().key, "%@: %@");
  EXPECT_EQ(session.error().arg, "Handshake SSH fallito");
  EXPECT_EQ(session.error().arg2, "timeout (30 s)");
}

TEST_F(Connect, SilentProxyEndsAtItsLimit) {
  support::SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  for (const char* kind : {"http", "socks5"}) {
    SCOPED_TRACE(kind);
    auto c = target();
    // Here the silent peer plays the proxy, so waiting for its reply ends with the proxy's own
    // message and not the handshake's.
    c.extra["proxy"] = {{"kind", kind}, {"host", "127.0.0.1"}, {"port", silent.port()}};
    ScriptPrompter prompter;
    auto session = ssh::connect(c, prompter);
    ASSERT_FALSE(session);
    EXPECT_STREQ(session.error().key, "Proxy: %@");
    EXPECT_EQ(session.error().arg, "nessuna risposta");
  }
}

TEST_F(Connect, TcpFailures) {
  ScriptPrompter prompter;
  // The port was just found free, so nothing listens there and the connection is refused at once.
  auto port = support::free_port();
  auto refused = ssh::connect(sshtest::host(port), prompter);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().key, "Impossibile connettersi a %@: %@");
  EXPECT_EQ(refused.error().arg, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(refused.error().arg2, "Connection refused");

  auto c = sshtest::host(22);
  // The .invalid domain is reserved and never resolves, so the connect fails at the name lookup
  // and port 22 is not reached.
  c.host = "no-such-host.invalid";
  auto unknown = ssh::connect(c, prompter);
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(unknown.error().key, "Host non trovato: %@ (%@)");
  EXPECT_EQ(unknown.error().arg, "no-such-host.invalid");
}

TEST_F(Connect, StopEndsAWaitingQuestion) {
  auto c = target(AuthKind::keyboardInteractive);
  // A prompter that waits for an answer that never comes, like a tab whose window is closed.
  class Waiting final : public ssh::Prompter {
   public:
    ssh::PromptAnswer ask(ssh::PromptForm, std::stop_token stop) override {
      // The slot is opened before the semaphore is released, so by the time the test requests the
      // stop there is a question to end.
      auto slot = pending.open(ssh::new_prompt_id());
      asked.release();
      return slot->wait(stop);
    }
    ssh::PendingAnswers pending;
    std::binary_semaphore asked{0};
  } prompter;
  std::stop_source stop;
  // Starts as an error because a connected session has no plain empty state; the worker overwrites
  // it.
  std::expected<ssh::ConnectedSession, lib::CommandError> result = std::unexpected(lib::CommandError{"unset"});
  std::thread worker([&] { result = ssh::connect(c, prompter, stop.get_token()); });
  // Waits until the question has really been asked. Stopping earlier would end the connect before
  // it reached the prompt.
  prompter.asked.acquire();
  stop.request_stop();
  // The result may be read only after the join, as the worker writes it without a lock.
  worker.join();
  EXPECT_FALSE(result);
}

TEST_F(Connect, QuestionAnsweredFromAnotherThread) {
  // The registry pattern: the question waits in a prompts map and an answer command fills it.
  class Registry final : public ssh::Prompter {
   public:
    ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token stop) override {
      std::string id = ssh::new_prompt_id();
      // Opened before the id is put into the waiting list, so an answer that arrives at once finds
      // its slot.
      auto slot = pending.open(id);
      {
        std::lock_guard lock(mutex);
        waiting.push_back({id, std::move(form)});
      }
      cv.notify_all();
      // Waits outside the lock, since the answering thread needs the mutex to read the list.
      return slot->wait(stop);
    }
    ssh::PendingAnswers pending;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ssh::PromptRequest> waiting;
  } prompter;
  auto c = target(AuthKind::keyboardInteractive);
  std::thread answerer([&] {
    std::unique_lock lock(prompter.mutex);
    // The condition covers the case where the question was queued before this thread began to
    // wait, when the notification would be missed.
    prompter.cv.wait(lock, [&] { return !prompter.waiting.empty(); });
    auto id = prompter.waiting.front().promptId;
    lock.unlock();
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    prompter.pending.answer(id, std::vector<std::string>{support::Sshd::password()});
    prompter.pending.answer(id, std::vector<std::string>{"second answer is ignored"});
  });
  auto session = ssh::connect(c, prompter);
  // Joined before the prompter goes out of scope, because the thread uses it by reference.
  answerer.join();
  EXPECT_TRUE(session) << error_text(session.error());
}

TEST_F(Connect, ConnectionTestResults) {
  // A password host without any known password, against a server offering only "password": needs input.
  support::SshdOptions options;
  options.keyboard_interactive = false;
  auto only_password = support::Sshd::start(options);
  ASSERT_TRUE(only_password);
  // The test call takes no prompter, so a login that would need a question is reported as such and
  // not as a failure.
  auto needs = ssh::connection_test(sshtest::host(only_password->port(), AuthKind::password, support::Sshd::user()));
  EXPECT_EQ(needs.dump(), R"({"kind":"needsInput"})");

  auto c = target();
  // Supplies the password from memory, so the same call can now log in without asking.
  ssh::remember_password(c.id.text(), support::Sshd::password());
  auto good = ssh::connection_test(c);
  ASSERT_EQ(good["kind"], "ok") << good.dump();
  std::string detail = good["detail"];
  EXPECT_TRUE(detail.starts_with("SSH-2.0-OpenSSH")) << detail;
  EXPECT_TRUE(detail.ends_with(" ms")) << detail;
  // The detail is the server's identification, a middle dot and the time taken in milliseconds.
  EXPECT_NE(detail.find(" \u00b7 "), std::string::npos);
  EXPECT_EQ(good.begin().key(), "kind");

  auto failed = ssh::connection_test(sshtest::host(support::free_port()));
  EXPECT_EQ(failed["kind"], "failed");
  EXPECT_EQ(failed["message"]["key"], "Impossibile connettersi a %@: %@");
  // Position 1 is just after the opening brace, so this also fixes the order of the keys: kind
  // first, then message, which begins with its key.
  EXPECT_EQ(failed.dump().find("\"kind\":\"failed\",\"message\":{\"key\""), 1u) << failed.dump();
}

}  // namespace
