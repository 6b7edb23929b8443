#pragma once
// A private Secret Service for tests: a session dbus-daemon of its own plus gnome-keyring-daemon unlocked with
// a password given on stdin, in a temporary home. Works headless and as root; needs no existing session bus.
// The processes are ended (by their pids) and the folder removed when the object goes away.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace testsupport {

class Keyring {
 public:
  // Starts both daemons and waits until the Secret Service name is on the bus. None, with the reason in
  // `why`, when gnome-keyring or dbus is missing or does not come up.
  static std::unique_ptr<Keyring> start(std::string& why);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return m_address; }
  const std::filesystem::path& home() const { return m_home; }

 private:
  Keyring() = default;
  std::filesystem::path m_home;
  std::string m_address;
  pid_t m_bus = -1;
  pid_t m_keyring = -1;
};

// Points this process's session bus at the keyring (before anything in it first uses the bus).
void use_session_bus(const Keyring& keyring);

}  // namespace testsupport
