#include "src/desktop/run.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "build_config.hpp"
#include "desktop_config.hpp"
#include "src/app/application.hpp"
#include "src/desktop/clipboard.hpp"
#include "src/desktop/desktop.hpp"
#include "src/desktop/dialog.hpp"
#include "src/lib/folders.hpp"
#include "src/lib/permissions.hpp"
#include "src/lib/shell_commands.hpp"
#include "src/platform/single_instance.hpp"
#include "src/platform/updater.hpp"

namespace desktop {

namespace {

// Start-up failures end the process at once, without unwinding, with the message on standard error.
[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct CommandLine {
  std::vector<std::string> original;  // every argument as given, for the restart
  std::vector<std::string> args;  // the program's path first, our own options removed
  std::optional<std::string> data_dir;
  // Where the updater looks, for tests against a local server: honoured only under --automation, a mode in which
  // the driving process controls the program anyway, so a release build gains no new way in.
  std::optional<std::string> update_endpoint, update_pubkey, update_ca;
  // Scripted answers for the dialogs and where their requests are written (tests; --automation only).
  std::optional<std::string> dialog_answers, dialog_requests;
  Options options;
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  // "--name VALUE" or "--name=VALUE" for our own options that take a value.
  auto value_option = [&](int& i, std::string_view name, std::optional<std::string>& into) {
    std::string arg = argv[i];
    if (arg == name) {
      if (i + 1 >= argc) panic("errore all'avvio di Ortivane: " + std::string(name) + " needs a value");
      into = argv[++i];
      return true;
    }
    if (arg.starts_with(std::string(name) + "=")) {
      into = arg.substr(name.size() + 1);
      return true;
    }
    return false;
  };
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    line.original.push_back(arg);
    if (i == 0) {
      line.args.push_back(std::move(arg));
      continue;
    }
    int first = i;
    if (arg == "--automation") {
      line.options.automation = true;
    } else if (!(value_option(i, "--data-dir", line.data_dir) ||
                 value_option(i, "--update-endpoint", line.update_endpoint) ||
                 value_option(i, "--update-pubkey", line.update_pubkey) ||
                 value_option(i, "--update-ca", line.update_ca) ||
                 value_option(i, "--dialog-answers", line.dialog_answers) ||
                 value_option(i, "--dialog-requests", line.dialog_requests))) {
      line.args.push_back(std::move(arg));
    }
    for (int j = first + 1; j <= i; ++j) line.original.push_back(argv[j]);
  }
  const char* report = std::getenv("ORTIVANE_BENCH_FIRST_PAINT");
  line.options.report_first_paint = report && *report && std::strcmp(report, "0") != 0;
  return line;
}

// The application context: configuration, embedded front end and the default window icon.
AppConfig generated_context(std::span<const AssetEntry> assets) {
  AppConfig config;
  config.version = lib::build::version;
  config.identifier = build::identifier;
  config.assets = assets;
  for (const auto& icon : embedded_icons()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    // A broken icon leaves the window without it; nothing is reported.
    if (gdk_pixbuf_loader_write(loader, icon.data, icon.size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        config.icons.push_back(GDK_PIXBUF(g_object_ref(pixbuf)));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return config;
}

struct ContextJob {
  std::span<const AssetEntry> assets;
  std::optional<AppConfig> config;
};

void* context_thread(void* arg) {
  pthread_setname_np(pthread_self(), "ortivane-ctx");
  auto* job = static_cast<ContextJob*>(arg);
  job->config = generated_context(job->assets);
  return nullptr;
}

// The context is made on a thread with an 8 MiB stack (the main thread keeps its default), joined at once.
AppConfig make_context(std::span<const AssetEntry> assets) {
  constexpr size_t stack_size = 8u << 20;
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.config);
}

// The updater of this build, or of a local test server when the automation options name one.
platform::UpdaterConfig updater_config(const CommandLine& line) {
  platform::UpdaterConfig config = platform::default_updater_config();
  bool asked = line.update_endpoint || line.update_pubkey || line.update_ca;
  if (asked && !line.options.automation) {
    std::fprintf(stderr, "Ortivane: the updater options are ignored without --automation\n");
    return config;
  }
  if (line.update_endpoint) config.endpoint = *line.update_endpoint;
  if (line.update_pubkey) config.pubkey = *line.update_pubkey;
  if (line.update_ca) config.ca_file = *line.update_ca;
  return config;
}

// The dialogs' scripted answers, when the automation options name them: without --automation a page always
// gets the real dialogs, whatever the arguments say.
std::shared_ptr<dialog::Script> dialog_script(const CommandLine& line) {
  if (!line.dialog_answers && !line.dialog_requests) return nullptr;
  if (!line.options.automation) {
    std::fprintf(stderr, "Ortivane: the dialog options are ignored without --automation\n");
    return nullptr;
  }
  if (!line.dialog_answers) panic("errore all'avvio di Ortivane: --dialog-requests needs --dialog-answers");
  std::optional<std::filesystem::path> requests;
  if (line.dialog_requests) requests = *line.dialog_requests;
  auto script = dialog::Script::load(*line.dialog_answers, requests);
  if (!script) panic("errore all'avvio di Ortivane: " + script.error());
  return *script;
}

// The single-instance socket, held for the whole run; main thread only.
struct Instance {
  std::string identifier;
  std::shared_ptr<lib::Context*> started;  // set once the commands exist
  std::unique_ptr<platform::SingleInstance> socket;

  // Becomes the running instance, or hands `start` over to it and answers true. No socket at all (an error)
  // leaves this start running as a program of its own.
  bool acquire(const platform::ForwardedStart& start) {
    auto acquired = platform::SingleInstance::acquire(
        identifier, start, [started = started](platform::ForwardedStart forwarded) {
          run_on_main([started, forwarded = std::move(forwarded)] {
            if (*started) lib::on_second_instance(**started, forwarded.args, forwarded.cwd);
          });
        });
    if (!acquired) return false;
    if (std::holds_alternative<platform::SingleInstance::HandedOver>(*acquired)) return true;
    socket = std::move(std::get<platform::SingleInstance::Primary>(*acquired).instance);
    return false;
  }

  void release() {
    if (socket) socket->release();
    socket.reset();
  }
};

// Reads an optional unsigned integer argument; throws (a rejection) for any other value.
std::optional<std::uint64_t> optional_uint(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) throw std::invalid_argument(std::string("\"") + key + "\" must be a whole number");
  return it->get<std::uint64_t>();
}

// A failure to reach or talk to a server goes to the page as an error record it translates; the others as text.
lib::Reply update_rejection(const platform::UpdateError& error) {
  auto record = platform::update_error_record(error);
  return record ? lib::reject(*record) : lib::reject_text(error.text);
}

// The updater facility: its operations block on the network or the disk, so they run on threads of their own and
// answer from there. Progress goes to the calling window only.
void add_updater(PluginTable& table, Desktop& desktop, std::shared_ptr<platform::UpdaterService> service) {
  table.add("updater", "check", [service](PluginCall call) {
    std::thread([service, resolve = std::move(call.resolve)] {
      auto found = service->check();
      resolve(found ? lib::ok(*found) : update_rejection(found.error()));
    }).detach();
  });
  // Download operations: events and the answer leave one thread in order, so the page sees every event before
  // the answer.
  using Download = std::expected<void, platform::UpdateError> (platform::UpdaterService::*)(
      std::optional<std::uint64_t>, const platform::UpdateProgress&);
  auto add_download = [&](const char* op, Download run) {
    table.add("updater", op, [service, &desktop, run](PluginCall call) {
      auto rid = optional_uint(call.args, "rid");
      std::thread([service, &desktop, run, rid, window = call.window, resolve = std::move(call.resolve)] {
        auto done = (service.get()->*run)(rid, [&desktop, &window](const nlohmann::json& event) {
          desktop.emit_to(window, Desktop::update_progress_event, lib::to_text(event));
        });
        resolve(done ? lib::ok_null() : update_rejection(done.error()));
      }).detach();
    });
  };
  add_download("download_and_install", &platform::UpdaterService::download_and_install);
  add_download("download", &platform::UpdaterService::download);
  table.add("updater", "install", [service](PluginCall call) {
    auto rid = optional_uint(call.args, "rid");
    std::thread([service, rid, resolve = std::move(call.resolve)] {
      auto installed = service->install(rid);
      resolve(installed ? lib::ok_null() : update_rejection(installed.error()));
    }).detach();
  });
}

// The process facility. Restart gives up the instance socket first: the new process must become the running
// instance, not hand itself over to this one.
void add_process(PluginTable& table, Desktop& desktop, std::shared_ptr<Instance> instance,
                 std::vector<std::string> original_args) {
  table.add_sync("process", "restart", [&desktop, instance, original_args](const PluginCall&) {
    bool held = instance->socket != nullptr;
    instance->release();
    auto spawned = platform::spawn_restart(original_args);
    if (!spawned) {
      // Still running: take the socket back (handing over nothing) so later starts keep finding this program.
      if (held) instance->acquire(platform::ForwardedStart{{platform::program_path().string()}, {}});
      return lib::reject_text(spawned.error());
    }
    desktop.quit(0);
    return lib::ok_null();
  });
  table.add_sync("process", "exit", [&desktop, instance](const PluginCall& call) {
    int code = 0;
    if (auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
      bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT32_MAX
                                           : it->is_number_integer() && it->get<std::int64_t>() >= INT32_MIN &&
                                                 it->get<std::int64_t>() <= INT32_MAX;
      if (!fits) return lib::reject_text("\"code\" must be a whole number");
      code = static_cast<int>(it->get<std::int64_t>());
    }
    instance->release();
    desktop.quit(code);
    return lib::ok_null();
  });
}

}  // namespace

void run(int argc, char** argv) {
  // Fixed before anything can replace the program's file.
  platform::program_path();
  CommandLine line = parse_command_line(argc, argv);
  prefer_processor_painting_without_gpu(line.options.automation);
  if (line.data_dir) setenv("ORTIVANE_DATA_DIR", line.data_dir->c_str(), 1);
  auto updater = std::make_shared<platform::UpdaterService>(updater_config(line));
  auto dialogs = dialog_script(line);

  // 1. The application context, on its own thread.
  AppConfig config = make_context(embedded_assets());

  // 2. The portable edition keeps the web view's data in its own folder and has an identifier of its own.
  if (const auto& portable = portable::portable_data_dir()) {
    config.app_folder = *portable / "WebView2";
    config.identifier += ".portable";
  }

  // 3. The window framework.
  int gtk_argc = 1;
  char* gtk_argv_storage[] = {argv[0], nullptr};
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) panic("errore all'avvio di Ortivane: cannot open the display");
  auto instance = std::make_shared<Instance>();
  instance->identifier = config.identifier;
  instance->started = std::make_shared<lib::Context*>(nullptr);
  auto desktop = std::make_shared<Desktop>(std::move(config), line.options);

  // 4. One running instance per identifier, unless an explicit data folder makes this start independent. A
  // start handed over from elsewhere reaches the main thread once the event loop runs (the context exists).
  if (platform::single_instance_wanted()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (instance->acquire(platform::ForwardedStart{line.args, ec ? std::string() : cwd.string()})) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }

  // 5. Facilities: the window, event and app operations belong to the desktop layer; the file-dialog, updater
  // and process facilities are added to its table here, in this order, then the clipboard's text for the
  // terminal's paste. Every operation passes the permission set first.
  desktop->plugins().set_permission(
      [](std::string_view window, std::string_view plugin, std::string_view op) -> std::optional<std::string> {
        if (lib::permission_allows(window, plugin, op)) return std::nullopt;
        return lib::permission_refusal_text(plugin, op);
      });
  dialog::add_dialog(desktop->plugins(), [&desktop = *desktop](std::string_view label) { return desktop.toplevel(label); },
                     dialogs);
  desktop->set_script_dialog_handler([&desktop = *desktop, dialogs](WebKitScriptDialog* box, const std::string& label) {
    return dialog::answer_script_dialog(box, desktop.toplevel(label), label, dialogs);
  });
  add_updater(desktop->plugins(), *desktop, updater);
  add_process(desktop->plugins(), *desktop, instance, line.original);
  clipboard::add_clipboard(desktop->plugins());

  // 6. The application state (Store, PendingImports, Launches, VaultState, SnippetCache) and the commands.
  std::unique_ptr<lib::Context> context = app::build(desktop);

  // 7-8. The hooks (setup, window events, commands, page loads) live in the desktop layer; build it.
  std::string error;
  if (!desktop->build(*context, error)) panic("errore all'avvio di Ortivane: " + error);

  // 9. The main window, then the setup hook before its page can call anything, then the event loop.
  lib::Context* ctx = context.release();  // lives until the process ends
  *instance->started = ctx;
  // The worker threads live until the process ends; the instance socket is removed when the event loop ends, so
  // that the next start becomes the running instance at once.
  desktop->run(
      [ctx, &line] {
        app::setup(*ctx, line.args);
        app::read_hosts_ahead(*ctx);
      },
      [instance] { instance->release(); });
}

}  // namespace desktop
