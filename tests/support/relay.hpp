#pragma once
// TCP stand-ins on 127.0.0.1 for tests.
//
// Relay: forwards every connection to 127.0.0.1:target; cut() drops all of them at once (a lost network).
// ScriptedServer: answers every connection with fixed bytes and then closes it (a server that dies during the
// handshake, a fake proxy reply).
// SilentPeer: a listener that is never served: the kernel completes the TCP handshake of up to 64 waiting
// connections and then nothing is said; dropping it resets them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A listening socket on 127.0.0.1 at a free port (written to `port`), or -1.
int listen_loopback(std::uint16_t& port);
// A connected socket to 127.0.0.1:port with TCP_NODELAY set, or -1.
int connect_loopback(std::uint16_t port);

class Relay {
 public:
  static std::unique_ptr<Relay> start(std::uint16_t target_port);
  ~Relay();
  std::uint16_t port() const { return m_port; }
  // Closes every relayed connection now; new connections are still relayed.
  void cut();
  // Stops moving bytes (both ways) while keeping every connection open: a peer that went silent.
  void freeze();
  // Connections accepted so far.
  int accepted() const { return m_accepted.load(); }

 private:
  void loop();
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::uint16_t m_target = 0;
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_cut{false};
  std::atomic<bool> m_frozen{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class ScriptedServer {
 public:
  // Each accepted connection gets `reply` (possibly empty), then is closed. With `read_first`, it first waits
  // for the client's first bytes (up to 5 s).
  static std::unique_ptr<ScriptedServer> start(std::string reply, bool read_first = false);
  ~ScriptedServer();
  std::uint16_t port() const { return m_port; }
  // Everything the clients sent before their connection was closed, in arrival order.
  std::string received();

 private:
  void loop();
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::string m_reply;
  bool m_read_first = false;
  std::mutex m_mutex;
  std::string m_received;
  std::thread m_thread;
};

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::uint16_t port() const { return m_port; }  // 0 when no listener could be made

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

}  // namespace support
