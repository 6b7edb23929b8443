#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/invoke.hpp"
#include "src/lib/shell_state.hpp"

namespace lib {

// Installs the shell's own commands: portable_info, open_portable_download, take_pending_imports, open_window,
// take_launch, window_count.
void register_shell_commands(CommandTable& table);

// Tells portable_info whether the portable secrets are open in memory. Installed once by the module that owns
// them; until then the secrets count as closed. The probe must only test, holding its lock for that test alone.
void set_portable_secrets_probe(std::function<bool()> probe);

// ---- windows and launches

// "finestra-" and the 32 lower-case hexadecimal digits of a fresh random version 4 UUID.
std::string new_window_label();

// Reads the `launch` argument: an object {connectionId, kind, tabId} (texts or null, other keys ignored) or an
// array of exactly three texts or nulls. Error: the reader's reason.
std::expected<Launch, std::string> read_launch(const nlohmann::json& value);

// {"connectionId", "kind", "tabId"} in this order, an absent field as null.
nlohmann::ordered_json launch_value(const Launch& launch);

// Emits "windows-changed" with the number of windows whose label is not `excluded`. Any thread.
void emit_windows_changed(AppHandle& app, const std::optional<std::string>& excluded = std::nullopt);

// Hooks of the desktop layer, called on the main thread.
// Every page-load notification of every web view, the start and the finish of a load alike.
void on_page_load(Context& context);
// A window was destroyed (it may still be listed): its launch is dropped and the others hear the new count.
void on_window_destroyed(Context& context, const std::string& label);

// ---- second start

// A second start handed over its command line (program path first) and its current folder: brings "main" (else
// any window) forward and announces its archive files with "import-files". Main thread.
void on_second_instance(Context& context, const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace lib
