#include "src/sftp/commands.hpp"

namespace sftp {

void register_commands(lib::CommandTable&) {}

}  // namespace sftp
