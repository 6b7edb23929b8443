#include "src/lib/shell_commands.hpp"

#include "src/lib/shell_state.hpp"

namespace lib {

void register_shell_commands(CommandTable& table) {
  table.set("take_pending_imports", [](Call& call) -> Reply {
    auto pending = call.state<PendingImports>("pending");
    std::vector<std::string> paths;
    {
      std::lock_guard lock(pending->mutex);
      paths.swap(pending->paths);
    }
    return ok(nlohmann::json(paths));
  });
}

}  // namespace lib
