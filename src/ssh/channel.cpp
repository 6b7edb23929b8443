#include "src/ssh/channel.hpp"

#include <algorithm>
#include <cstdint>

namespace ssh {

namespace {
// Largest single write: one packet's worth, so that a write never waits for room in a smaller window.
constexpr std::size_t max_write = 32768;
}  // namespace

bool output_waits(ssh_session session) { return ssh_blocking_flush(session, 0) == SSH_AGAIN; }

void ChannelWriter::push(std::string_view bytes) {
  if (m_sent == m_queue.size()) {
    m_queue.clear();
    m_sent = 0;
  } else if (m_sent > (1u << 20) && m_sent > m_queue.size() / 2) {
    m_queue.erase(0, m_sent);  // keeps the sent front from growing without end
    m_sent = 0;
  }
  m_queue.append(bytes);
}

bool ChannelWriter::flush() {
  ssh_session session = ssh_channel_get_session(m_channel);
  while (m_sent < m_queue.size()) {
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) return true;  // the socket is full for now
    std::size_t window = ssh_channel_window_size(m_channel);
    if (window == 0) return true;  // the peer has not read yet
    auto n = std::min({window, m_queue.size() - m_sent, max_write});
    int written = ssh_channel_write(m_channel, m_queue.data() + m_sent, static_cast<std::uint32_t>(n));
    if (written == SSH_ERROR || written < 0) return false;
    if (written == 0) return true;
    m_sent += static_cast<std::size_t>(written);
  }
  m_queue.clear();
  m_sent = 0;
  return true;
}

}  // namespace ssh
