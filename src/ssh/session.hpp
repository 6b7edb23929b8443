#pragma once
// An SSH session over a descriptor of ours, the result of a connect, the jump-host tunnels under it, and the
// one way every owner ends them.
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/ssh/net.hpp"

namespace ssh {

// Shuts a session's stream down from any thread, for as long as the cutter lives: after the session has been
// closed it does nothing. Ends every blocking libssh call on the session at once.
class StreamCutter {
 public:
  void operator()() const;

 private:
  friend class Session;
  struct State {
    std::mutex mutex;
    int fd = -1;  // -1 once the session is closed
  };
  std::shared_ptr<State> m_state;
};

// One libssh session over a stream we opened. libssh reads and writes a duplicate of our descriptor (it may
// close that duplicate on an error; ours stays for abort()). Use from one thread at a time.
class Session {
 public:
  // A fresh session over `stream` (taken over); null when libssh cannot allocate one.
  static std::unique_ptr<Session> create(Socket stream);
  ~Session();  // close()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Null once closed.
  ssh_session get() const { return m_session; }
  // What libssh has counted on this session since its creation: bytes read from and written to the stream, and
  // packets taken in and sent. Owners read them; nobody installs other counters.
  const ssh_counter_struct& stream_count() const { return m_stream_count; }
  const ssh_counter_struct& packet_count() const { return m_packet_count; }
  // Our descriptor of the stream (the same socket libssh uses); -1 once closed.
  int stream_fd() const { return m_stream.fd(); }
  // Runs ssh_connect; afterwards libssh holds its duplicate until the session is closed.
  int connect();

  // The one close path. Sends SSH_MSG_DISCONNECT (reason 11, by application, with `description`) while the
  // connection is up, then frees the libssh session with every channel of it and closes both descriptors.
  // Never waits for the peer. Idempotent; the owner's thread. ssh_channel handles of this session are invalid
  // afterwards: free them before, or drop them.
  void disconnect(std::string_view description);
  // The same without the disconnect message (a session that ends quietly, such as a jump host's).
  void close();

  // Ends every blocking call on this session now (any thread, while the session lives).
  void abort() const { m_cutter(); }
  // The same as an object that may outlive the session (for stop callbacks and close hooks).
  StreamCutter cutter() const { return m_cutter; }

 private:
  Session() = default;
  void end(const std::string* description);
  ssh_session m_session = nullptr;
  Socket m_stream;
  int m_lib_fd = -1;
  bool m_connect_called = false;
  StreamCutter m_cutter;
  ssh_counter_struct m_stream_count{}, m_packet_count{};
};

// A jump host's session carrying one tunnel: a direct-tcpip channel joined to one end of a socket pair. Once
// started, a pump thread of its own owns the session and moves bytes both ways; the other end of the pair is
// the stream of the next hop.
class JumpHop {
 public:
  JumpHop(std::unique_ptr<Session> session, ssh_channel channel, Socket local);
  ~JumpHop();  // close()
  JumpHop(const JumpHop&) = delete;
  JumpHop& operator=(const JumpHop&) = delete;
  // `received` counts the bytes arriving on this hop's own stream (for its keepalive rule).
  void start(std::function<std::uint64_t()> received);
  Session& session() { return *m_session; }
  // Bytes the tunnel has delivered to the next hop so far (any thread).
  std::uint64_t delivered() const { return m_delivered.load(std::memory_order_relaxed); }
  // Ends the tunnel: once the next hop has closed its stream, the pump passes on what that hop wrote last
  // (its disconnect message) and stops (within 2 s); then the channel is freed and the session closed.
  void close();

 private:
  void pump(std::stop_token stop, std::function<std::uint64_t()> received);
  std::atomic<std::uint64_t> m_delivered{0};
  std::unique_ptr<Session> m_session;
  ssh_channel m_channel;
  Socket m_local;
  std::mutex m_done_mutex;
  std::condition_variable m_done_cv;
  bool m_done = false;
  std::jthread m_thread;
};

// An authenticated session and the jump hosts that carry it (first hop first). Dropping it closes the session
// (without a disconnect message) and then every jump host.
struct ConnectedSession {
  ConnectedSession() = default;
  ConnectedSession(ConnectedSession&&) = default;
  ConnectedSession& operator=(ConnectedSession&& other) noexcept;  // closes what this held first
  ~ConnectedSession();

  std::string serverId;
  std::vector<std::unique_ptr<JumpHop>> jumps;
  std::unique_ptr<Session> handle;

  ssh_session get() const { return handle ? handle->get() : nullptr; }

  // The one close path of a connection: SSH_MSG_DISCONNECT with `description` on the session, every
  // descriptor closed, then the jump hosts ended, last hop first. Never waits for a peer beyond the
  // tunnels' short hand-over. Idempotent; the owner's thread.
  void disconnect(std::string_view description);
  // The same without the disconnect message.
  void close();
};

// The same as session.disconnect(description).
inline void disconnect(ConnectedSession& session, std::string_view description = {}) { session.disconnect(description); }

}  // namespace ssh
