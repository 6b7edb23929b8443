// The terminal tab in the real program beside xterm, under the same Xvfb, against one real sshd on loopback:
//  1. output: `cat` of a large text file, from the command sent until the file's last line is in the widget's
//     buffer, against `xterm -e ssh -tt HOST cat FILE` (xterm's time less that of `xterm -e ssh -tt HOST true`,
//     so that both leave out the SSH login);
//  2. echo: from one key sent with terminal_write until its echo is in the widget's buffer.
// Targets: throughput at least 1.0x xterm's; echo median within 5 ms.
//
//   terminal_view_bench [MiB] [keys]      (root: the sshd fixture creates its test user; xterm installed)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/sshd.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* host_id = "3D2C1B0A-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* marker = "ortivane-bench-last-line";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Lines of printable text of about 80 characters, numbered, the marker last.
std::string write_text_file(std::size_t mib) {
  std::string path = "/tmp/ortivane-bench-" + std::to_string(::getpid()) + ".txt";
  std::ofstream out(path, std::ios::binary);
  const std::string words = " the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ klmnopqrst";
  std::size_t written = 0, target = mib << 20;
  char number[16];
  for (std::size_t n = 0; written + 128 < target; ++n) {
    std::snprintf(number, sizeof number, "%09zu", n);
    std::string line = std::string(number) + words.substr(0, 60 + n % 16) + "\n";
    out << line;
    written += line.size();
  }
  out << marker << "\n";
  out.close();
  ::chmod(path.c_str(), 0644);
  return path;
}

// Seconds that `xterm -e ssh ... ARGS` takes from start to exit on the program's display.
double xterm_seconds(const e2e::AppSession& app, const support::KeyPair& key, std::uint16_t port,
                     const std::vector<std::string>& remote) {
  std::map<std::string, std::string> env;
  for (const auto& entry : app.environment()) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> argv = {"xterm", "-e", "ssh", "-tt", "-i", key.private_path.string(), "-p",
                                   std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                   support::Sshd::user() + "@127.0.0.1"};
  argv.insert(argv.end(), remote.begin(), remote.end());
  auto start = Clock::now();
  int status = support::run(argv, nullptr, {}, env);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) std::fprintf(stderr, "xterm exited with %d\n", status);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  int keys = argc > 2 ? std::atoi(argv[2]) : 200;
  int rounds = 3;

  if (!e2e::missing_parts().empty() || support::run({"xterm", "-version"}) != 0) {
    std::fprintf(stderr, "needs the built program, Xvfb, WebKitWebDriver and xterm: %s\n", e2e::missing_parts().c_str());
    return 77;
  }
  support::TempDir dir("ortivane-bench");
  auto key = support::make_key(dir, "bench");
  auto server = support::Sshd::start({.authorized_keys = {key.public_line}});
  if (!server) {
    std::fprintf(stderr, "no sshd: %s\n", support::Sshd::skip_reason().c_str());
    return 77;
  }
  std::string file = write_text_file(mib);
  auto app_started = e2e::AppSession::start({.language = "en"});
  if (!app_started || !(*app_started)->wait_ready()) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  auto& app = **app_started;

  // xterm first (same display, the program idle on the home screen).
  std::vector<double> xterm_runs;
  for (int i = 0; i < rounds; ++i) {
    double full = xterm_seconds(app, key, server->port(), {"cat", file});
    double login = xterm_seconds(app, key, server->port(), {"true"});
    xterm_runs.push_back(std::max(1e-6, full - login));
    std::fprintf(stderr, "xterm: %.2f s (%.2f s of it the login)\n", full, login);
  }

  // The program: a host, a terminal tab, the password through the dialog.
  json host = {{"id", host_id},  {"name", "bench"},       {"host", "127.0.0.1"},
               {"port", server->port()}, {"username", support::Sshd::user()}, {"auth", "password"}};
  app.invoke("store_save", {{"archive",
                              {{"version", 1}, {"archiveID", "BENCH"}, {"connections", json::array({host})},
                               {"folders", json::array()}, {"folderDates", json::object()}, {"deleted", json::array()}}}});
  std::string card = std::string("[data-host-id=\"") + host_id + "\"]";
  if (!app.wait_for("return !!document.querySelector('" + card + "');")) return 1;
  app.execute("document.querySelector('" + card + "').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));");
  if (!app.wait_for("return !!document.querySelector('.modal input[type=password]');")) return 1;
  auto field = app.driver("POST", "/element", {{"using", "css selector"}, {"value", ".modal input[type=password]"}});
  app.driver("POST", "/element/" + field.begin().value().get<std::string>() + "/value",
             {{"text", support::Sshd::password() + "\xee\x80\x87"}});
  if (!app.wait_for("return document.querySelector('.terminal-tab')?.dataset.state === 'connected';")) return 1;
  std::string tab = app.execute("return document.querySelector('.terminal-tab').dataset.tabId;").get<std::string>();
  app.wait_for("const t = window.__ortivaneTerminals?.get('" + tab + "'); if (!t) return false;"
               "const b = t.buffer.active; return b.getLine(b.baseY + b.cursorY).translateToString(true).includes('$');");
  app.driver("POST", "/timeouts", {{"script", 600000}});

  std::vector<double> ours;
  for (int i = 0; i < rounds; ++i) {
    // Timed inside the page; the driver only collects the result (a large file may take longer than one of its
    // calls may last).
    app.execute(R"(
      const [id, command, marker] = arguments;
      const t = window.__ortivaneTerminals.get(id);
      const found = () => {
        const b = t.buffer.active, y = b.baseY + b.cursorY;
        for (let i = Math.max(0, y - 3); i <= y; i++) {
          const line = b.getLine(i);
          if (line && line.translateToString(true) === marker) return true;
        }
        return false;
      };
      window.__benchResult = undefined;
      const start = performance.now();
      const watch = t.onWriteParsed(() => {
        if (!found()) return;
        watch.dispose();
        window.__benchResult = performance.now() - start;
      });
      window.webkit.messageHandlers.ortivane.postMessage({kind: 'invoke', cmd: 'terminal_write',
        args: {id, data: command + '\r'}});
      return true;)",
                json::array({tab, "cat " + file, marker}));
    if (!app.wait_for("return window.__benchResult !== undefined;", std::chrono::minutes(30))) {
      std::fprintf(stderr, "the file's last line never reached the terminal\n");
      return 1;
    }
    auto ms = app.execute("return window.__benchResult;");
    ours.push_back(ms.get<double>() / 1000.0);
    std::fprintf(stderr, "ours: %.2f s\n", ours.back());
    app.execute("window.__ortivaneTerminals.get(arguments[0]).clear(); return true;", json::array({tab}));
  }

  // Echo: one key at a time on an empty command line, each awaited before the next.
  auto echoes = app.execute_async(R"(
    const [id, count, done] = arguments;
    const t = window.__ortivaneTerminals.get(id);
    const send = (data) => window.webkit.messageHandlers.ortivane.postMessage({kind: 'invoke', cmd: 'terminal_write',
      args: {id, data}});
    const times = [];
    let typed = '';
    let start = 0;
    let waiting = false;
    const next = () => {
      if (times.length === count) {
        watch.dispose();
        send('\x15');
        done(times);
        return;
      }
      typed += 'x';
      waiting = true;
      start = performance.now();
      send('x');
    };
    const watch = t.onWriteParsed(() => {
      if (!waiting) return;
      // The line up to the cursor: the shell may have blanked what stands after it.
      const b = t.buffer.active;
      if (!b.getLine(b.baseY + b.cursorY).translateToString(false, 0, b.cursorX).endsWith(typed.slice(-20))) return;
      waiting = false;
      times.push(performance.now() - start);
      if (typed.length % 40 === 0) { send('\x15'); typed = ''; setTimeout(next, 20); } else setTimeout(next, 5);
    });
    setTimeout(next, 200);
    setTimeout(() => {
      watch.dispose();
      const b = t.buffer.active;
      done({times, typed, line: b.getLine(b.baseY + b.cursorY).translateToString(true)});
    }, 100000);)",
                                  json::array({tab, keys}));
  if (!echoes.is_array()) {
    std::fprintf(stderr, "the echo stopped: %s\n", echoes.dump().c_str());
    return 1;
  }
  std::vector<double> echo = echoes.get<std::vector<double>>();
  for (std::size_t i = 0; i < echo.size(); ++i)
    if (echo[i] > 50) std::fprintf(stderr, "key %zu: echo after %.1f ms\n", i, echo[i]);

  double size_mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  double xterm_s = median(xterm_runs), ours_s = median(ours);
  std::printf("cat of %.1f MB (median of %d):\n", size_mb, rounds);
  std::printf("  xterm  %.2f s  %.1f MB/s\n", xterm_s, size_mb / xterm_s);
  std::printf("  ours   %.2f s  %.1f MB/s\n", ours_s, size_mb / ours_s);
  std::printf("  throughput ratio (ours / xterm): %.2fx  (target >= 1.0x)\n", xterm_s / ours_s);
  std::printf("echo of %zu keys: median %.2f ms, p90 %.2f ms, max %.2f ms  (target median <= 5 ms)\n", echo.size(),
              median(echo), percentile(echo, 0.9), percentile(echo, 1.0));
  app.invoke("terminal_close", {{"id", tab}});
  std::filesystem::remove(file);
  return 0;
}
