#include "src/secrets/commands.hpp"

namespace secrets {

void register_commands(lib::CommandTable&) {}

}  // namespace secrets
