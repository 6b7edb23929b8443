#pragma once
// An SSH server of our own, on libssh's server side, for the one thing OpenSSH's sshd never does: pass an sftp
// subsystem's standard error on to the client (sshd reads a subsystem's standard error and drops it; other
// servers send it). Behind its channel runs OpenSSH's own sftp-server; beside it the server fills the channel's
// standard error with zeros for as long as the client's window takes them. Any password is let in; it serves one
// connection.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace sftptest {

class NoisyServer {
 public:
  NoisyServer() {
    m_bind = ssh_bind_new();
    ssh_key key = nullptr;
    if (!m_bind || ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return;
    int no = 0;
    unsigned any_port = 0;
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it now
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_BINDPORT, &any_port);
    if (ssh_bind_listen(m_bind) != SSH_OK) return;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(ssh_bind_get_fd(m_bind), reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~NoisyServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_bind) ssh_bind_free(m_bind);
  }
  NoisyServer(const NoisyServer&) = delete;
  NoisyServer& operator=(const NoisyServer&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return m_port; }
  // Bytes of standard error sent so far.
  std::uint64_t stderr_sent() const { return m_stderr_sent.load(); }
  // The connection has ended (the client went away).
  bool ended() const { return m_ended.load(); }

 private:
  void serve() {
    pollfd listening{ssh_bind_get_fd(m_bind), POLLIN, 0};
    while (!m_stop && ::poll(&listening, 1, 50) == 0) {
    }
    if (m_stop) return;
    ssh_session session = ssh_new();
    if (ssh_bind_accept(m_bind, session) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK)
      if (ssh_channel channel = open_subsystem(session)) {
        pump(session, channel);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
      }
    ssh_disconnect(session);
    ssh_free(session);
    m_ended = true;
  }

  // Lets any password in, takes one session channel and its request for the "sftp" subsystem.
  static ssh_channel open_subsystem(ssh_session session) {
    ssh_channel channel = nullptr;
    while (ssh_message message = ssh_message_get(session)) {
      bool started = false;
      int type = ssh_message_type(message), subtype = ssh_message_subtype(message);
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        ssh_message_auth_reply_success(message, 0);
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(message);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
        channel = ssh_message_channel_request_open_reply_accept(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM && channel &&
                 std::string(ssh_message_channel_request_subsystem(message)) == "sftp") {
        ssh_message_channel_request_reply_success(message);
        started = true;
      } else {
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
      if (started) return channel;
    }
    if (channel) ssh_channel_free(channel);
    return nullptr;
  }

  // Moves the SFTP stream between the channel and the sftp-server, and fills the window that is left with
  // standard error, until either side ends.
  void pump(ssh_session session, ssh_channel channel) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return (void)(::close(to_child[0]), ::close(to_child[1]));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = "/usr/lib/openssh/sftp-server";
    char* argv[] = {program, nullptr};
    pid_t child = -1;
    int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    int in = to_child[1], out = from_child[0];
    ::fcntl(in, F_SETFL, O_NONBLOCK);
    ::fcntl(out, F_SETFL, O_NONBLOCK);
    ssh_set_blocking(session, 0);
    std::string to_server, to_client;
    const std::string zeros(32768, '\0');
    char buffer[65536];
    while (spawned == 0 && !m_stop) {
      int got = to_server.size() < (1 << 20) ? ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0) : 0;
      if (got == SSH_ERROR) break;
      if (got < 0) got = 0;  // SSH_AGAIN: nothing yet
      if (got > 0) to_server.append(buffer, static_cast<std::size_t>(got));
      // What came besides data (window adjusts, the end) is taken in also while the data waits.
      if (got == 0 && ssh_channel_poll(channel, 0) == SSH_ERROR) break;
      if (got == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel) || !ssh_is_connected(session)))
        break;
      if (!to_server.empty()) {
        auto n = ::write(in, to_server.data(), to_server.size());
        if (n > 0) to_server.erase(0, static_cast<std::size_t>(n));
      }
      if (to_client.size() < (1 << 20)) {
        auto n = ::read(out, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) to_client.append(buffer, static_cast<std::size_t>(n));
      }
      // The server's replies first; standard error takes what room the window has left.
      std::uint32_t room = ssh_channel_window_size(channel);
      if (!to_client.empty() && room > 0) {
        int n = ssh_channel_write(channel, to_client.data(), std::min<std::uint32_t>(room, to_client.size()));
        if (n == SSH_ERROR) break;
        if (n > 0) to_client.erase(0, static_cast<std::size_t>(n));
      } else if (room > 0) {
        int n = ssh_channel_write_stderr(channel, zeros.data(), std::min<std::uint32_t>(room, zeros.size()));
        if (n == SSH_ERROR) break;
        if (n > 0) m_stderr_sent += static_cast<std::uint64_t>(n);
      }
      pollfd fds[3] = {{ssh_get_fd(session), POLLIN, 0},
                       {out, POLLIN, 0},
                       {in, to_server.empty() ? short(0) : short(POLLOUT), 0}};
      // Without room in the window, only the client's adjust (input) moves anything on.
      bool busy = ssh_channel_window_size(channel) > 0 || !to_server.empty();
      ::poll(fds, 3, busy ? 0 : 50);
    }
    ::close(in);
    ::close(out);
    if (child > 0) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
  }

  ssh_bind m_bind = nullptr;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false}, m_ended{false};
  std::atomic<std::uint64_t> m_stderr_sent{0};
  std::thread m_thread;
};

}  // namespace sftptest
