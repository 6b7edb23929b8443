// Host store benchmark: loading a hosts folder of 10,000 host files, a poll of that folder when nothing
// changed, and a save that changes one host (with the number of files it wrote). Targets: load under 1 s,
// poll under 20 ms, the save writing one file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/hoststore/listing.hpp"
#include "core/hoststore/store.hpp"
#include "src/hoststore/commands.hpp"
#include "src/hoststore/store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class QuietApp final : public lib::AppHandle {
 public:
  void emit(std::string_view, lib::JsonText) override {}
  void emit_to(std::string_view, std::string_view, lib::JsonText) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }
};

std::string call(lib::Context& context, const std::string& name, nlohmann::json args, lib::ArgTexts texts = {}) {
  std::promise<lib::Reply> promise;
  auto future = promise.get_future();
  context.invoke_handler(
      {name, std::move(args), "main", [&](lib::Reply r) { promise.set_value(std::move(r)); }, std::move(texts)});
  auto reply = future.get();
  if (!reply) {
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply.error().text.c_str());
    std::exit(1);
  }
  return reply->text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fs::path base = fs::temp_directory_path() / ("ortivane-bench-" + std::to_string(::getpid()));
  const fs::path root = base / "Hosts";
  fs::create_directories(root);
  ::setenv("ORTIVANE_DATA_DIR", (base / "data").c_str(), 1);

  // A store as users keep it: hosts in 100 folders, with a few extra keys each.
  {
    hoststore::HostStore store;
    store.recycle = [](const fs::path& p) { fs::remove(p); };
    hoststore::open(store, root);
    archive::Archive a = hoststore::HostStore::empty_archive();
    for (int i = 0; i < hosts; ++i) {
      archive::Connection c;
      c.name = "server " + std::to_string(i);
      c.host = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      c.username = "deploy";
      c.folder = "Cliente " + std::to_string(i % 100) + "/Produzione";
      c.extra["tags"] = {"web", "prod"};
      c.extra["utf8"] = true;
      a.connections.push_back(std::move(c));
    }
    if (auto saved = hoststore::save(store, a); !saved) {
      std::fprintf(stderr, "setup failed: %s\n", saved.error().c_str());
      return 1;
    }
  }

  // The commands as a window runs them, with the program's runtime.
  auto context = std::make_unique<lib::Context>(std::make_shared<QuietApp>());
  auto store = std::make_shared<hoststore::Store>(&context->runtime());
  hoststore::Spread spread = store->state.host.spread;

  // 1. Loading the folder (the file system cache is warm, as it is for a folder in use), its files read and
  // parsed on the runtime's blocking pool as the program does.
  // The same on this thread alone, for scale.
  std::vector<double> loads, serial_loads;
  for (int i = 0; i < 6; ++i) {
    const bool serial = i % 2 == 1;
    auto start = Clock::now();
    auto loaded = hoststore::load_root(root, "Senza nome", serial ? hoststore::Spread() : spread);
    (serial ? serial_loads : loads).push_back(ms_since(start));
    if (loaded.archive.connections.size() != static_cast<std::size_t>(hosts)) {
      std::fprintf(stderr, "loaded %zu hosts\n", loaded.archive.connections.size());
      return 1;
    }
  }

  store->state.host.recycle = [](const fs::path& p) { fs::remove(p); };
  context->states().put(store);
  hoststore::register_commands(context->table());
  auto info = nlohmann::json::parse(
      call(*context, "store_choose_root", {{"root", root.string()}, {"current", nlohmann::json::object()}}));

  // 2. A poll when nothing changed.
  std::vector<double> polls;
  for (int i = 0; i < 21; ++i) {
    auto start = Clock::now();
    call(*context, "store_poll", nlohmann::json::object());
    polls.push_back(ms_since(start));
  }

  // 3. Saves that each change one host: time, and the files each wrote.
  auto archive = info["archive"];
  std::vector<double> saves;
  int most_written = 0;
  for (int round = 0; round < 5; ++round) {
    struct timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ::utimensat(AT_FDCWD, it->path().c_str(), old_time, 0);
    call(*context, "store_reload", nlohmann::json::object());  // the store sees the folder as it is now
    archive["connections"][(round + 1) * hosts / 7]["notes"] = "cambiato " + std::to_string(round);
    // As the page's message arrives: the archive as its JSON text.
    lib::ArgTexts texts{{"archive", archive.dump()}};
    auto start = Clock::now();
    auto saved = nlohmann::json::parse(call(*context, "store_save", nlohmann::json::object(), std::move(texts)));
    saves.push_back(ms_since(start));
    if (!saved["error"].is_null()) std::fprintf(stderr, "save error: %s\n", saved["error"].dump().c_str());
    int written = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st;
      if (it->is_regular_file() && ::stat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000000000)
        ++written;
    }
    most_written = std::max(most_written, written);
  }

  // Where a one-host save's time goes: the page's argument as the program receives it (JSON text), read into a
  // JSON value, turned into the archive record, and the save of that record by itself.
  std::vector<double> parse_ms, record_ms, from_text_ms, spread_text_ms, save_ms, answer_ms, texts_ms, listing_ms;
  const std::string argument = nlohmann::json{{"archive", archive}}.dump();
  const std::string argument_archive = archive.dump();
  for (int round = 0; round < 5; ++round) {
    call(*context, "store_reload", nlohmann::json::object());
    auto start = Clock::now();
    auto value = nlohmann::json::parse(argument);
    parse_ms.push_back(ms_since(start));
    start = Clock::now();
    auto record = archive::archive_from_json(value["archive"]);
    record_ms.push_back(ms_since(start));
    if (!record) return 1;
    // The program's own reading of the argument's text, without the library's tree.
    start = Clock::now();
    auto direct = archive::archive_from_text(argument_archive);
    from_text_ms.push_back(ms_since(start));
    // The same with its hosts read on the runtime's blocking pool, as store_save reads them.
    start = Clock::now();
    auto spread_read = archive::archive_from_text(argument_archive, spread);
    spread_text_ms.push_back(ms_since(start));
    if (!spread_read || spread_read->connections.size() != record->connections.size()) return 1;
    if (!direct || direct->connections.size() != record->connections.size()) return 1;
    record->connections[(round + 1) * hosts / 11].notes = "ancora " + std::to_string(round);
    start = Clock::now();
    std::lock_guard lock(store->mutex);
    (void)lib::save_store(store->state, std::move(*record));
    save_ms.push_back(ms_since(start));
    start = Clock::now();
    auto answer = lib::store_info_text(store->state);
    answer_ms.push_back(ms_since(start));
    // Two passes over every host that the save leaves out: every host's file text and a walk of the folder.
    start = Clock::now();
    std::size_t bytes = 0;
    for (const auto& c : store->state.host.archive.connections) bytes += hoststore::host_file_text(c).size();
    texts_ms.push_back(ms_since(start));
    start = Clock::now();
    auto listed = hoststore::list_host_files(root);
    listing_ms.push_back(ms_since(start));
    if (listed.empty() || bytes == 0) return 1;
  }

  // The same folder walked by the system's own tool, for scale: the floor that the file system sets here.
  auto find_start = Clock::now();
  std::string find = "find '" + root.string() + "' -printf '%T@ %s %p\\n' >/dev/null";
  if (std::system(find.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  double find_ms = ms_since(find_start);

  std::printf("host store, %d host files in 100 folders\n", hosts);
  std::printf("  load:             %8.1f ms  (target < 1000 ms; on one thread: %.1f ms)\n", median(loads),
              median(serial_loads));
  std::printf("  unchanged poll:   %8.2f ms  (target < 20 ms)\n", median(polls));
  std::printf("  one-host save:    %8.1f ms, files written: %d  (target: 1)\n", median(saves), most_written);
  std::printf("    of it: argument text (%.1f MB) to archive record %.1f ms (on one thread %.1f ms; through the JSON "
              "library's tree: %.1f + %.1f ms), save %.1f ms, answer (the whole state as text) %.1f ms\n",
              argument.size() / 1e6, median(spread_text_ms), median(from_text_ms), median(parse_ms),
              median(record_ms), median(save_ms), median(answer_ms));
  std::printf("    left out by the save (unchanged hosts, its own listing): every host's file text %.1f ms, "
              "a walk of the folder %.1f ms\n",
              median(texts_ms), median(listing_ms));
  std::printf("  for scale, find(1) walking the same folder with times and sizes: %.1f ms\n", find_ms);
  context.reset();
  if (!std::getenv("ORTIVANE_BENCH_KEEP")) fs::remove_all(base);
  return 0;
}
