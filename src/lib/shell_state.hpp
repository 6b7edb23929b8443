#pragma once
// Application state owned by the shell: archive files named at start, and the launches of new windows.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib {

struct PendingImports {
  std::mutex mutex;
  std::vector<std::string> paths;
};

// What a newly opened window should show. All fields absent: the empty launch.
struct Launch {
  std::optional<std::string> connection_id;
  std::optional<std::string> kind;  // "terminal" or "sftp", not checked
  std::optional<std::string> tab_id;
};

struct Launches {
  std::mutex mutex;
  std::map<std::string, Launch> by_label;
};

// The process-wide listener that announces changes of remembered user names to every window. Set once by
// the setup hook; until then changes are not announced.
using SessionUsersListener = std::function<void(const std::map<std::string, std::string>&)>;
void set_session_users_listener(SessionUsersListener listener);  // keeps the first listener
// Calls the listener when one is set. Any thread; call it without holding the user map's lock.
void announce_session_users(const std::map<std::string, std::string>& users);

}  // namespace lib
