#include "src/settings/commands.hpp"

namespace settings {

void register_commands(lib::CommandTable&) {}

}  // namespace settings
