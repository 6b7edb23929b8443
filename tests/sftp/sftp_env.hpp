#pragma once
// Shared by the SFTP tests: one real sshd with its sftp subsystem, a private data folder, a work folder in the
// test account's home (the server's files are this machine's files, so results are checked on disk), and
// counts of our descriptors and of the server's sessions.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "src/sftp/channel.hpp"
#include "src/sftp/registry.hpp"
#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sshd.hpp"

namespace sftptest {

namespace fs = std::filesystem;

inline const fs::path& data_dir() {
  static support::TempDir dir("ortivane-sftp-data");
  static bool set = (::setenv("ORTIVANE_DATA_DIR", dir.path().c_str(), 1), true);
  (void)set;
  return dir.path();
}

inline constexpr const char* host_id = "7E0F5A1C-3B2D-4C6E-8F9A-1B2C3D4E5F60";

inline archive::Connection host(std::uint16_t port) {
  archive::Connection c;
  c.id = *archive::Uuid::parse(host_id);
  c.name = "sftp test";
  c.host = "127.0.0.1";
  c.port = port;
  c.username = support::Sshd::user();
  c.auth = archive::AuthKind::password;
  return c;
}

class PasswordPrompter final : public ssh::Prompter {
 public:
  ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token) override {
    return std::vector<std::string>(form.fields.size(), support::Sshd::password());
  }
};

// Logs in with the program's own connect pipeline, typing the password when asked.
inline std::expected<ssh::ConnectedSession, lib::CommandError> login(const archive::Connection& c, ssh::Prompter&,
                                                                     std::stop_token stop) {
  PasswordPrompter typed;
  return ssh::connect(c, typed, stop);
}

// One login before descriptors are counted: the secret store's client keeps a few descriptors for the whole
// run once it is first used.
inline void warm_up(std::uint16_t port) {
  PasswordPrompter prompter;
  (void)ssh::connect(host(port), prompter);
}

// One real sshd for a whole suite, started before `Base`'s own set-up of each test; where none can run here, the
// tests are skipped and say why.
template <class Base = testing::Test>
class SshdSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    data_dir();
    server = support::Sshd::start().release();
    if (server) warm_up(server->port());
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << support::Sshd::skip_reason();
    Base::SetUp();
  }

  static inline support::Sshd* server = nullptr;
};

inline fs::path user_home() {
  auto* pw = ::getpwnam(support::Sshd::user().c_str());
  return pw ? fs::path(pw->pw_dir) : fs::path("/nonexistent");
}

inline void give_to_user(const fs::path& path) {
  auto* pw = ::getpwnam(support::Sshd::user().c_str());
  if (!pw) return;
  ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec)))
    for (const auto& e : fs::recursive_directory_iterator(path, ec)) ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
}

// A folder of the test account, removed afterwards.
class RemoteDir {
 public:
  explicit RemoteDir(const std::string& name) {
    m_path = user_home() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
    give_to_user(m_path);
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }

 private:
  fs::path m_path;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

inline std::string sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += hex[digest[i] >> 4], out += hex[digest[i] & 15];
  return out;
}

// Relative path -> "D" for a folder, "L:target" for a link, the content's hash for a file. Links are not
// followed.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st))
      out[rel] = "L:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      out[rel] = "D";
    else
      out[rel] = sha256(read_file(it->path()));
  }
  return out;
}

// Our open descriptors.
inline int open_fds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// What our descriptors are, for a failure message.
inline std::string fd_list() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

// Connections that a server still serves: the children of its listening process (other servers of the same
// test account may run beside it).
inline int server_sessions(const support::Sshd& server) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end while it is read: its stat then reads as empty.
    std::string stat;
    if (std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r")) {
      char line[1024];
      if (std::fgets(line, sizeof line, f)) stat = line;
      std::fclose(f);
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == server.pid()) ++n;
  }
  return n;
}

// Waits up to 10 s for a count to come back to `expected`; the last count.
template <class F>
int settle(F count, int expected) {
  int n = count();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = count();
  }
  return n;
}

}  // namespace sftptest
