#pragma once
// Wires the command context: registers the application state and every module's command handlers, and runs
// the setup hook. Shared by the desktop program and the headless command runner.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/lib/invoke.hpp"

namespace app {

// The context with the five application states registered (Store, PendingImports, Launches, VaultState,
// SnippetCache, in this order) and every command's handler installed.
std::unique_ptr<lib::Context> build(std::shared_ptr<lib::AppHandle> host);

// The setup hook: the archive files of the command line into PendingImports, the listener that announces
// remembered user names, then the terminal, SFTP and forwarding registries with their event sinks.
void setup(lib::Context& context, const std::vector<std::string>& args);

// Starts reading the hosts folder on the blocking pool while the window's page starts, for the page's first
// store_start (nothing in the portable edition: its folder waits for the master password).
void read_hosts_ahead(lib::Context& context);

}  // namespace app
