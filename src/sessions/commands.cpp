#include "src/sessions/commands.hpp"

namespace sessions {

void register_commands(lib::CommandTable&) {}

}  // namespace sessions
