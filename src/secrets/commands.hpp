#pragma once
#include "src/lib/invoke.hpp"

namespace secrets {

// Installs the key, secret, import_key and verify_user commands, and the key-ring step of store_poll.
void register_commands(lib::CommandTable& table);

// The key-ring step of store_poll: reloads the ring from the current hosts folder and emits "keys-changed"
// when the view differs from the one the last poll announced (always at the first poll of a process).
void poll_key_ring(lib::Call& call);

}  // namespace secrets
