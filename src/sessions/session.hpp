#pragma once
// The session task of a terminal tab: connect, shell in a PTY, output to the tab's screen and events, typed
// input and resizes to the shell, reconnection after a lost connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <libssh/libssh.h>

#include "core/archive/records.hpp"
#include "src/lib/command_error.hpp"
#include "src/sessions/registry.hpp"
#include "src/ssh/keepalive.hpp"
#include "src/ssh/prompt.hpp"

namespace sessions {

// The authenticated SSH session of one attempt: the handle the task drives, and what keeps it (and the jump
// hosts under it) open; releasing `keep` ends it.
struct LiveSession {
  ssh_session session = nullptr;
  std::shared_ptr<void> keep;
  std::function<void()> abort;  // ends every blocking call on the session at once; any thread
  std::function<std::uint64_t()> received;  // bytes that have arrived from the server so far (keepalive)
  // Sends the disconnect through the session's owner, which then closes every descriptor with the session;
  // empty: libssh's own disconnect on `session`.
  std::function<void()> disconnect;
};

// Reaches the server for one attempt. Blocks; gives up promptly once `stop` is requested.
using Connector = std::function<std::expected<LiveSession, lib::CommandError>(
    const archive::Connection& connection, ssh::Prompter& prompter, std::stop_token stop)>;

// The program's own way in: the connect pipeline at depth 0.
Connector default_connector();

struct SessionOptions {
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  std::optional<std::string> startup;  // the script of the host's start-up snippet
  Connector connect;                   // empty: default_connector()
  // The keepalive rule: a request after each interval without a byte from the server; the connection is lost
  // after three such intervals in a row.
  std::chrono::milliseconds keepalive_interval = ssh::keepalive_interval;
};

// Starts the tab's session unless one is connecting, connected or reconnecting: resets the tab's screen,
// marks it connecting and starts its session task on a thread of its own. Main thread; never blocks.
void start_session(const RegistryHandle& registry, const std::string& id, archive::Connection connection,
                   SessionOptions options);
inline void start_session(TerminalRegistry& registry, const std::string& id, archive::Connection connection,
                          std::uint32_t cols, std::uint32_t rows, std::optional<std::string> startup) {
  start_session(registry.handle(), id, std::move(connection), SessionOptions{cols, rows, std::move(startup), {}});
}

}  // namespace sessions
