#pragma once
// What a test checks after it ends connections: this process's open descriptors, and lines of a server log.
#include <dirent.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace support {

// Descriptors this process holds open now.
inline int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the listing's own
}

// How many times `needle` occurs in `text`.
inline int occurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Sessions of an OpenSSH server that have ended, by its log (LogLevel VERBOSE): after a disconnect message,
// after the client closed the connection without one, or reset (a tunnel's far end is reset when the server
// process carrying it ends with bytes unread).
inline int ended_sessions(std::string_view sshd_log) {
  return occurrences(sshd_log, "Disconnected from user ") + occurrences(sshd_log, "Closing connection to ") +
         occurrences(sshd_log, "Read error from remote host ");
}

// Waits until `done` holds (checked every 20 ms) or `limit` passes; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace support
