/*
 * Connects the "portable_" commands to the functions that manage the secrets file. Each handler
 * copies its passwords out of the call, runs the work through call.blocking, wipes the copies and
 * only then builds the reply.
 */
#include "src/portable/commands.hpp"

#include "src/lib/shell_commands.hpp"
#include "src/portable/state.hpp"

namespace portable {

namespace {

lib::Reply unit_reply(const std::expected<void, lib::CommandError>& result) {
  if (!result) return lib::reject(result.error());
  return lib::ok_null();
}

}  // namespace

void register_commands(lib::CommandTable& table) {
  lib::set_portable_secrets_probe([] { return is_unlocked(); });

  table.set("portable_create", [](lib::Call& call) -> lib::Reply {
    auto password = call.arg<std::string>("password");
    auto result = call.blocking([&] { return create_secrets_file(password); });
    // The work borrows the password by reference, so the wipe has to come after blocking has
    // returned its result.
    keyfile::wipe(password);
    return unit_reply(result);
  });

  table.set("portable_unlock", [](lib::Call& call) -> lib::Reply {
    auto password = call.arg<std::string>("password");
    // False covers a wrong password as well as a missing or damaged file; the page gets no error
    // record here.
    bool opened = call.blocking([&] { return unlock(password); });
    keyfile::wipe(password);
    return lib::ok(nlohmann::json(opened));
  });

  table.set("portable_check", [](lib::Call& call) -> lib::Reply {
    auto password = call.arg<std::string>("password");
    bool right = call.blocking([&] { return check(password); });
    keyfile::wipe(password);
    return lib::ok(nlohmann::json(right));
  });

  table.set("portable_change_password", [](lib::Call& call) -> lib::Reply {
    auto old_password = call.arg<std::string>("old");
    auto new_password = call.arg<std::string>("new");
    auto result = call.blocking([&] { return change_password(old_password, new_password); });
    keyfile::wipe(old_password);
    keyfile::wipe(new_password);
    // A rejection means that encrypting or saving failed; a wrong old password or a locked state
    // is a normal reply of false.
    if (!result) return lib::reject(result.error());
    return lib::ok(nlohmann::json(*result));
  });

  table.set("portable_reset", [](lib::Call& call) -> lib::Reply {
    auto password = call.arg<std::string>("password");
    auto result = call.blocking([&] { return reset(password); });
    keyfile::wipe(password);
    return unit_reply(result);
  });
}

}  // namespace portable
