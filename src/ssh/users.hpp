#pragma once
// User names: the host's own, the settings' choice, or a name the user typed for the host during this run.
#include <map>
#include <string>

#include "core/archive/records.hpp"

namespace ssh {

// The login name of this account (the system user name); empty when unknown.
std::string system_user();

// The user name a connection logs in with; empty when none is known. Reads the terminal settings.
std::string resolve_user(const archive::Connection& connection);

// A copy of the remembered users (connection id in upper case -> user name).
std::map<std::string, std::string> remembered_users();

// Remembers a trimmed, non-empty name under the id in upper case and announces the map; an empty name after
// trimming does nothing. Returns whether something was stored.
bool remember_user(const std::string& id, const std::string& user);

// Removes the id's remembered name; announces the map when one was removed.
void forget_user(const std::string& connection_id);

// Remembered passwords typed during this run (memory only), by connection id in upper case.
void remember_password(const std::string& connection_id, const std::string& password);
std::string remembered_password(const std::string& connection_id);
void forget_password(const std::string& connection_id);

}  // namespace ssh
