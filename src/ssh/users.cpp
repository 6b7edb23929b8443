/*
 * Chooses the user name for a connection and keeps the names and passwords entered for it in two
 * process-wide maps, each under its own mutex. A change to the names is announced with a fresh
 * copy of the whole map; a change to the passwords is not announced.
 */
#include "src/ssh/users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "src/lib/shell_state.hpp"
#include "src/settings/settings.hpp"
#include "src/ssh/profile.hpp"

namespace ssh {

namespace {

std::mutex g_users_mutex;
std::map<std::string, std::string> g_users;

std::mutex g_passwords_mutex;
std::map<std::string, std::string> g_passwords;

}  // namespace

std::string system_user() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is reported as success with a null `found`, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return {};
  std::string name = found->pw_name;
  // Only valid UTF-8 counts.
  return lossy_utf8(name) == name ? name : std::string();
}

// The connection's own name wins, then the settings decide. In "system" mode the result stands
// even when empty, while a predefined mode without a default name falls through to the remembered
// one.
std::string resolve_user(const archive::Connection& connection) {
  if (!connection.username.empty()) return connection.username;
  auto settings = settings::load_settings();
  if (settings.user_mode == "system") return system_user();
  if ((settings.user_mode == "predefined" || settings.user_mode.empty()) && !settings.default_user.empty())
    return settings.default_user;
  std::string id = connection.id.text();
  std::lock_guard lock(g_users_mutex);
  auto it = g_users.find(id);
  return it == g_users.end() ? std::string() : it->second;
}

std::map<std::string, std::string> remembered_users() {
  std::lock_guard lock(g_users_mutex);
  return g_users;
}

bool remember_user(const std::string& id, const std::string& user) {
  std::string name = trim_space(user);
  if (name.empty()) return false;
  {
    std::lock_guard lock(g_users_mutex);
    // Keys are stored in upper case and looked up exactly, so the other functions need the id in
    // that form.
    g_users[to_upper(id)] = name;
  }
  // Called after the lock is released: remembered_users() takes the same non-recursive mutex and
  // would deadlock inside it.
  lib::announce_session_users(remembered_users());
  return true;
}

void forget_user(const std::string& connection_id) {
  bool removed;
  {
    std::lock_guard lock(g_users_mutex);
    removed = g_users.erase(connection_id) > 0;
  }
  if (removed) lib::announce_session_users(remembered_users());
}

void remember_password(const std::string& connection_id, const std::string& password) {
  std::lock_guard lock(g_passwords_mutex);
  g_passwords[connection_id] = password;
}

// An empty result can mean either no entry or a remembered empty password.
std::string remembered_password(const std::string& connection_id) {
  std::lock_guard lock(g_passwords_mutex);
  auto it = g_passwords.find(connection_id);
  return it == g_passwords.end() ? std::string() : it->second;
}

void forget_password(const std::string& connection_id) {
  std::lock_guard lock(g_passwords_mutex);
  g_passwords.erase(connection_id);
}

}  // namespace ssh
