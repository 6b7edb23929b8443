#pragma once
// The one way into an SSH server: a saved host turned into an authenticated session, directly, through a
// proxy, or through up to four jump hosts.
//
//   MyPrompter prompter;  // lives for the whole connect
//   auto session = ssh::connect(connection, prompter, stop_token);
//   if (!session) show(session.error());  // a lib::CommandError
//   else use session->get() (a libssh session) from this thread only; drop it to close everything.
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "core/archive/records.hpp"
#include "src/lib/command_error.hpp"
#include "src/ssh/auth.hpp"
#include "src/ssh/prompt.hpp"
#include "src/ssh/session.hpp"

namespace ssh {

// Most jump hosts in a chain.
inline constexpr unsigned max_jump_depth = 4;

// Connects and authenticates. Blocks the calling thread (a worker, never the main thread). A stop request
// ends it promptly with an error; nothing is remembered or forgotten then. The prompter must outlive the call.
std::expected<ConnectedSession, lib::CommandError> connect(const archive::Connection& connection, Prompter& prompter,
                                                           std::stop_token stop = {}, unsigned depth = 0);

// The handshake (30 s, host key included) and the authentication over a connected stream to host:port.
std::expected<ConnectedSession, lib::CommandError> handshake_and_authenticate(Socket stream, const std::string& host,
                                                                              std::uint16_t port, Prompter& prompter,
                                                                              const AuthInputs& inputs,
                                                                              std::stop_token stop);

// The cipher list offered, most preferred first: AES-GCM leads where the CPU has AES instructions.
bool cpu_has_aes();
std::string cipher_preferences(bool aes_instructions);

// Replaces the map of saved hosts that jump-host ids are looked up in.
void publish_connections(const std::vector<archive::Connection>& connections);
// An independent copy of a host record.
archive::Connection clone_connection(const archive::Connection& connection);

// The connection test: {"kind":"ok","detail"}, {"kind":"needsInput"} or {"kind":"failed","message"}, keys in
// this order. Never asks the user. Blocks.
nlohmann::ordered_json connection_test(const archive::Connection& connection, std::stop_token stop = {});

}  // namespace ssh
