#include "src/hoststore/commands.hpp"

namespace hoststore {

void register_commands(lib::CommandTable&) {}

}  // namespace hoststore
