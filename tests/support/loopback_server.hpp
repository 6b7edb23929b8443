#pragma once
// A TCP server on a loopback address for forwarding tests and benchmarks: one thread with poll(), any number of
// connections at once.
//
//   echo:   every byte comes back; the end of the client's input ends the reply.
//   http:   after the request's blank line, a response whose body names the server (no length: the body ends
//           with the connection), then the end.
//   sink:   takes everything until the client's end of input, then answers "done" and ends.
//   source: sends `size` bytes of a fixed pattern at once, then ends.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace support {

class LoopbackServer {
 public:
  enum class Mode { echo, http, sink, source };
  // On 127.0.0.1 (or ::1) at a free port; null when it cannot listen.
  static std::unique_ptr<LoopbackServer> start(Mode mode, bool ipv6 = false, std::uint64_t size = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // The body of every HTTP response of this server.
  const std::string& body() const { return m_body; }
  // Connections open now.
  int open_connections() const { return m_open.load(); }
  // The byte at `offset` of what a source sends.
  static char pattern(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

 private:
  LoopbackServer() = default;
  void loop();
  Mode m_mode = Mode::echo;
  std::uint64_t m_size = 0;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::string m_body;
  std::atomic<int> m_open{0};
  std::thread m_thread;
};

// Opens `clients` connections to 127.0.0.1:port at once; each sends `preface` and `size` bytes of its own, ends
// its side, and reads until the other side ends. Counts the connections that received `reply_prefix`
// followed by exactly their own bytes (an echo through whatever sits at the port). Gives up after 60 s.
int echo_burst(std::uint16_t port, int clients, std::size_t size, const std::string& preface = {},
               const std::string& reply_prefix = {});

}  // namespace support
