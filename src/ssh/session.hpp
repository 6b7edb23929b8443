#pragma once
// An SSH session over a descriptor of ours, the result of a connect, and the jump-host tunnels under it.
#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/ssh/net.hpp"

namespace ssh {

// One libssh session over a stream we opened. libssh reads and writes a duplicate of our descriptor; a
// shutdown() of ours (for a stop) ends its I/O at once. Use from one thread at a time.
class Session {
 public:
  // A fresh session over `stream` (taken over); null when libssh cannot allocate one.
  static std::unique_ptr<Session> create(Socket stream);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ssh_session get() const { return m_session; }
  // Our descriptor of the stream (the same socket libssh uses).
  int stream_fd() const { return m_stream.fd(); }
  // Runs ssh_connect; afterwards libssh owns its duplicate until disconnect().
  int connect();
  // Sends SSH_MSG_DISCONNECT (by application) and closes the stream. Idempotent.
  void disconnect();
  // Ends every blocking call on this session now (any thread).
  void abort() const;

 private:
  Session() = default;
  ssh_session m_session = nullptr;
  Socket m_stream;
  int m_lib_fd = -1;
  bool m_connect_called = false;
  bool m_disconnected = false;
};

// A jump host's session carrying one tunnel: a direct-tcpip channel joined to one end of a socket pair. Once
// started, a pump thread of its own owns the session and moves bytes both ways; the other end of the pair is
// the stream of the next hop.
class JumpHop {
 public:
  JumpHop(std::unique_ptr<Session> session, ssh_channel channel, Socket local);
  ~JumpHop();  // stops and joins the pump, then frees the channel and the session
  JumpHop(const JumpHop&) = delete;
  JumpHop& operator=(const JumpHop&) = delete;
  // `received` counts the bytes arriving on this hop's own stream (for its keepalive rule).
  void start(std::function<std::uint64_t()> received);
  Session& session() { return *m_session; }
  // Bytes the tunnel has delivered to the next hop so far (any thread).
  std::uint64_t delivered() const { return m_delivered.load(std::memory_order_relaxed); }

 private:
  void pump(std::stop_token stop, std::function<std::uint64_t()> received);
  std::atomic<std::uint64_t> m_delivered{0};
  std::unique_ptr<Session> m_session;
  ssh_channel m_channel;
  Socket m_local;
  std::jthread m_thread;
};

// An authenticated session and the jump hosts that carry it (first hop first). Dropping it closes the session
// and then every jump host.
struct ConnectedSession {
  ConnectedSession() = default;
  ConnectedSession(ConnectedSession&&) = default;
  ConnectedSession& operator=(ConnectedSession&&) = default;
  ~ConnectedSession();

  std::string serverId;
  std::vector<std::unique_ptr<JumpHop>> jumps;
  std::unique_ptr<Session> handle;

  ssh_session get() const { return handle ? handle->get() : nullptr; }
};

// Sends the disconnect on a connected session (outcome ignored).
void disconnect(ConnectedSession& session);

}  // namespace ssh
