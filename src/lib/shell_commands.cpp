/*
 * Implements the shell's window and start-up commands, and the hooks that run when pages load,
 * windows go away or the program is started again. A launch is stored under a fresh label before
 * its window opens, then removed by whichever comes first: the page taking it, the window's
 * destruction or a failed opening. The launch map and the pending imports are shared state, each
 * used under its own mutex, which is released before windows are opened or events emitted. Page
 * loads and window destruction both send the current window count.
 */
#include "src/lib/shell_commands.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <gio/gio.h>

#include "build_config.hpp"
#include "src/lib/folders.hpp"
#include "src/lib/shell_state.hpp"

namespace lib {
namespace {

// Once set, the probe is neither replaced nor freed, so a loaded pointer can be called without a
// lock.
std::atomic<std::function<bool()>*> g_portable_probe{nullptr};

bool portable_secrets_open() {
  auto* probe = g_portable_probe.load();
  return probe && (*probe)();
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected);
}

// Three outcomes: null gives an empty optional, a string gives its text, and any other type gives
// the error. A number 5 yields "invalid type: number, expected a string".
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void set_portable_secrets_probe(std::function<bool()> probe) {
  auto* fresh = new std::function<bool()>(std::move(probe));
  std::function<bool()>* expected = nullptr;
  if (!g_portable_probe.compare_exchange_strong(expected, fresh)) delete fresh;  // keeps the first
}

std::string new_window_label() {
  std::uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // getrandom may deliver fewer bytes than asked, so the loop continues from what it has; an
    // interrupted call is simply repeated, other failures throw.
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  // A byte of 0xFF becomes 0x4F here and 0xBF in the next step, so the 13th digit is always 4 and
  // the 17th is 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string label = "finestra-";
  for (auto b : bytes) {
    label += hex[b >> 4];
    label += hex[b & 0x0F];
  }
  return label;
}

std::expected<Launch, std::string> read_launch(const nlohmann::json& value) {
  Launch launch;
  // The order here must match `keys` below and is also the order of the array form, since one
  // index serves both.
  std::optional<std::string>* fields[] = {&launch.connection_id, &launch.kind, &launch.tab_id};
  if (value.is_object()) {
    static constexpr const char* keys[] = {"connectionId", "kind", "tabId"};
    for (int i = 0; i < 3; ++i) {
      auto it = value.find(keys[i]);
      if (it == value.end()) continue;
      auto text = optional_text(*it);
      if (!text) return std::unexpected(text.error());
      *fields[i] = std::move(*text);
    }
    return launch;
  }
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct Launch with 3 elements");
    for (int i = 0; i < 3; ++i) {
      auto text = optional_text(value[i]);
      if (!text) return std::unexpected(text.error());
      *fields[i] = std::move(*text);
    }
    return launch;
  }
  return std::unexpected(invalid_type(value, "struct Launch"));
}

nlohmann::ordered_json launch_value(const Launch& launch) {
  return nlohmann::ordered_json{{"connectionId", text_or_null(launch.connection_id)},
                                {"kind", text_or_null(launch.kind)},
                                {"tabId", text_or_null(launch.tab_id)}};
}

// Labels are compared instead of subtracting one, so the count is right whether or not the host
// still lists the excluded window: two listed with one excluded gives 1.
void emit_windows_changed(AppHandle& app, const std::optional<std::string>& excluded) {
  std::uint64_t count = 0;
  for (const auto& label : app.window_labels())
    if (!excluded || label != *excluded) ++count;
  app.emit("windows-changed", to_text(nlohmann::json(count)));
}

void on_page_load(Context& context) { emit_windows_changed(context.app()); }

void on_window_destroyed(Context& context, const std::string& label) {
  // The entry is still there only if the page never took its launch; erasing a missing label does
  // nothing.
  if (auto launches = context.states().get<Launches>()) {
    std::lock_guard lock(launches->mutex);
    launches->by_label.erase(label);
  }
  emit_windows_changed(context.app(), label);
}

void on_second_instance(Context& context, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  auto& app = context.app();
  auto labels = app.window_labels();
  if (labels.empty()) return;
  // The first window is the fallback; "main" replaces it wherever it stands in the list.
  std::string target = labels.front();
  for (const auto& label : labels)
    if (label == "main") target = label;
  app.present_window(target);
  auto files = collect_archive_args(args, cwd);
  if (!files.empty()) app.emit("import-files", to_text(nlohmann::json(files)));
}

void register_shell_commands(CommandTable& table) {
  table.set("portable_info", [](Call&) -> Reply {
    const auto& dir = portable::portable_data_dir();
    const auto secrets = portable::secrets_file();
    if (!dir || !secrets)
      return ok(nlohmann::ordered_json{{"state", "installed"}, {"dataDir", nullptr}, {"secretsFile", nullptr}});
    std::string state;
    if (portable_secrets_open()) {
      state = "unlocked";
    } else {
      // Whatever sits at the name counts, as for the creation that refuses to replace it; an error is absent.
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link at that name also reports
      // "locked" and not "new".
      bool present = std::filesystem::exists(std::filesystem::symlink_status(*secrets, ec)) && !ec;
      state = present ? "locked" : "new";
    }
    return ok(nlohmann::ordered_json{{"state", state}, {"dataDir", dir->string()}, {"secretsFile", secrets->string()}});
  });

  table.set("open_portable_download", [](Call&) -> Reply {
    GError* error = nullptr;
    // The default browser receives the configured address unchanged; we neither wait for it nor watch it.
    if (!g_app_info_launch_default_for_uri(build::portable_download, nullptr, &error)) {
      // The message belongs to the GError, so it is copied before the error is freed.
      std::string text = error && error->message ? error->message : "impossibile aprire l'indirizzo";
      if (error) g_error_free(error);
      return reject_text(text);
    }
    return ok_null();
  });

  table.set("take_pending_imports", [](Call& call) -> Reply {
    auto pending = call.state<PendingImports>("pending");
    std::vector<std::string> paths;
    {
      std::lock_guard lock(pending->mutex);
      // Swapping empties the shared list in the same locked step, so each path is handed out once
      // and a second call gets an empty array.
      paths.swap(pending->paths);
    }
    return ok(nlohmann::json(paths));
  });

  table.set("open_window", [](Call& call) -> Reply {
    Launch launch;
    // An absent or null argument leaves the empty launch. A malformed one throws before anything
    // is stored, so no entry needs undoing.
    if (const auto* value = call.raw("launch"); value && !value->is_null()) {
      auto read = read_launch(*value);
      if (!read) throw call.invalid("launch", read.error());
      launch = std::move(*read);
    }
    auto launches = call.state<Launches>("launches");
    auto label = new_window_label();
    {
      // Stored before the window exists, so its page always finds it.
      std::lock_guard lock(launches->mutex);
      launches->by_label[label] = std::move(launch);
    }
    auto built = call.app().open_window(label);
    if (!built) {
      // No window will come to take this launch, so the entry is removed again.
      std::lock_guard lock(launches->mutex);
      launches->by_label.erase(label);
      return reject_text(built.error());
    }
    return ok_null();
  });

  table.set("take_launch", [](Call& call) -> Reply {
    auto launches = call.state<Launches>("launches");
    const auto& label = call.window();
    std::optional<Launch> taken;
    {
      std::lock_guard lock(launches->mutex);
      // Taking removes the entry, so a page that reloads and asks again receives null.
      if (auto it = launches->by_label.find(label); it != launches->by_label.end()) {
        taken = std::move(it->second);
        launches->by_label.erase(it);
      }
    }
    if (!taken) return ok_null();
    return ok(launch_value(*taken));
  });

  table.set("window_count", [](Call& call) -> Reply {
    return ok(nlohmann::json(static_cast<std::uint64_t>(call.app().window_labels().size())));
  });
}

}  // namespace lib
