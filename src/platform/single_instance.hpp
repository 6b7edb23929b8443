#pragma once
// One running instance per application identifier and user: a Unix socket in the user's runtime folder. A later
// start hands its command line and current folder to the running instance and ends.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace platform {

// What a second start hands over: its arguments (the program's path first) and its current folder.
struct ForwardedStart {
  std::vector<std::string> args;
  std::string cwd;
};

// The folder of the socket: XDG_RUNTIME_DIR when set and usable, else a private folder of ours under the system's
// temporary folder (created 0700, refused when it is not ours or open to others).
std::expected<std::filesystem::path, std::string> runtime_folder();

// True when this start takes part in the single-instance hand-over: ORTIVANE_DATA_DIR is absent from the
// environment (present with any value, even empty, means no).
bool single_instance_wanted();

class SingleInstance {
 public:
  using Handler = std::function<void(ForwardedStart)>;

  // This start is the running instance: the socket is bound. `on_start` runs on the listener's own thread for
  // every start handed over by a process of the same user; the desktop layer moves it to the main thread.
  struct Primary {
    std::unique_ptr<SingleInstance> instance;
  };
  // Another instance runs and has received this start's arguments: end the process without a window.
  struct HandedOver {};

  // Becomes the running instance for `identifier` or hands `start` to it. Error: the socket could not be set up
  // (the caller then runs as a program of its own).
  static std::expected<std::variant<Primary, HandedOver>, std::string> acquire(const std::string& identifier,
                                                                              const ForwardedStart& start,
                                                                              Handler on_start);

  ~SingleInstance();  // release()
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening, removes the socket and gives up the instance lock, so that a process started next (the
  // restart after an update) becomes the running instance instead of handing itself to this one. Idempotent.
  void release();

  const std::filesystem::path& socket_path() const { return m_socket_path; }

 private:
  SingleInstance() = default;
  void listen_loop();

  std::filesystem::path m_socket_path;
  int m_lock_fd = -1;
  int m_listen_fd = -1;
  int m_wake[2] = {-1, -1};
  Handler m_on_start;
  std::thread m_thread;
};

}  // namespace platform
