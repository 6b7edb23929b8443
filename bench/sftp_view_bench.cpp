// The SFTP tab in the real program under Xvfb against the same transfers through `ortivane-invoke` (the
// program's dispatcher without a window), in the same run, against one real sshd on loopback:
//  1. one large file up and down, started from the tab's "Upload" and "Download" buttons;
//  2. 5,000 files of 4 KiB in 50 folders, up and down, the same way.
// The view's time runs in the page from the button's click until the transfer bar is gone, the busy pill is
// gone and the pane shows the new item (so the progress events to the page, their renders and the listing
// read again afterwards all count; a transfer over before the bar was ever drawn ends with the pill); the
// headless time from the command sent until its answer. The gaps between the transfer bar's paints (a mutation
// of the bar, stamped at the next animation frame) are measured in the page from the click to the bar's removal.
// Beside the times, the CPU seconds that the program and its web process spent on each transfer against the
// runner's, which show what the view costs where it shows no loss of time on an idle machine.
// Targets: the view at least 0.95x the headless throughput; progress painted at least every 0.5 s.
//
//   sftp_view_bench [MiB] [files] [rounds]   (root: the sshd fixture creates its test user; needs the program and
//                                             tools/ortivane-invoke built)
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/sftp_files.hpp"
#include "tests/secrets/invoker.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/saved_hosts.hpp"
#include "tests/support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* headless_tab = "BENCH-HEADLESS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using bench::own;

// Each file gets contents of its own.
void write_random(const fs::path& path, std::uint64_t size) {
  bench::write_random(path, size, 88172645463325252ull ^ size ^ std::hash<std::string>{}(path.string()));
}

// Empties a folder but keeps it, so a pane that shows it can list it again.
void empty(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

[[noreturn]] void fail(const std::string& what, e2e::AppSession* app = nullptr) {
  std::fprintf(stderr, "failed: %s\n%s\n", what.c_str(), app ? app->diagnosis().c_str() : "");
  std::exit(1);
}

// ---- the view

void run_script(e2e::AppSession& app, const std::string& script, const json& args = json::array()) {
  if (app.execute(script, args) != json(true)) fail("script: " + script.substr(0, 160), &app);
}

void click(e2e::AppSession& app, const std::string& selector) {
  run_script(app, "const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; "
                  "e.click(); return true;",
             json::array({selector}));
}

std::string entry(const std::string& side, const std::string& name) {
  return "[data-pane=" + side + "] [data-name=" + json(name).dump() + "]";
}

// Lists a folder in a pane through its path line.
void go_to(e2e::AppSession& app, const std::string& side, const fs::path& folder) {
  const std::string pane = "[data-pane=" + side + "]";
  click(app, pane + " .pane-path");
  if (!app.wait_for("return !!document.querySelector('" + pane + " .pane-path-input');", 5s)) fail("path line", &app);
  run_script(app, R"(
    const [selector, value] = arguments;
    const e = document.querySelector(selector);
    if (!e) return false;
    e.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, value);
    e.dispatchEvent(new Event('input', {bubbles: true}));
    e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    return true;)",
             json::array({pane + " .pane-path-input", folder.string()}));
  if (!app.wait_for("const p = document.querySelector('" + pane + " .pane-path'); return !!p && p.textContent === " +
                        json(folder.string()).dump() + ";",
                    30s))
    fail("the " + side + " pane never showed " + folder.string(), &app);
}

// Lists a pane's folder again (after the bench emptied it) and waits until it shows no entry.
void reload_empty(e2e::AppSession& app, const std::string& side) {
  click(app, "[data-pane=" + side + "] [data-action=reload]");
  if (!app.wait_for("return !document.querySelector('[data-pane=" + side +
                        "] .entry') && !document.querySelector('.loading-pill');",
                    30s))
    fail("the " + side + " pane still lists entries", &app);
}

// CPU seconds (user and system) that a process has used so far; 0 once it is gone.
double cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) total += cpu_seconds(pid);
  return total;
}

// This benchmark's own children of one name (the headless runner).
std::vector<int> own_children(const std::string& name) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

struct ViewRun {
  double seconds = 0;
  double program_cpu = 0, web_cpu = 0;  // CPU seconds of the program and of its web processes
  double largest_gap = 0;  // seconds between two paints of the transfer bar (the click counts as the first)
  double gap_at = 0;       // where it began, in seconds after the click
  int paints = 0;
};

// Selects `name` in the source pane, clicks the transfer button and times in the page until the target pane
// lists `name` with no transfer bar and no busy pill left. The page keeps the result; the driver waits for it in
// one call a minute, so that its own scripts cost the page nothing while the transfer runs.
ViewRun view_transfer(e2e::AppSession& app, const std::string& from_side, const std::string& button,
                      const std::string& to_side, const std::string& name) {
  click(app, entry(from_side, name));
  if (!app.wait_for("return document.querySelector(" + json(entry(from_side, name)).dump() +
                        ")?.classList.contains('selected') && !document.querySelector(arguments[0])?.disabled;",
                    5s))
    fail("could not select " + name, &app);
  // Read before the click: finding the processes reads all of /proc, which would cost the transfer's time.
  const std::vector<int> program = app.processes("ortivane"), web = app.processes("WebKitWebProces");
  const double program_before = cpu_seconds(program), web_before = cpu_seconds(web);
  run_script(app, R"(
    const [button, done] = arguments;
    const tab = document.querySelector('.sftp-tab');
    const bar = () => tab.querySelector('#transfer-bar');
    const paints = [];
    let framePending = false, seenBar = false, barGone = false, seenPill = false;
    const stamp = () => {
      if (framePending) return;
      framePending = true;
      requestAnimationFrame(() => { framePending = false; paints.push(performance.now()); });
    };
    let finished;
    window.__benchResult = new Promise((resolve) => (finished = resolve));
    const observer = new MutationObserver((records) => {
      const shown = bar();
      if (!barGone) {
        const touched = records.some((r) => (shown && shown.contains(r.target)) ||
          [...r.addedNodes, ...r.removedNodes].some((n) => n.id === 'transfer-bar'));
        if (touched) stamp();
        if (shown) seenBar = true;
        else if (seenBar) barGone = true;
      }
      const pill = document.querySelector('.loading-pill');
      if (pill) seenPill = true;
      // A transfer over before the bar's first drawing never shows it: the tab's busy pill came and went.
      const over = barGone || (!seenBar && seenPill && !shown);
      if (over && !pill && document.querySelector(done)) {
        const end = performance.now();
        observer.disconnect();
        // The bar's last paint (its removal) may still be due at the next frame.
        requestAnimationFrame(() => {
          const times = [start, ...paints];
          let gap = 0, gapAt = 0;
          for (let i = 1; i < times.length; i++) {
            if (times[i] - times[i - 1] > gap) [gap, gapAt] = [times[i] - times[i - 1], times[i - 1] - start];
          }
          finished({ms: end - start, gap, gapAt, paints: paints.length});
        });
      }
    });
    observer.observe(tab, {subtree: true, childList: true, attributes: true, characterData: true});
    const start = performance.now();
    document.querySelector(button).click();
    return true;)",
             json::array({button, entry(to_side, name)}));
  auto deadline = Clock::now() + 30min;
  json result;
  while ((result = app.execute_async(R"(
           const done = arguments[0];
           const timer = setTimeout(() => done(null), 60000);
           window.__benchResult.then((result) => { clearTimeout(timer); done(result); });)"))
             .is_null()) {
    if (Clock::now() > deadline) fail("the transfer of " + name + " never finished in the view", &app);
  }
  return {result["ms"].get<double>() / 1000.0, cpu_seconds(program) - program_before, cpu_seconds(web) - web_before,
          result["gap"].get<double>() / 1000.0, result["gapAt"].get<double>() / 1000.0, result["paints"].get<int>()};
}

// ---- the headless runner

// Connects the runner's tab, answering each question with the test account's password.
void headless_connect(secrets_test::Invoker& invoker, const json& host) {
  auto started = invoker.call("sftp_connect", {{"id", headless_tab}, {"connection", host}});
  if (!started.ok) fail("sftp_connect: " + started.value.dump());
  auto deadline = Clock::now() + 60s;
  for (;;) {
    auto snapshot = invoker.call("sftp_snapshot", {{"id", headless_tab}});
    if (!snapshot.ok) fail("sftp_snapshot: " + snapshot.value.dump());
    const json& state = snapshot.value["state"];
    if (state.value("kind", "") == "connected") break;
    if (state.value("kind", "") == "failed") fail("headless connect: " + state.dump());
    const json& prompt = snapshot.value["prompt"];
    if (prompt.is_object()) {
      std::vector<std::string> answers(prompt["prompt"]["fields"].size(), support::Sshd::password());
      invoker.call("sftp_answer", {{"promptId", prompt["promptId"]}, {"answers", answers}});
    }
    if (Clock::now() > deadline) fail("the headless tab never connected");
    std::this_thread::sleep_for(50ms);
  }
  invoker.take_events();
}

struct HeadlessRun {
  double seconds = 0;
  double cpu = 0;          // CPU seconds of the runner
  std::size_t events = 0;  // progress events the transfer sent
};

HeadlessRun headless_transfer(secrets_test::Invoker& invoker, const std::string& cmd, const json& args) {
  json full = args;
  full["id"] = headless_tab;
  const std::vector<int> runner = own_children("ortivane-invoke");
  const double runner_before = cpu_seconds(runner);
  auto start = Clock::now();
  auto answer = invoker.call(cmd, full);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer.ok) fail(cmd + ": " + answer.value.dump());
  std::size_t events = 0;
  for (const auto& [name, payload] : invoker.take_events())
    if (name == "sftp-progress") ++events;
  return {seconds, cpu_seconds(runner) - runner_before, events};
}

// ---- figures

struct Figures {
  std::vector<double> view, headless, gaps, program_cpu, web_cpu, runner_cpu;
  std::size_t events = 0;
  int paints = 0;

  void add(const ViewRun& v, const HeadlessRun& h) {
    view.push_back(v.seconds);
    gaps.push_back(v.largest_gap);
    program_cpu.push_back(v.program_cpu);
    web_cpu.push_back(v.web_cpu);
    paints = v.paints;
    headless.push_back(h.seconds);
    runner_cpu.push_back(h.cpu);
    events = h.events;
    std::fprintf(stderr, "  view %.2f s (largest gap %.3f s at %.2f s, %d paints, CPU %.2f s + web %.2f s), headless "
                 "%.2f s (%zu events, CPU %.2f s)\n",
                 v.seconds, v.largest_gap, v.gap_at, v.paints, v.program_cpu, v.web_cpu, h.seconds, h.events, h.cpu);
  }
};

void report(const char* what, const Figures& f, std::uint64_t bytes) {
  double view = median(f.view), headless = median(f.headless);
  // Each round's two runs follow each other under the same load: the ratio is the median of the rounds' ratios.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < f.view.size(); ++i) ratios.push_back(f.headless[i] / std::max(f.view[i], 1e-6));
  double ratio = median(ratios);
  double gap = *std::max_element(f.gaps.begin(), f.gaps.end());
  std::printf("%s (median of %zu)\n", what, f.view.size());
  std::printf("  view             %7.2f s  %8.1f MB/s   CPU %.2f s in the program + %.2f s in its web process\n", view,
              bytes / view / 1e6, median(f.program_cpu), median(f.web_cpu));
  std::printf("  ortivane-invoke  %7.2f s  %8.1f MB/s   CPU %.2f s   (%zu progress events)\n", headless,
              bytes / headless / 1e6, median(f.runner_cpu), f.events);
  std::printf("  ratio (view / headless, per round): %5.2fx  (target >= 0.95x)  %s\n", ratio,
              ratio >= 0.95 ? "met" : "not met");
  std::printf("  largest gap between progress paints: %.3f s over %d paints  (target <= 0.5 s)  %s\n", gap, f.paints,
              gap <= 0.5 ? "met" : "not met");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::uint64_t size = mib << 20;
  const std::uint64_t small_bytes = static_cast<std::uint64_t>(files) * 4096;

  if (auto missing = e2e::missing_parts(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 1;
  }
  if (::access(secrets_test::invoke_program().c_str(), X_OK) != 0) {
    std::fprintf(stderr, "cannot run: %s is not built\n", secrets_test::invoke_program().c_str());
    return 1;
  }
  auto server = support::Sshd::start();
  if (!server) {
    std::fprintf(stderr, "no sshd: %s\n", support::Sshd::skip_reason().c_str());
    return 1;
  }

  // Remote: bench/{big, small/d0..d49, up}; local: src/{big, small/...}, down.
  auto* pw = ::getpwnam(support::Sshd::user().c_str());
  const fs::path remote = fs::path(pw->pw_dir) / "sftp-view-bench";
  fs::remove_all(remote);
  fs::create_directories(remote / "up");
  support::TempDir local("sftp-view-bench");
  const fs::path src = local.path() / "src", down = local.path() / "down";
  fs::create_directories(down);
  std::printf("writing a %llu MiB file and %d small files...\n", static_cast<unsigned long long>(mib), files);
  std::fflush(stdout);
  for (const fs::path& root : {remote, src}) {
    fs::create_directories(root);
    write_random(root / "big", size);
    for (int i = 0; i < files; ++i) {
      auto folder = root / "small" / ("d" + std::to_string(i % 50));
      fs::create_directories(folder);
      write_random(folder / ("f" + std::to_string(i)), 4096);
    }
  }
  own(remote);

  // The program as in a desktop session, with a session bus and a Secret Service. Without a bus, every key-ring
  // poll of the page has GIO try to start one (dbus-launch), a fork of the whole program every few seconds that
  // a user's session never pays and the runner never does.
  std::string why;
  auto keyring = testsupport::Keyring::start(why);
  if (!keyring) {
    std::fprintf(stderr, "cannot run: no Secret Service: %s\n", why.c_str());
    return 1;
  }
  // The program: the host saved, SFTP opened from its card, the password through the tab's dialog.
  auto started = e2e::AppSession::start(
      {.language = "en", .env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring->bus_address()}});
  if (!started || !(*started)->wait_ready()) fail("the program did not start");
  auto& app = **started;
  const json host = support::saved_host({.id = "5B7C2D1E-3F4A-4B5C-8D6E-7F8091A2B3C4",
                                         .name = "bench",
                                         .port = server->port(),
                                         .username = support::Sshd::user()});
  auto saved = app.invoke("store_save", {{"archive", support::host_archive(json::array({host}))}});
  if (!saved.contains("ok")) fail("store_save: " + saved.dump(), &app);
  if (!app.wait_for("return !!document.querySelector('.host-card');")) fail("no host card", &app);
  run_script(app, R"(
    const e = document.querySelector('.host-card');
    const r = e.getBoundingClientRect();
    e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 10,
                                                  clientY: r.top + 5, button: 2}));
    return true;)");
  if (!app.wait_for("return !!document.querySelector('.menu');", 5s)) fail("no host menu", &app);
  run_script(app, R"(
    const item = [...document.querySelectorAll('.menu .menu-item')].find((b) => b.textContent === 'Open SFTP');
    if (!item) return false;
    item.click();
    return true;)");
  if (!app.wait_for("return !!document.querySelector('.modal input[type=password]');")) fail("no password question", &app);
  run_script(app, R"(
    const e = document.querySelector('.modal input[type=password]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, arguments[0]);
    e.dispatchEvent(new Event('input', {bubbles: true}));
    document.querySelector('.modal form').requestSubmit();
    return true;)",
             json::array({support::Sshd::password()}));
  if (!app.wait_for("return !!document.querySelector('.sftp-tab[data-state=connected] [data-pane=remote] .pane-path') && "
                    "!!document.querySelector('[data-pane=local] .pane-path');"))
    fail("the SFTP tab never connected", &app);

  app.driver("POST", "/timeouts", {{"script", 90000}});

  // The headless runner beside it, on the same server.
  support::TempDir headless_data("sftp-view-bench-data");
  secrets_test::Invoker invoker(
      {{"ORTIVANE_DATA_DIR", headless_data.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", keyring->bus_address()}});
  if (!invoker.running()) fail("ortivane-invoke did not start");
  headless_connect(invoker, host);

  // What the connected tab costs while nothing happens, to read the CPU figures against.
  const std::vector<int> program = app.processes("ortivane"), web = app.processes("WebKitWebProces");
  const double idle_program = cpu_seconds(program), idle_web = cpu_seconds(web);
  std::this_thread::sleep_for(3s);
  const double idle_program_rate = (cpu_seconds(program) - idle_program) / 3,
               idle_web_rate = (cpu_seconds(web) - idle_web) / 3;

  Figures big_up, big_down, small_up, small_down;
  for (int round = 0; round < rounds; ++round) {
    // Every other round the headless runner goes first, so that neither side always finds the caches warm.
    const bool headless_first = round % 2 == 1;
    std::fprintf(stderr, "round %d\n", round + 1);
    auto both = [&](Figures& figures, const fs::path& target, const std::string& to_side, auto view, auto headless) {
      ViewRun v;
      HeadlessRun h;
      auto run_view = [&] {
        empty(target);
        reload_empty(app, to_side);
        v = view();
      };
      auto run_headless = [&] {
        empty(target);
        h = headless();
      };
      if (headless_first) run_headless(), run_view();
      else run_view(), run_headless();
      figures.add(v, h);
      empty(target);
    };
    // Up: the local pane in src, the remote pane in up.
    go_to(app, "local", src);
    go_to(app, "remote", remote / "up");
    for (auto [name, figures, dir] : {std::tuple{"big", &big_up, false}, std::tuple{"small", &small_up, true}}) {
      both(*figures, remote / "up", "remote", [&] { return view_transfer(app, "local", "#sftp-upload", "remote", name); },
           [&] {
             auto h = headless_transfer(invoker, "sftp_upload",
                                        {{"paths", {(src / name).string()}}, {"into", (remote / "up").string()}});
             if (!dir && fs::file_size(remote / "up" / name) != size) fail("the uploaded file is short");
             return h;
           });
    }
    // Down: the remote pane in the bench folder, the local pane in down.
    go_to(app, "remote", remote);
    go_to(app, "local", down);
    for (auto [name, figures, dir] : {std::tuple{"big", &big_down, false}, std::tuple{"small", &small_down, true}}) {
      both(*figures, down, "local", [&] { return view_transfer(app, "remote", "#sftp-download", "local", name); },
           [&] {
             auto h = headless_transfer(invoker, "sftp_download",
                                        {{"items", json::array({json::array({(remote / name).string(), dir})})},
                                         {"into", down.string()}});
             if (!dir && fs::file_size(down / name) != size) fail("the downloaded file is short");
             return h;
           });
    }
  }

  // One more download, not timed, for a look at the transfer bar while it runs.
  empty(down);
  reload_empty(app, "local");
  click(app, entry("remote", "small"));
  click(app, "#sftp-download");
  if (app.wait_for("return !!document.querySelector('#transfer-bar .transfer-speed');", 60s)) {
    fs::create_directories(e2e::artifact_dir());
    std::ofstream(e2e::artifact_dir() / "sftp-view-bench-transfer.png", std::ios::binary) << app.screenshot_png();
  }
  app.wait_for("return !document.querySelector('#transfer-bar') && !document.querySelector('.loading-pill');", 5min);
  empty(down);

  std::printf("SFTP tab against ortivane-invoke, loopback sshd, %d rounds\n", rounds);
  std::printf("the connected tab at rest: CPU %.3f s/s in the program, %.3f s/s in its web process\n",
              idle_program_rate, idle_web_rate);
  char what[96];
  std::snprintf(what, sizeof what, "one %llu MiB file up", static_cast<unsigned long long>(mib));
  report(what, big_up, size);
  std::snprintf(what, sizeof what, "one %llu MiB file down", static_cast<unsigned long long>(mib));
  report(what, big_down, size);
  std::snprintf(what, sizeof what, "%d files of 4 KiB in 50 folders up", files);
  report(what, small_up, small_bytes);
  std::snprintf(what, sizeof what, "%d files of 4 KiB in 50 folders down", files);
  report(what, small_down, small_bytes);

  invoker.call("sftp_close", {{"id", headless_tab}});
  fs::remove_all(remote);
  return 0;
}
