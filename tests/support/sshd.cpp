/*
 * Starts a private sshd on loopback and hands tests its port, log and host key; also makes client
 * key pairs. Sshd::start runs the machine setup once per process, fills a temporary folder with
 * keys, config and a link to the sshd binary, and waits until the server says it listens. From
 * then on a detached thread copies the server's output into a buffer that log() finds through a
 * global table keyed by the Sshd object's address. Setup and failed starts leave their reason in a
 * global string for skip_reason().
 */
#include "tests/support/sshd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

namespace support {

namespace {

constexpr const char* kUser = "ortivane-test";
// A throwaway account on a test machine; only servers started here name it in AllowUsers, on loopback.
constexpr const char* kPassword = "Ortivane-Test-Pw-41";
// sshd names its PAM service after the program, so a link of this name gets a PAM stack of our own,
// independent of the machine's (which may need session modules that a container lacks).
constexpr const char* kPamService = "ortivane-sshd";

std::string g_skip_reason;

// The outcome is kept for the life of the process, so a failed setup is not tried again. Needs
// root, since it edits accounts and PAM files.
bool machine_setup() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      g_skip_reason = "the sshd fixture needs root (it creates a test user and runs sshd)";
      return;
    }
    if (!have_program("/usr/sbin/sshd")) {
      g_skip_reason = "/usr/sbin/sshd is not installed (openssh-server)";
      return;
    }
    // Several test programs may set up at once: one at a time across processes.
    int lock = ::open("/tmp/ortivane-sshd-setup.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Blocks while another process holds the lock; closing the descriptor further down releases
    // it.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    ::mkdir("/run/sshd", 0755);
    // A non-zero exit of `id` means the user is missing. Whether useradd worked is decided by the
    // second `id` at the end.
    if (run({"id", "-u", kUser}) != 0) run({"useradd", "-m", "-s", "/bin/sh", kUser});
    std::string shadow = read_file("/etc/shadow");
    // Set the password only when it is not set yet (chpasswd on every start would race other programs).
    std::string marker = std::string(kUser) + ":$";
    if (shadow.find(marker) == std::string::npos) {
      run({"chpasswd"}, nullptr, std::string(kUser) + ":" + kPassword + "\n");
    }
    // With `nodelay`, a wrong password is refused without PAM's usual pause, which keeps tests of
    // failed logins fast.
    std::string pam =
        "auth required pam_unix.so nodelay\n"
        "account required pam_unix.so\n"
        "password required pam_unix.so\n"
        "session required pam_unix.so\n";
    if (read_file(std::string("/etc/pam.d/") + kPamService) != pam) {
      // Written under another name and then renamed within the same folder, so an sshd of another
      // test program never reads a half-written file.
      std::string tmp = std::string("/etc/pam.d/.") + kPamService + ".tmp";
      write_file(tmp, pam, 0644);
      std::filesystem::rename(tmp, std::string("/etc/pam.d/") + kPamService);
    }
    if (lock >= 0) ::close(lock);
    if (run({"id", "-u", kUser}) != 0) {
      g_skip_reason = "could not create the test user";
      return;
    }
    ok = true;
  });
  return ok;
}

// Shared by the table and the reader thread, so the thread can go on appending after the Sshd
// object is gone.
struct LogDrain {
  std::mutex mutex;
  std::string text;
};

// Callers must hold g_drains_mutex while they use the map.
std::map<const Sshd*, std::shared_ptr<LogDrain>>& drains() {
  static std::map<const Sshd*, std::shared_ptr<LogDrain>> map;
  return map;
}
std::mutex g_drains_mutex;

}  // namespace

std::string Sshd::user() { return kUser; }
int Sshd::pid() const { return m_child ? m_child->pid() : -1; }
std::string Sshd::password() { return kPassword; }
// Runs the setup itself, so it can give a reason even when start() was not called before.
std::string Sshd::skip_reason() {
  machine_setup();
  return g_skip_reason.empty() ? "sshd did not start" : g_skip_reason;
}

KeyPair make_key(const TempDir& dir, const std::string& name, const std::string& type,
                 const std::string& passphrase, bool pem) {
  KeyPair pair;
  pair.private_path = dir.path() / name;
  // ssh-keygen asks before it overwrites a key file, so leftovers of the same name go first.
  std::error_code ec;
  std::filesystem::remove(pair.private_path, ec);
  std::filesystem::remove(pair.private_path.string() + ".pub", ec);
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f",
                                pair.private_path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  run(argv);
  pair.private_text = read_file(pair.private_path);
  pair.public_line = read_file(pair.private_path.string() + ".pub");
  // The line must carry no newline of its own: start() adds one to each authorized key.
  while (!pair.public_line.empty() && (pair.public_line.back() == '\n' || pair.public_line.back() == '\r'))
    pair.public_line.pop_back();
  return pair;
}

std::unique_ptr<Sshd> Sshd::start(SshdOptions options) {
  if (!machine_setup()) return nullptr;
  std::unique_ptr<Sshd> server(new Sshd());
  server->m_dir = std::make_unique<TempDir>("ortivane-sshd");
  const auto& dir = server->m_dir->path();
  // The test user reads authorized_keys from here.
  ::chmod(dir.c_str(), 0755);
  auto host_key = dir / "host_key";
  run({"ssh-keygen", "-q", "-t", options.host_key_type, "-N", "", "-f", host_key.string()});
  server->m_host_public = read_file(host_key.string() + ".pub");
  while (!server->m_host_public.empty() && server->m_host_public.back() == '\n') server->m_host_public.pop_back();
  std::string keys;
  for (const auto& line : options.authorized_keys) keys += line + "\n";
  write_file(dir / "authorized_keys", keys, 0644);
  auto program = dir / kPamService;
  std::filesystem::create_symlink("/usr/sbin/sshd", program);

  // Another process can take the port between free_port() and sshd's bind, so a port conflict gets
  // a new port, up to five times in all. Other reported startup errors end the start at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_port();
    std::ostringstream config;
    auto yes_no = [](bool b) { return b ? "yes" : "no"; };
    // StrictModes is off because authorized_keys lies in the fixture's folder, where sshd's
    // ownership and mode checks could reject it. MaxStartups lets 200 connections wait for login
    // before sshd starts dropping some of them, and 400 is the hard limit.
    config << "ListenAddress 127.0.0.1:" << port << "\n"
           << "HostKey " << host_key.string() << "\n"
           << "PidFile none\n"
           << "UsePAM yes\n"
           << "PasswordAuthentication " << yes_no(options.password) << "\n"
           << "KbdInteractiveAuthentication " << yes_no(options.keyboard_interactive) << "\n"
           << "PubkeyAuthentication " << yes_no(options.pubkey) << "\n"
           << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
           << "StrictModes no\n"
           << "AllowUsers " << kUser << "\n"
           << "PermitRootLogin no\n"
           << (options.sftp ? "Subsystem sftp internal-sftp\n" : "")
           << "LogLevel VERBOSE\n"
           << "MaxStartups 200:30:400\n"
           << "MaxSessions " << options.max_sessions << "\n"
           << "MaxAuthTries 20\n"
           << "PrintMotd no\n"
           << "UseDNS no\n";
    // For most keywords sshd keeps the first value it reads, so these lines can add settings but
    // seldom replace one from above.
    for (const auto& line : options.extra_config) config << line << "\n";
    write_file(dir / "sshd_config", config.str(), 0600);
    Child::Options child_options;
    child_options.capture_output = true;
    // `-D` keeps sshd in the foreground, so the child's pid is that of the listener; `-e` sends
    // the log to standard error, where the loop below picks it up.
    auto child = Child::start({program.string(), "-D", "-e", "-f", (dir / "sshd_config").string()}, child_options);
    if (!child) continue;
    std::string early;
    bool listening = false;
    // The 10 s apply to each line, not to the whole start.
    while (auto line = child->output_line(std::chrono::seconds(10))) {
      early += *line + "\n";
      if (line->find("Server listening on") != std::string::npos) {
        listening = true;
        break;
      }
    }
    if (!listening) {
      if (early.find("Address already in use") != std::string::npos) continue;
      g_skip_reason = "sshd did not start: " + early;
      return nullptr;
    }
    server->m_port = port;
    server->m_child = std::shared_ptr<Child>(std::move(child));
    auto drain = std::make_shared<LogDrain>();
    // Begins with the lines read while waiting, so log() covers the startup too.
    drain->text = early;
    // The output pipe stays open while connection children live on (they outlive the listener), so the
    // reader holds its own references and is never joined.
    std::thread([drain, owner = server->m_child] {
      while (auto line = owner->output_line(std::chrono::hours(24))) {
        std::lock_guard lock(drain->mutex);
        drain->text += *line + "\n";
      }
    }).detach();
    std::lock_guard lock(g_drains_mutex);
    drains()[server.get()] = drain;
    return server;
  }
  g_skip_reason = "sshd found no free port";
  return nullptr;
}

// Takes the table lock first and the text lock second; the reader thread takes only the text lock,
// so the two cannot deadlock. Empty when the server has no entry.
std::string Sshd::log() const {
  std::lock_guard lock(g_drains_mutex);
  auto it = drains().find(this);
  if (it == drains().end()) return {};
  std::lock_guard inner(it->second->mutex);
  return it->second->text;
}

// m_child and the table entry stay, so log() still works after a stop.
void Sshd::stop() {
  if (m_child) m_child->stop();
}

// The entry must go, since a later Sshd could be created at the same address.
Sshd::~Sshd() {
  stop();
  std::lock_guard lock(g_drains_mutex);
  drains().erase(this);
}

}  // namespace support
