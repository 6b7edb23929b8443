// Host browser benchmark in the real program under Xvfb, with a hosts folder of 10,000 hosts in 200 folders:
// the time from the page's start to the host browser painted (beside the same program showing an empty home in
// the same run), from a key press in the search field to the filtered list painted, and from one edited host to
// its save answered (through the window's own host store and bridge, so writing and reading the argument are
// included).
// Targets: browser painted within 1.5x the empty home, filtered list within 50 ms, save within 100 ms.
//
// Usage: hosts_ui_bench [hosts] [folders] [runs]   (from the build folder; needs the program built)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/hoststore/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/desktop_session.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A hosts folder as users keep it: hosts spread over folders, each host one file, written in the program's own
// layout (as this program, on this computer or another, leaves them; files of another layout are rewritten
// once by the first save).
void fill(const fs::path& hosts, int count, int folders) {
  fs::create_directories(hosts);
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-%012X", i, i);
    archive::Connection c;
    c.id = *archive::Uuid::parse(id);
    c.name = "host " + std::to_string(i);
    c.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    c.username = "ops";
    c.folder = "Cartella " + std::to_string(i % folders);
    c.extra["tags"] = json::array({"prod", "zona-" + std::to_string(i % 7)});
    fs::create_directories(hosts / c.folder);
    support::write_file(hosts / c.folder / (c.name + ".ortivane"), hoststore::host_file_text(c));
  }
}

struct Run {
  std::unique_ptr<e2e::AppSession> app;
  double painted = 0;
};

// Starts the program on this data folder and answers the page's own mark of the browser's first paint.
Run start(const fs::path& data) {
  Run run;
  auto started = e2e::AppSession::start({.data_dir_arg = false, .env = {"ORTIVANE_DATA_DIR=" + data.string()}});
  if (!started) {
    std::fprintf(stderr, "the program did not start: %s\n", started.error().c_str());
    std::exit(1);
  }
  run.app = std::move(*started);
  if (!run.app->wait_for("return performance.getEntriesByName('ortivane-hosts-painted').length > 0;",
                         std::chrono::seconds(60))) {
    std::fprintf(stderr, "the host browser never painted: %s\n", run.app->diagnosis().c_str());
    std::exit(1);
  }
  run.painted = run.app->execute("return performance.getEntriesByName('ortivane-hosts-painted')[0].startTime;").get<double>();
  return run;
}

// Types the text into the search field and answers the time until the list is painted.
double search(e2e::AppSession& app, const std::string& text, int expected) {
  auto answer = app.execute_async(R"(
    const [text, expected, done] = arguments;
    const field = document.querySelector('#host-search');
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(field, '');
    field.dispatchEvent(new Event('input', {bubbles: true}));
    setTimeout(() => {
      const start = performance.now();
      setter.call(field, text);
      field.dispatchEvent(new Event('input', {bubbles: true}));
      const check = () => {
        // The result list shows the rows in view: it is there when it counts the expected hosts and shows cards.
        const list = document.querySelector('#host-results');
        if (!list || Number(list.dataset.count) !== expected || !list.querySelector('.host-card')) {
          setTimeout(check, 0);
          return;
        }
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      };
      check();
    }, 200);)",
                                  json::array({text, expected}));
  return answer.get<double>();
}

// One host edited and saved; the time from the start of the save to its answer. `own`: as the window's views edit
// and save, through its own host store (a test build lets the bench reach it): the edit is shown at once, and
// the save that would follow the pause after the last edit runs then (the pause itself is not counted). Else
// through the page's bridge alone, as before: the window's store is then idle and adopts the save's own
// "store-changed" (and draws the browser again) before the answer is read. The page runs it on its own and
// leaves the outcome in a variable, so a slow save is measured instead of hitting the driver's script limit.
double save_one(e2e::AppSession& app, int round, bool own) {
  app.execute(R"(
    const [round, own] = arguments;
    window.__saveResult = undefined;
    const store = window.__ortivaneHostStore;
    const call = window.__ortivaneCall;
    if (!store || !call) {
      window.__saveResult = 'the page has no store or bridge for benchmarks: build with ORTIVANE_TEST_PAGES=ON';
      return true;
    }
    const note = 'cambiato ' + round + (own ? '' : ' a parte');
    // A copy with one host changed, as the page's own edits are made.
    const edit = (archive) => {
      const connections = [...archive.connections];
      const i = (round + 1) * 997 % connections.length;
      connections[i] = {...connections[i], notes: note};
      return {...archive, connections};
    };
    const failed = (error) => { window.__saveResult = String(error && error.message ? error.message : JSON.stringify(error)); };
    if (own) {
      store.update(edit);
      requestAnimationFrame(() => setTimeout(() => {
        const start = performance.now();
        store.flush().then(() => {
          const took = performance.now() - start;
          const saved = store.state;
          const done = saved && !saved.error && saved.archive.connections.some((host) => host.notes === note);
          window.__saveResult = done ? took : JSON.stringify(saved && saved.error).slice(0, 300);
        }, failed);
      }, 0));
      return true;
    }
    call('store_start', {untitled: 'Senza nome'}).then((info) => {
      const archive = edit(info.archive);
      const start = performance.now();
      return call('store_save', {archive}).then((saved) => {
        window.__saveResult = saved && !saved.error ? performance.now() - start : JSON.stringify(saved).slice(0, 300);
      });
    }).catch(failed);
    return true;)",
              json::array({round, own}));
  if (!app.wait_for("return window.__saveResult !== undefined;", std::chrono::seconds(120))) {
    std::fprintf(stderr, "the save never answered\n");
    std::exit(1);
  }
  auto answer = app.execute("return window.__saveResult;");
  if (!answer.is_number()) {
    std::fprintf(stderr, "the save failed: %s\n", answer.dump().c_str());
    std::exit(1);
  }
  return answer.get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int folders = argc > 2 ? std::atoi(argv[2]) : 200;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (auto missing = e2e::missing_parts(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 1;
  }
  support::TempDir dir("ortivane-hosts-bench");
  const fs::path empty = dir.path() / "vuoto";
  const fs::path full = dir.path() / "pieno";
  fs::create_directories(empty);
  fill(full / "Hosts", hosts, folders);

  std::vector<double> empty_paint, full_paint, one_match, many_match, saves, bridge_saves;
  for (int i = 0; i < runs; ++i) {
    empty_paint.push_back(start(empty).painted);
    Run run = start(full);
    full_paint.push_back(run.painted);
    auto count = run.app->execute("return document.querySelector('#host-count').textContent;");
    if (i == 0) std::printf("  (the browser reads: %s)\n", count.get<std::string>().c_str());
    // "host 7777" names one host; "host 77" names host 77, 770-779 and 7700-7799 (with 10,000 hosts).
    if (hosts >= 10000) {
      one_match.push_back(search(*run.app, "host 7777", 1));
      many_match.push_back(search(*run.app, "host 77", 111));
    } else {
      one_match.push_back(0);
      many_match.push_back(0);
    }
    std::printf("  run %d: empty home %.1f ms, host browser %.1f ms, search 1 match %.1f ms, 111 matches %.1f ms\n", i + 1,
                empty_paint.back(), full_paint.back(), one_match.back(), many_match.back());
    std::fflush(stdout);
    for (int round = 0; round < 3; ++round) {
      saves.push_back(save_one(*run.app, i * 3 + round, true));
      bridge_saves.push_back(save_one(*run.app, i * 3 + round, false));
    }
    std::printf("         saves %.1f, %.1f, %.1f ms\n", saves[saves.size() - 3], saves[saves.size() - 2], saves.back());
    std::fflush(stdout);
  }

  double ratio = median(full_paint) / std::max(1.0, median(empty_paint));
  std::printf("host browser, %d hosts in %d folders, %d runs (medians)\n", hosts, folders, runs);
  std::printf("  empty home painted:        %8.1f ms after the page's start\n", median(empty_paint));
  std::printf("  host browser painted:      %8.1f ms  (%.2fx the empty home; target <= 1.5x)\n", median(full_paint),
              ratio);
  std::printf("  search, 1 match painted:   %8.1f ms  (target <= 50 ms)\n", median(one_match));
  std::printf("  search, 111 matches:       %8.1f ms  (target <= 50 ms)\n", median(many_match));
  std::printf("  one-host save answered:    %8.1f ms  (target <= 100 ms)\n", median(saves));
  std::printf("    the same through the bridge alone, the idle store adopting it first: %.1f ms\n", median(bridge_saves));
  return 0;
}
