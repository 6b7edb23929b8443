#include "src/desktop/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "desktop_config.hpp"
#include "src/app/application.hpp"
#include "src/desktop/desktop.hpp"
#include "src/lib/folders.hpp"
#include "src/lib/permissions.hpp"
#include "src/lib/shell_commands.hpp"
#include "src/platform/single_instance.hpp"

namespace desktop {

namespace {

// Start-up failures end the process at once, without unwinding, with the message on standard error.
[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct CommandLine {
  std::vector<std::string> args;  // the program's path first, our own options removed
  std::optional<std::string> data_dir;
  Options options;
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 0 && arg == "--automation") {
      line.options.automation = true;
    } else if (i > 0 && arg == "--data-dir") {
      if (i + 1 >= argc) panic("errore all'avvio di Ortivane: --data-dir needs a folder");
      line.data_dir = argv[++i];
    } else if (i > 0 && arg.starts_with("--data-dir=")) {
      line.data_dir = arg.substr(std::strlen("--data-dir="));
    } else {
      line.args.push_back(std::move(arg));
    }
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

}  // namespace

void run(int argc, char** argv) {
  CommandLine line = parse_command_line(argc, argv);
  if (line.data_dir) setenv("ORTIVANE_DATA_DIR", line.data_dir->c_str(), 1);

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
  std::string identifier = config.identifier;
  auto desktop = std::make_shared<Desktop>(std::move(config), line.options);

  // 4. One running instance per identifier, unless an explicit data folder makes this start independent. A
  // start handed over from elsewhere reaches the main thread once the event loop runs (the context exists).
  auto started = std::make_shared<lib::Context*>(nullptr);
  std::unique_ptr<platform::SingleInstance> instance;
  if (platform::single_instance_wanted()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto acquired = platform::SingleInstance::acquire(
        identifier, platform::ForwardedStart{line.args, ec ? std::string() : cwd.string()},
        [started](platform::ForwardedStart start) {
          run_on_main([started, start = std::move(start)] {
            if (*started) lib::on_second_instance(**started, start.args, start.cwd);
          });
        });
    if (acquired) {
      if (std::holds_alternative<platform::SingleInstance::HandedOver>(*acquired)) {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      instance = std::move(std::get<platform::SingleInstance::Primary>(*acquired).instance);
    }
    // No socket: this start runs as a program of its own.
  }

  // 5. Facilities: the window, event and app operations belong to the desktop layer; the file-dialog, updater
  // and process facilities are added to its table here, in this order. Every operation passes the permission
  // set first.
  desktop->plugins().set_permission(
      [](std::string_view window, std::string_view plugin, std::string_view op) -> std::optional<std::string> {
        if (lib::permission_allows(window, plugin, op)) return std::nullopt;
        return lib::permission_refusal_text(plugin, op);
      });

  // 6. The application state (Store, PendingImports, Launches, VaultState, SnippetCache) and the commands.
  std::unique_ptr<lib::Context> context = app::build(desktop);

  // 7-8. The hooks (setup, window events, commands, page loads) live in the desktop layer; build it.
  std::string error;
  if (!desktop->build(*context, error)) panic("errore all'avvio di Ortivane: " + error);

  // 9. The main window, then the setup hook before its page can call anything, then the event loop.
  lib::Context* ctx = context.release();  // lives until the process ends
  *started = ctx;
  // The worker threads and the instance socket live until the process ends; the socket is removed at the end
  // so that the next start becomes the running instance at once.
  desktop->run([ctx, &line] { app::setup(*ctx, line.args); },
               [&instance] {
                 if (instance) instance->release();
               });
}

}  // namespace desktop
