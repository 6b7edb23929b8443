#pragma once
#include "src/lib/invoke.hpp"

namespace lib {

// Installs the shell's own commands: portable_info, open_portable_download, take_pending_imports.
void register_shell_commands(CommandTable& table);

}  // namespace lib
