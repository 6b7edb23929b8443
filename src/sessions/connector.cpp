/*
 * Adapts the SSH connect pipeline to the Connector interface, turning a connected session into a
 * LiveSession with callbacks to abort, count and disconnect.
 */
#include "src/sessions/session.hpp"

#include "src/ssh/connect.hpp"

namespace sessions {

Connector default_connector() {
  return [](const archive::Connection& connection, ssh::Prompter& prompter,
            std::stop_token stop) -> std::expected<LiveSession, lib::CommandError> {
    auto connected = ssh::connect(connection, prompter, stop, 0);
    if (!connected) return std::unexpected(connected.error());
    auto owner = std::make_shared<ssh::ConnectedSession>(std::move(*connected));
    // The callbacks hold plain pointers, valid only as long as the owner stored beside them.
    ssh::Session* handle = owner->handle.get();
    ssh::ConnectedSession* session = owner.get();
    return LiveSession{owner->get(), owner, [handle] { handle->abort(); },
                       [session] { return ssh::received_bytes(*session); }, [session] { ssh::disconnect(*session); }};
  };
}

}  // namespace sessions
