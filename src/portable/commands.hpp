#pragma once
#include "src/lib/invoke.hpp"

namespace portable {

// Installs the handlers of this module's commands in the table.
void register_commands(lib::CommandTable& table);

}  // namespace portable
