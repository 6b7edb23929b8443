#pragma once
#include "src/lib/invoke.hpp"

namespace sftp {

// Installs the handlers of this module's commands in the table.
void register_commands(lib::CommandTable& table);

}  // namespace sftp
