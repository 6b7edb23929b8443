#include "src/known_hosts/commands.hpp"

namespace known_hosts {

void register_commands(lib::CommandTable&) {}

}  // namespace known_hosts
