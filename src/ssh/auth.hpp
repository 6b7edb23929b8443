#pragma once
// Authentication of a session whose handshake is done: the inputs the connect gathered, the server's methods,
// and the procedure of each kind of login.
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "core/archive/records.hpp"
#include "src/lib/command_error.hpp"
#include "src/ssh/prompt.hpp"
#include "src/ssh/session.hpp"

namespace ssh {

struct AuthInputs {
  std::string connectionId;  // upper-case hyphenated
  std::string user;
  std::string password;
  std::string privateKey;
  std::string passphrase;
  bool keyUnavailable = false;
  archive::AuthKind auth = archive::AuthKind::password;
};

// The methods the server named after "none" and their comma-joined text.
struct Methods {
  std::vector<std::string> names;
  std::string text;
  bool has(const std::string& name) const;
};

// Builds the method list from libssh's method bits. libssh keeps no order, so the names follow OpenSSH's own
// order: publickey, password, keyboard-interactive, hostbased.
Methods methods_from_bits(int bits);

lib::CommandError accepted_methods_error(const Methods& methods, const std::string& message);

// Time limit of one request/answer exchange with the server.
inline constexpr int auth_exchange_seconds = 30;

// Whether a prompt text asks for a password ("password", "passwort" or "parola" in its lower-case form).
bool password_like(const std::string& text);

// Runs "none" and then the procedure of inputs.auth. Empty on success.
std::expected<void, lib::CommandError> authenticate(Session& session, const AuthInputs& inputs, Prompter& prompter,
                                                    std::stop_token stop);

}  // namespace ssh
