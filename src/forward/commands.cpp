#include "src/forward/commands.hpp"

namespace forward {

void register_commands(lib::CommandTable&) {}

}  // namespace forward
