#pragma once
// The SFTP stream over an SSH connection: a session channel with the "sftp" subsystem.
#include <memory>

#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/ssh/session.hpp"

namespace sftp {

// Opens the channel and asks for the subsystem on the calling thread (blocking, within the session's own time
// limit), then hands the connection over: from then on only the client's owner thread touches it.
std::expected<std::unique_ptr<Transport>, lib::CommandError> open_channel(ssh::ConnectedSession session);

}  // namespace sftp
