#include "src/sftp/channel.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <cstdint>

#include "src/ssh/channel.hpp"

namespace sftp {

namespace {

// What libssh 0.10 reads from the socket per poll() (its MAX_BUF_SIZE): a read that got this much most likely
// left more behind.
constexpr std::uint64_t libssh_read_size = 4096;

std::string ssh_error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text && *text ? text : "errore sconosciuto";
}

class ChannelTransport final : public Transport {
 public:
  ChannelTransport(ssh::ConnectedSession session, ssh_channel channel)
      : m_session(std::move(session)), m_channels{channel, nullptr} {
    watch(0);
  }
  ~ChannelTransport() override { close(); }

  int read_fd() const override { return ssh_get_fd(m_session.get()); }

  long write_some(int lane, const char* data, std::size_t size) override {
    int n = ssh_channel_write(m_channels[lane], data, static_cast<std::uint32_t>(size));
    if (n == SSH_ERROR) return fail();
    m_flush_pending = ssh::output_waits(m_session.get());
    return n < 0 ? 0 : n;
  }

  long read_some(int lane, char* buffer, std::size_t size) override {
    const auto& stream = m_session.handle->stream_count();
    auto before = stream.in_bytes;
    long n = read_lane(lane, buffer, size);
    m_stream_full = stream.in_bytes - before >= libssh_read_size;
    return n;
  }

  bool input_waiting(int lane) override { return m_lanes[lane].arrived; }
  bool read_again() override { return m_stream_full; }
  bool wants_write() override { return m_flush_pending; }
  // A window adjust read in along with other messages leaves nothing for poll() to wake on.
  bool can_take_more(int lane) override {
    return !m_flush_pending && ssh_channel_window_size(m_channels[lane]) > 0;
  }

  bool start_lane() override {
    if (m_channels[1] || !(m_channels[1] = ssh_channel_new(m_session.get()))) return false;
    watch(1);
    m_lane_requested = false;
    return true;
  }

  // The session is non-blocking here: both steps answer SSH_AGAIN until the server's reply has come in, and are
  // called again with the same arguments.
  int poll_lane() override {
    if (!m_channels[1]) return -1;
    if (!m_lane_requested) {
      int rc = ssh_channel_open_session(m_channels[1]);
      if (rc == SSH_AGAIN) return 0;
      if (rc != SSH_OK) return drop_lane();
      m_lane_requested = true;
    }
    int rc = ssh_channel_request_subsystem(m_channels[1], "sftp");
    if (rc == SSH_AGAIN) return 0;
    if (rc != SSH_OK) return drop_lane();
    return 1;
  }

  void close() override {
    if (!m_channels[0]) return;
    // The disconnect below ends every channel on the server too.
    for (auto& channel : m_channels)
      if (channel) ssh_channel_free(channel), channel = nullptr;
    ssh::disconnect(m_session);
    m_session = {};
  }

  std::string failure() const override { return m_failure; }
  std::string identification() const override { return m_identification; }

 private:
  long read_lane(int lane, char* buffer, std::size_t size) {
    if (m_flush_pending) m_flush_pending = ssh::output_waits(m_session.get());
    ssh_channel channel = m_channels[lane];
    auto& l = m_lanes[lane];
    l.arrived = false;
    // A read asking more than the receive window has left first widens the window to that count: a large count
    // keeps a download from being held by a small window. But each widening is a message the server must take
    // in, so the full count is asked only once half of the window is used; until then a read asks what is left.
    auto full = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    std::uint32_t ask = std::min(l.window, full);  // the caller's buffer may have shrunk since the widening
    if (ask < full / 2) ask = l.window = full;
    int n = ssh_channel_read_timeout(channel, buffer, ask, 0, 0);
    if (n == SSH_ERROR) return fail();
    if (n > 0) {
      l.buffered -= std::min<std::uint32_t>(l.buffered, static_cast<std::uint32_t>(n));
      return n;
    }
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel) || !ssh_is_connected(m_session.get())) {
      m_failure = "channel closed by the server";
      return -1;
    }
    return 0;
  }

  // Notes the arrival of a lane's data, whichever call took it in; the data stays for read_some.
  struct Lane {
    ssh_channel_callbacks_struct callbacks{};
    bool arrived = false;
    // What is left of the receive window since read_some last widened it (the data that came in since then is
    // taken off), and what the channel holds unread: the callback is told the whole unread length.
    std::uint32_t window = 0, buffered = 0;
  };
  void watch(int lane) {
    auto& l = m_lanes[lane];
    l = Lane{};
    ssh_callbacks_init(&l.callbacks);
    l.callbacks.userdata = &l;
    l.callbacks.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t len, int is_stderr,
                                           void* userdata) -> int {
      // The server process's standard error carries nothing of SFTP: taken and dropped as it comes, since libssh
      // keeps whatever a callback leaves, for as long as the channel lives.
      if (is_stderr) return static_cast<int>(len);
      auto& lane = *static_cast<Lane*>(userdata);
      lane.arrived = true;
      std::uint32_t fresh = len > lane.buffered ? len - lane.buffered : 0;
      lane.window -= std::min(lane.window, fresh);
      lane.buffered = len;
      return 0;
    };
    ssh_set_channel_callbacks(m_channels[lane], &l.callbacks);
  }

  long fail() {
    m_failure = ssh_error_text(m_session.get());
    return -1;
  }
  // Freeing closes a channel that is open; a refused one must not be closed (that close would name the
  // server's channel 0, the first lane).
  int drop_lane() {
    ssh_channel_free(m_channels[1]);
    m_channels[1] = nullptr;
    return -1;
  }
  ssh::ConnectedSession m_session;
  // Read once, while the opening thread still has the session to itself.
  const std::string m_identification = [this] {
    const char* banner = ssh_get_serverbanner(m_session.get());
    return std::string(banner ? banner : "");
  }();
  ssh_channel m_channels[2];
  Lane m_lanes[2];
  bool m_lane_requested = false;
  bool m_flush_pending = false;
  bool m_stream_full = false;  // the last read_some took in all that libssh asks of the socket at once
  std::string m_failure = "channel closed";
};

}  // namespace

std::expected<std::unique_ptr<Transport>, lib::CommandError> open_channel(ssh::ConnectedSession session) {
  ssh_session s = session.get();
  ssh_set_blocking(s, 1);
  ssh_channel channel = ssh_channel_new(s);
  if (!channel || ssh_channel_open_session(channel) != SSH_OK) {
    std::string text = ssh_error_text(s);
    if (channel) ssh_channel_free(channel);
    return std::unexpected(lib::CommandError{"Impossibile aprire il canale: %@", text});
  }
  if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    std::string text = ssh_error_text(s);
    bool refused = ssh_is_connected(s) && ssh_channel_is_open(channel);
    ssh_channel_free(channel);
    // A server that answers the request with a refusal has no SFTP; a request that could not go is a channel
    // failure.
    if (refused) return std::unexpected(lib::CommandError{"Il server non offre il sottosistema SFTP: %@", text});
    return std::unexpected(lib::CommandError{"Impossibile aprire il canale: %@", text});
  }
  ssh_set_blocking(s, 0);
  return std::make_unique<ChannelTransport>(std::move(session), channel);
}

}  // namespace sftp
