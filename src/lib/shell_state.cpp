/*
 * Keeps one process-wide listener and passes announcements to it, dropping them while none is set.
 */
#include "src/lib/shell_state.hpp"

#include <atomic>

namespace lib {
namespace {
std::once_flag g_listener_once;
std::atomic<SessionUsersListener*> g_listener{nullptr};
}  // namespace

void set_session_users_listener(SessionUsersListener listener) {
  // The stored listener is never freed, so a pointer loaded by another thread stays valid.
  std::call_once(g_listener_once, [&] { g_listener.store(new SessionUsersListener(std::move(listener))); });
}

void announce_session_users(const std::map<std::string, std::string>& users) {
  if (auto* listener = g_listener.load()) (*listener)(users);
}

}  // namespace lib
