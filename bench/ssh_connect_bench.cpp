// Connect time of the SSH pipeline against OpenSSH's own client, in the same run, on a real sshd on
// loopback: direct with a key, and through one jump host. Each sample is a connect, "true" run on the server
// and the end of the session, as `ssh -o BatchMode=yes HOST true` does.
//
//   ssh_connect_bench [runs]      (root: the sshd fixture creates its test user)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/secrets/api.hpp"
#include "src/ssh/connect.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class NoQuestions final : public ssh::Prompter {
 public:
  // Every form gets no answer straight away, so a sample can't sit waiting for a person. This
  // matches the BatchMode=yes given to the other client.
  ssh::PromptAnswer ask(ssh::PromptForm, std::stop_token) override { return std::nullopt; }
};

// Takes its own copy, so sorting leaves the caller's samples in run order. An even count gives the
// upper of the two middle values: with 20 samples, index 10, the 11th smallest. An empty list
// gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Uses up the session: it is disconnected on success and failure alike, so no second command can
// follow.
bool run_true(ssh::ConnectedSession& session) {
  ssh_channel channel = ssh_channel_new(session.get());
  bool ok = channel && ssh_channel_open_session(channel) == SSH_OK && ssh_channel_request_exec(channel, "true") == SSH_OK;
  if (ok) {
    char buffer[256];
    // Reads until end of file (0) or an error (negative), so the command has finished its output
    // before its status is asked for.
    while (ssh_channel_read(channel, buffer, sizeof buffer, 0) > 0) {}
    // libssh reports -1 when no exit status arrived, so a connection lost midway counts as a
    // failure too.
    ok = ssh_channel_get_exit_status(channel) == 0;
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
  }
  // Has to come before the disconnect, because libssh releases a session's remaining channels when
  // it disconnects.
  if (channel) ssh_channel_free(channel);
  session.disconnect("");
  return ok;
}

double ours(const archive::Connection& c) {
  NoQuestions prompter;
  auto start = Clock::now();
  auto session = ssh::connect(c, prompter);
  if (!session) {
    std::fprintf(stderr, "connect failed: %s | %s | %s\n", session.error().key, session.error().arg.value_or("").c_str(),
                 session.error().arg2.value_or("").c_str());
    std::exit(1);
  }
  if (!run_true(*session)) {
    std::fprintf(stderr, "true failed\n");
    std::exit(1);
  }
  { ssh::ConnectedSession done = std::move(*session); }
  // Read after the block above has destroyed the session, so teardown is part of the sample, just
  // as the other client's process exit is.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The time includes starting the ssh process and parsing the config, which each real use of the
// command pays as well.
double openssh(const std::filesystem::path& config, const std::string& host) {
  auto start = Clock::now();
  std::string output;
  if (support::run({"ssh", "-F", config.string(), "-o", "BatchMode=yes", host, "true"}, &output) != 0) {
    std::fprintf(stderr, "ssh failed: %s\n", output.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number becomes 0 and is raised to 1, so the medians always have a sample.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  support::TempDir data("ortivane-bench-data");
  ::setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  std::string why;
  auto keyring = testsupport::Keyring::start(why);
  if (!keyring) {
    std::fprintf(stderr, "skipped: no Secret Service (%s)\n", why.c_str());
    return 0;
  }
  testsupport::use_session_bus(*keyring);
  support::TempDir dir("ortivane-bench-keys");
  auto key = support::make_key(dir, "id_bench");
  support::SshdOptions options;
  options.authorized_keys = {key.public_line};
  auto server = support::Sshd::start(options);
  if (!server) {
    std::fprintf(stderr, "skipped: %s\n", support::Sshd::skip_reason().c_str());
    return 0;
  }

  archive::Connection jump;
  jump.name = "jump";
  jump.host = "127.0.0.1";
  jump.port = server->port();
  jump.username = support::Sshd::user();
  jump.auth = archive::AuthKind::privateKey;
  // Copied before the new id is set, so host, port, user and login kind stay equal and the timings
  // differ only by route.
  archive::Connection direct = jump;
  direct.id = archive::Uuid::random();
  direct.name = "direct";
  archive::Connection via = jump;
  via.id = archive::Uuid::random();
  via.name = "via jump";
  via.extra["jumpHostID"] = jump.id.text();
  // Keys are stored by connection id, so the jump host needs its own entry although all three
  // share one key.
  for (const auto* c : {&jump, &direct, &via}) {
    if (!secrets::write_secret(secrets::SecretKind::privateKey, c->id.text(), key.private_text)) {
      std::fprintf(stderr, "could not store the key\n");
      return 1;
    }
  }
  ssh::publish_connections({jump, direct, via});

  auto config = dir.path() / "ssh_config";
  // With /dev/null for known hosts, every run meets an unknown host key and accepts it unasked.
  // IdentitiesOnly keeps an agent's keys from adding login attempts.
  std::string common = "  HostName 127.0.0.1\n  Port " + std::to_string(server->port()) + "\n  User " +
                       support::Sshd::user() + "\n  IdentityFile " + key.private_path.string() +
                       "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking no\n"
                       "  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n  LogLevel ERROR\n";
  // ProxyJump comes last so that it belongs to the viajump block alone.
  support::write_file(config, "Host direct\n" + common + "Host jump\n" + common + "Host viajump\n" + common +
                                  "  ProxyJump jump\n");

  // One warm-up of each, then the samples interleaved so that both see the same machine.
  ours(direct);
  openssh(config, "direct");
  std::vector<double> ours_direct, ssh_direct, ours_jump, ssh_jump;
  for (int i = 0; i < runs; ++i) {
    ours_direct.push_back(ours(direct));
    ssh_direct.push_back(openssh(config, "direct"));
    ours_jump.push_back(ours(via));
    ssh_jump.push_back(openssh(config, "viajump"));
  }
  // The ratio is ours over OpenSSH's: 60 ms against 50 ms prints 1.20, just on target. A miss is
  // only printed and doesn't change the exit code.
  auto report = [](const char* name, double a, double b) {
    std::printf("%-22s ortivane %7.1f ms   openssh %7.1f ms   ratio %.2f (target <= 1.20)\n", name, a, b, a / b);
  };
  std::printf("ssh connect, median of %d runs (key login, \"true\" run on the server)\n", runs);
  report("direct", median(ours_direct), median(ssh_direct));
  report("through one jump host", median(ours_jump), median(ssh_jump));
  return 0;
}
