#include "src/ssh/commands.hpp"

namespace ssh {

void register_commands(lib::CommandTable&) {}

}  // namespace ssh
