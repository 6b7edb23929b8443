#pragma once
// Non-blocking writes to a channel, for the thread that owns a session in non-blocking mode.
//
//   ssh::ChannelWriter writer(channel);
//   writer.push(bytes);                  // queued, never waits
//   if (!writer.flush()) -> connection gone
//   poll(): POLLIN on ssh_get_fd(session) (a window adjust arrives as input), POLLOUT as well while
//           ssh_get_poll_flags(session) & SSH_WRITE_PENDING
#include <libssh/libssh.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ssh {

// Whether bytes for the server still wait in libssh; sends what the socket takes now, never waits, and may take
// packets in (callers serve those before they wait). libssh's SSH_WRITE_PENDING cannot tell: it only says that
// POLLOUT is asked for, and libssh keeps asking while input keeps coming, so through a download it stays set.
bool output_waits(ssh_session session);

class ChannelWriter {
 public:
  explicit ChannelWriter(ssh_channel channel) : m_channel(channel) {}

  // Queues bytes behind those not yet sent.
  void push(std::string_view bytes);
  // Sends queued bytes as far as the peer's window allows and libssh has nothing of its own waiting for the
  // socket (so that what libssh buffers stays below one window). Never waits. False when the connection can no
  // longer take data.
  bool flush();
  // Bytes queued and not yet handed to libssh.
  std::size_t queued() const { return m_queue.size() - m_sent; }

 private:
  ssh_channel m_channel;
  std::string m_queue;
  std::size_t m_sent = 0;  // bytes at the front of m_queue already sent
};

}  // namespace ssh
