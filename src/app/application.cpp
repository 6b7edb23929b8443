/*
 * Brings the application context up in stages. build creates it and fills its state container and
 * command table; setup and read_hosts_ahead then take objects back out of that container, so both
 * need a context that build returned. States are held as shared pointers, which lets background
 * work keep one alive on its own, and setup adds the registries that report events through the app
 * handle.
 */
#include "src/app/application.hpp"

#include <system_error>

#include "src/forward/commands.hpp"
#include "src/forward/registry.hpp"
#include "src/hoststore/commands.hpp"
#include "src/hoststore/store.hpp"
#include "src/known_hosts/commands.hpp"
#include "src/lib/folders.hpp"
#include "src/lib/shell_commands.hpp"
#include "src/lib/shell_state.hpp"
#include "src/portable/commands.hpp"
#include "src/portable/state.hpp"
#include "src/secrets/commands.hpp"
#include "src/secrets/vault.hpp"
#include "src/sessions/commands.hpp"
#include "src/sessions/registry.hpp"
#include "src/settings/commands.hpp"
#include "src/sftp/commands.hpp"
#include "src/sftp/registry.hpp"
#include "src/ssh/commands.hpp"

namespace app {

std::unique_ptr<lib::Context> build(std::shared_ptr<lib::AppHandle> host) {
  auto context = std::make_unique<lib::Context>(std::move(host));
  auto& states = context->states();
  // The store is given the address of the context's runtime, so the context has to exist first.
  states.put(std::make_shared<hoststore::Store>(&context->runtime()));
  states.put(std::make_shared<lib::PendingImports>());
  states.put(std::make_shared<lib::Launches>());
  states.put(std::make_shared<secrets::VaultState>());
  states.put(std::make_shared<sessions::SnippetCache>());

  // portable_info reports whether the portable secrets file is unlocked; the shell asks the portable module.
  lib::set_portable_secrets_probe(&portable::is_unlocked);

  auto& table = context->table();
  lib::register_shell_commands(table);
  settings::register_commands(table);
  hoststore::register_commands(table);
  secrets::register_commands(table);
  portable::register_commands(table);
  known_hosts::register_commands(table);
  ssh::register_commands(table);
  sessions::register_commands(table);
  sftp::register_commands(table);
  forward::register_commands(table);
  return context;
}

void setup(lib::Context& context, const std::vector<std::string>& args) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // The error-code overload does not throw: when the current folder cannot be read, start-up goes
  // on with an empty path.
  if (ec) cwd.clear();
  auto pending = context.states().get<lib::PendingImports>();
  {
    std::lock_guard lock(pending->mutex);
    pending->paths = lib::collect_archive_args(args, cwd);
  }

  // Weak, so that the callback does not keep the app handle alive; once the handle is gone, a
  // change of names is ignored.
  std::weak_ptr<lib::AppHandle> app = context.app_ptr();
  lib::set_session_users_listener([app](const std::map<std::string, std::string>& users) {
    if (auto handle = app.lock()) handle->emit("session-users-changed", lib::to_text(nlohmann::json(users)));
  });

  // Each registry gets a sink of its own, built on the same app handle.
  auto sink = [&] { return std::make_shared<lib::AppEventSink>(context.app_ptr()); };
  context.states().put(std::make_shared<sessions::TerminalRegistry>(sink()));
  context.states().put(std::make_shared<sftp::SftpRegistry>(sink()));
  context.states().put(std::make_shared<forward::Forwards>(sink()));
}

void read_hosts_ahead(lib::Context& context) {
  // The task captures the shared pointer, not the context reference, so the store stays valid
  // until the read ends.
  context.runtime().spawn_blocking([store = context.states().get<hoststore::Store>()] {
    try {
      hoststore::preload(*store);
    } catch (...) {
      // store_start loads the folder itself.
    }
  });
}

}  // namespace app
