#include "src/portable/commands.hpp"

namespace portable {

void register_commands(lib::CommandTable&) {}

}  // namespace portable
