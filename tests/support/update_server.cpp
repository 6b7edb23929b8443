/*
 * Serves files over HTTPS on loopback with certificates made on the spot, and makes minisign keys
 * and signatures for them. UpdateServer::start checks the programs it needs, builds a temporary
 * folder with a test CA, a server certificate and a Python script, spawns the script and reads the
 * port it bound from a pipe. url() uses that port, and the destructor kills the process before it
 * removes the folder. The minisign helpers work without a server and return an empty optional on
 * failure.
 */
#include "tests/support/update_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace support {
namespace fs = std::filesystem;
namespace {

// Serves files below the given root; a path that resolves outside it, also through a symlink, gets
// a 404. Two prefixes change the transfer. "/truncated/" announces the full length but sends half:
// for a 1000-byte file, Content-Length 1000, then 500 bytes and a close. "/nolength/" sends chunks
// without a total: 1000 bytes go as four chunks of 250, while 10 bytes go as five of 2, since the
// step rounds down. The port is printed with a flush, because output to a pipe is buffered and
// start() would otherwise wait in vain.
constexpr const char* kServerScript = R"PY(
import http.server, os, socketserver, ssl, sys

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
real_root = os.path.realpath(root)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        mode = None
        for prefix in ("/truncated/", "/nolength/"):
            if path.startswith(prefix):
                mode = prefix.strip("/")
                path = "/" + path[len(prefix):]
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(real_root + os.sep) or not os.path.isfile(full):
            self.send_error(404)
            return
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = max(1, len(data) // 4)
            for i in range(0, len(data), step):
                part = data[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "truncated":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

httpd = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
)PY";

// Runs a program to its end with its output discarded; its exit status, -1 when it could not run.
int run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp wants writable char pointers; this copy owns the characters and must live until
  // the spawn returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a tool that reads an answer from standard input gets end of file
  // instead of hanging the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so any non-zero value means that no child needs
  // waiting for.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; trying again avoids leaving a zombie and reading a status
  // that was never filled in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as empty text, which make_minisign_key relies on to notice a
// missing key line.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string python() { return program_available("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace

// A name with a slash is tested as it stands, others in each PATH folder in turn: "openssl" with
// PATH "/usr/local/bin:/usr/bin" tries /usr/local/bin/openssl, then /usr/bin/openssl. Empty PATH
// entries are skipped, and without PATH such a name is not found.
bool program_available(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

// `why` is written only on failure.
std::unique_ptr<UpdateServer> UpdateServer::start(std::string& why) {
  for (const char* program : {"openssl", "minisign"}) {
    if (!program_available(program)) {
      why = std::string(program) + " is not installed";
      return nullptr;
    }
  }
  if (!program_available(python())) {
    why = "python3 is not installed";
    return nullptr;
  }
  std::unique_ptr<UpdateServer> server(new UpdateServer());
  // mkdtemp replaces the X's in place, so this must be a writable array, not a string literal.
  char pattern[] = "/tmp/ortivane-update-XXXXXX";
  if (!::mkdtemp(pattern)) {
    why = "cannot make a temporary folder";
    return nullptr;
  }
  // Set as soon as the folder exists: from here on, every early return destroys `server`, and its
  // destructor removes the folder.
  server->m_dir = pattern;
  // Only this subfolder is served; the private keys and the scratch folder lie beside it, out of
  // reach of requests.
  server->m_root = server->m_dir / "www";
  server->m_scratch = server->m_dir / "scratch";
  fs::create_directories(server->m_root);
  fs::create_directories(server->m_scratch);
  auto d = server->m_dir;
  server->m_ca = d / "ca.pem";
  // Clients that connect by IP address look for it in subjectAltName, not in the common name, so
  // the certificate needs this entry.
  write_text(d / "server.ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
             "extendedKeyUsage=serverAuth\n");
  // The order matters: the CA is made first, then the server's key and request, and the last step
  // signs that request with the CA. `-nodes` leaves the keys unencrypted, so neither openssl nor
  // the script asks for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (d / "ca.key").string(), "-out", server->m_ca.string(), "-days", "2", "-subj", "/CN=Ortivane Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", server->m_ca.string(), "-CAkey",
       (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2", "-extfile",
       (d / "server.ext").string()},
  };
  for (const auto& step : steps) {
    if (run_quiet(step) != 0) {
      why = "openssl could not make the test certificates";
      return nullptr;
    }
  }
  write_text(d / "server.py", kServerScript);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it the write end as
  // standard output, and that copy does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return nullptr;
  }
  std::vector<std::string> args = {python(), (d / "server.py").string(), server->m_root.string(),
                                   (d / "server.pem").string(), (d / "server.key").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed too: while it is open, a script that dies early would
  // not show as end of file, and the loop below would sit out its full timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    why = "cannot start python3";
    return nullptr;
  }
  // Stored before the wait for the port, so that a failure below still kills and reaps the
  // process.
  server->m_pid = pid;
  // Ready once it prints the port it bound.
  std::string line;
  // The line may arrive in pieces, so reading goes on until the newline. The 15 s limit applies to
  // each wait; a timeout or end of file leaves the line incomplete.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // "43817\n" gives 43817; empty or non-numeric text gives 0, which counts as a failed start.
  server->m_port = std::atoi(line.c_str());
  if (server->m_port <= 0) {
    why = "the HTTPS test server did not start";
    return nullptr;
  }
  return server;
}

UpdateServer::~UpdateServer() {
  // The check matters because kill() with 0 or a negative pid addresses whole process groups.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The error_code overload reports a failed removal without throwing, as an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  if (!m_dir.empty()) fs::remove_all(m_dir, ec);
}

// `path` goes without a leading slash, since one is added here; "truncated/a.bin" asks for the
// cut-off form of a.bin.
std::string UpdateServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + "/" + std::string(path);
}

std::optional<MinisignKey> make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // `-W` makes a key without a password, so signing later needs no prompt; `-f` replaces existing
  // files of that name.
  if (run_quiet({"minisign", "-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()}) != 0)
    return std::nullopt;
  std::stringstream lines(read_text(key.public_file));
  std::string line;
  std::getline(lines, line);  // untrusted comment
  // The second line of the file is the key itself.
  std::getline(lines, key.public_line);
  if (key.public_line.empty()) return std::nullopt;
  return key;
}

// The signature file stays at `signature`, and its text is returned as well. `legacy` selects
// minisign's older signature format.
std::optional<std::string> minisign_sign(const MinisignKey& key, const fs::path& file, const fs::path& signature,
                                         bool legacy) {
  std::vector<std::string> args = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(), "-x",
                                   signature.string(), "-t", "ortivane test package"};
  if (legacy) args.push_back("-l");
  if (run_quiet(args) != 0) return std::nullopt;
  return read_text(signature);
}

}  // namespace support
