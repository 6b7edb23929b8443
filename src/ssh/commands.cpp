#include "src/ssh/commands.hpp"

#include "src/hoststore/store.hpp"
#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"

namespace ssh {

namespace {

archive::Connection connection_arg(lib::Call& call) {
  auto value = call.arg<nlohmann::json>("connection");
  auto connection = archive::connection_from_json(value);
  if (!connection) throw call.invalid("connection", connection.error());
  return std::move(*connection);
}

}  // namespace

void register_commands(lib::CommandTable& table) {
  // The host store hands every loaded or changed list of hosts to the jump-host map.
  lib::set_connection_publisher([](const std::vector<archive::Connection>& connections) { publish_connections(connections); });
  table.set("connection_test", [](lib::Call& call) {
    auto connection = connection_arg(call);
    // The connect waits on the network (and on a silent server up to its limits): never in a worker's place.
    return lib::ok(call.blocking([&] { return connection_test(connection); }));
  });
  table.set("system_user", [](lib::Call&) { return lib::ok(nlohmann::json(system_user())); });
  table.set("connection_user", [](lib::Call& call) {
    auto connection = connection_arg(call);
    return lib::ok(nlohmann::json(resolve_user(connection)));
  });
  table.set("session_user_set", [](lib::Call& call) {
    auto id = call.arg<std::string>("id");
    auto user = call.arg<std::string>("user");
    remember_user(id, user);
    return lib::ok_null();
  });
  table.set("session_users", [](lib::Call&) { return lib::ok(nlohmann::json(remembered_users())); });
}

}  // namespace ssh
