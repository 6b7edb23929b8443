#include "src/sessions/session.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <libssh/callbacks.h>

#include "src/settings/settings.hpp"
#include "src/ssh/channel.hpp"
#include "src/ssh/profile.hpp"
#include "src/ssh/users.hpp"

namespace sessions {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pause before a reconnect attempt, and how many attempts follow one lost connection.
constexpr auto reconnect_wait = 3s;
constexpr std::uint32_t reconnect_attempts = 3;
// The shell gets a moment to print its prompt before the start-up script is typed.
constexpr auto startup_delay = 400ms;
// Output the channel already holds goes out as one event, up to this much (a fast stream then makes a few
// large events instead of thousands of small ones, and one event never grows without bound).
constexpr std::size_t max_event_bytes = 256 * 1024;

class TerminalPrompter final : public ssh::Prompter {
 public:
  TerminalPrompter(RegistryHandle registry, std::string id) : m_registry(std::move(registry)), m_id(std::move(id)) {}
  ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token stop) override {
    return prompt_ask(m_registry, m_id, std::move(form), stop);
  }

 private:
  RegistryHandle m_registry;
  std::string m_id;
};

struct Task {
  RegistryHandle registry;
  std::string id;
  std::uint64_t number;  // owner mark of the tab's slot
  archive::Connection connection;
  InputReceiver input;
  std::optional<std::string> startup;
  Connector connect;
  std::chrono::milliseconds keepalive_interval;
};

enum class Outcome { idle, lost, failed };

struct AttemptResult {
  Outcome outcome = Outcome::idle;
  lib::CommandError error{"Connessione interrotta."};
  bool connected = false;
};

struct ChannelDeleter {
  void operator()(ssh_channel channel) const {
    ssh_set_blocking(ssh_channel_get_session(channel), 0);  // the close message goes out without a wait
    ssh_channel_free(channel);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// How the shell signalled its end, collected by libssh's callbacks on the task's own thread while it takes in
// the socket's messages. Output stays in the channel until the loop reads it, so that the channel's window
// (and so what the server may send) shrinks while the tab cannot take more.
struct Shell {
  bool ended = false;  // EOF, close or exit status seen
  // Something for the channel came in. Any libssh call (a write, the keepalive, reading the other stream) may
  // take in packets; what it took is no longer on the socket, so the loop must not wait on the socket for it.
  bool arrived = false;
};

void on_shell_eof(ssh_session, ssh_channel, void* user) {
  static_cast<Shell*>(user)->ended = static_cast<Shell*>(user)->arrived = true;
}
void on_shell_close(ssh_session, ssh_channel, void* user) {
  static_cast<Shell*>(user)->ended = static_cast<Shell*>(user)->arrived = true;
}
void on_shell_exit_status(ssh_session, ssh_channel, int, void* user) {
  static_cast<Shell*>(user)->ended = static_cast<Shell*>(user)->arrived = true;
}
// Leaves the data in the channel (0 bytes taken): the loop reads it when it is ready for it.
int on_shell_data(ssh_session, ssh_channel, void*, uint32_t, int, void* user) {
  static_cast<Shell*>(user)->arrived = true;
  return 0;
}

std::string error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text && *text ? text : "errore sconosciuto";
}

void store_size(Task& t, std::uint32_t cols, std::uint32_t rows) {
  std::lock_guard lock(t.registry->slots_mutex);
  auto it = t.registry->slots.find(t.id);
  if (it != t.registry->slots.end() && it->second.task == t.number) {
    it->second.cols = cols;
    it->second.rows = rows;
  }
}

// Between attempts: typing is dropped, a resize is kept for the next shell. False when the tab is to end.
bool take_input_while_waiting(Task& t) {
  for (;;) {
    auto next = t.input.try_next();
    if (next.status == InputReceiver::Status::empty) return true;
    if (next.status == InputReceiver::Status::closed) return false;
    switch (next.input.kind) {
      case TerminalInput::Kind::close: return false;
      case TerminalInput::Kind::resize: store_size(t, next.input.cols, next.input.rows); break;
      case TerminalInput::Kind::data: break;
    }
  }
}

// Waits out the pause before a reconnect. False when the tab is to end.
bool wait_before_reconnect(Task& t, std::stop_token stop) {
  auto deadline = Clock::now() + reconnect_wait;
  for (;;) {
    if (stop.stop_requested() || !take_input_while_waiting(t)) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    pollfd pfd{t.input.wake_fd(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

std::string subtitle_of(const archive::Connection& connection) {
  std::string user = ssh::resolve_user(connection);
  return user.empty() ? connection.host : user + "@" + connection.host;
}

// Reads the shell's output that the channel holds into `out`, up to `limit` bytes in all. False when the
// connection failed.
bool read_output(ssh_channel channel, std::string& out, std::size_t limit) {
  char buffer[65536];
  for (int is_stderr : {0, 1}) {
    while (out.size() < limit) {
      auto want = static_cast<std::uint32_t>(std::min(sizeof buffer, limit - out.size()));
      int n = ssh_channel_read_nonblocking(channel, buffer, want, is_stderr);
      if (n == SSH_ERROR) return false;
      if (n <= 0) break;  // nothing more now, or the end of the stream
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// The session loop of one attempt. Sets `lost` when the connection is gone without the shell having ended.
// The session is non-blocking: input goes out as the channel's window allows, while output keeps being
// delivered, the keepalive runs and a Close is honoured.
void session_loop(Task& t, const LiveSession& live, ssh_channel channel, Shell& shell, bool& lost,
                  std::stop_token stop) {
  ssh_session session = live.session;
  ssh_set_blocking(session, 0);
  std::optional<ssh::Keepalive> keepalive;
  if (live.received) keepalive.emplace(session, live.received, t.keepalive_interval);
  bool startup_pending = t.startup && !t.startup->empty();
  Clock::time_point startup_due = Clock::now() + startup_delay;
  ssh::ChannelWriter writer(channel);
  std::string output;
  output.reserve(max_event_bytes);
  std::unique_ptr<ssh_event_struct, decltype(&ssh_event_free)> event(ssh_event_new(), ssh_event_free);
  if (!event || ssh_event_add_session(event.get(), session) != SSH_OK) {
    lost = true;
    return;
  }
  struct Detach {
    ssh_event event;
    ssh_session session;
    ~Detach() { ssh_event_remove_session(event, session); }
  } detach{event.get(), session};

  for (;;) {
    shell.arrived = false;
    // Takes in what the socket holds and sends what libssh holds back, both without waiting. A channel whose
    // end was signalled is read no more, so its closing messages arrive only this way.
    ssh_event_dopoll(event.get(), 0);
    // Output: what has come in, as one event of at most max_event_bytes.
    if (!read_output(channel, output, max_event_bytes)) {
      lost = !shell.ended;
      return;
    }
    bool more_output = output.size() >= max_event_bytes;
    if (!output.empty()) {
      push_output(t.registry, t.id, t.number, output);
      output.clear();
    }
    // The channel has no more messages: closed by the server, or the connection is gone.
    if (ssh_channel_is_closed(channel) || !ssh_is_connected(session)) {
      lost = !shell.ended;
      return;
    }

    // Input from the tab: taken in whole (a Close behind a long paste is seen at once), sent as the window
    // allows.
    for (;;) {
      auto next = t.input.try_next();
      if (next.status == InputReceiver::Status::empty) break;
      if (next.status == InputReceiver::Status::closed) return;
      auto& input = next.input;
      if (input.kind == TerminalInput::Kind::close) return;
      if (input.kind == TerminalInput::Kind::resize) {
        store_size(t, input.cols, input.rows);
        ssh_channel_change_pty_size(channel, static_cast<int>(input.cols), static_cast<int>(input.rows));
        continue;
      }
      writer.push(input.bytes);
    }
    if (stop.stop_requested()) return;
    if (startup_pending && Clock::now() >= startup_due) {
      writer.push(script_keystrokes(*t.startup));
      startup_pending = false;
    }
    if (!writer.flush()) {
      lost = true;
      return;
    }

    // A server that stays silent through the keepalive rule is gone.
    if (keepalive && !keepalive->tick()) {
      lost = true;
      return;
    }

    std::optional<Clock::time_point> wake;
    if (keepalive) wake = keepalive->deadline();
    if (startup_pending && (!wake || startup_due < *wake)) wake = startup_due;
    int timeout = -1;
    if (more_output || shell.arrived) {
      timeout = 0;
    } else if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    short events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd fds[2] = {{ssh_get_fd(session), events, 0}, {t.input.wake_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
  }
}

AttemptResult run_attempt(Task& t, std::stop_token stop) {
  AttemptResult result;
  TerminalPrompter prompter(t.registry, t.id);

  // The connect blocks; a Close, a closed queue or the end of the program abandons it.
  std::stop_source abandon;
  std::stop_callback on_stop(stop, [&abandon] { abandon.request_stop(); });
  t.input.on_close([abandon]() mutable { abandon.request_stop(); });
  auto connected = t.connect(t.connection, prompter, abandon.get_token());
  t.input.on_close({});
  if (abandon.stop_requested() || !take_input_while_waiting(t)) return result;  // idle
  if (!connected) {
    result.outcome = Outcome::failed;
    result.error = connected.error();
    return result;
  }
  ssh_session session = connected->session;
  ssh_set_blocking(session, 1);  // the set-up requests below wait for their answers (within the session's timeout)

  // A Close while the shell is being set up cuts the connection short; the tab then ends idle.
  auto closing = std::make_shared<std::atomic<bool>>(false);
  t.input.on_close([closing, abort = connected->abort] {
    closing->store(true);
    if (abort) abort();
  });
  auto fail = [&](lib::CommandError error) {
    t.input.on_close({});
    if (!closing->load()) {
      result.outcome = Outcome::failed;
      result.error = std::move(error);
    }
    return result;
  };
  // Declared before the channel: closing the channel takes in messages, which reach these callbacks.
  Shell shell;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &shell;
  callbacks.channel_eof_function = on_shell_eof;
  callbacks.channel_close_function = on_shell_close;
  callbacks.channel_exit_status_function = on_shell_exit_status;
  callbacks.channel_data_function = on_shell_data;
  ssh_callbacks_init(&callbacks);
  Channel channel(ssh_channel_new(session));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK)
    return fail({"Impossibile aprire il canale: %@", error_text(session)});
  ssh_set_channel_callbacks(channel.get(), &callbacks);

  for (const auto& variable : ssh::read_host_profile(t.connection.extra).environment)
    ssh_channel_request_env(channel.get(), variable.name.c_str(), variable.value.c_str());  // refusals are fine
  auto term = settings::load_settings().term;
  if (ssh_channel_request_pty_size(channel.get(), term.c_str(), 80, 24) != SSH_OK)
    return fail({"%@: %@", "Richiesta PTY fallita", error_text(session)});
  if (ssh_channel_request_shell(channel.get()) != SSH_OK)
    return fail({"%@: %@", "Avvio della shell fallito", error_text(session)});

  // The tab's size, including a resize that came while connecting.
  std::uint32_t cols = 80, rows = 24;
  {
    std::lock_guard lock(t.registry->slots_mutex);
    auto it = t.registry->slots.find(t.id);
    if (it != t.registry->slots.end()) cols = it->second.cols, rows = it->second.rows;
  }
  if (!(cols == 80 && rows == 24) && cols != 0 && rows != 0)
    ssh_channel_change_pty_size(channel.get(), static_cast<int>(cols), static_cast<int>(rows));

  t.input.on_close({});
  if (closing->load()) return result;  // idle
  set_state(t.registry, t.id, t.number, TerminalConnState::connected(subtitle_of(t.connection)));
  result.connected = true;

  bool lost = false;
  session_loop(t, *connected, channel.get(), shell, lost, stop);
  ssh_remove_channel_callbacks(channel.get(), &callbacks);
  channel.reset();
  if (connected->disconnect) {
    connected->disconnect("Ortivane: chiusura");
  } else {
    ssh_session_set_disconnect_message(session, "Ortivane: chiusura");
    ssh_disconnect(session);
  }
  result.outcome = lost ? Outcome::lost : Outcome::idle;
  return result;
}

void run_task(Task& t, std::stop_token stop) {
  std::uint32_t attempts = 0;
  TerminalConnState final_state;
  for (;;) {
    auto result = run_attempt(t, stop);
    if (result.connected) attempts = 0;
    if (result.outcome == Outcome::idle) break;
    // A lost shell, or a reconnect attempt that failed, is tried again while the settings allow it.
    bool retry = attempts < reconnect_attempts &&
                 (result.outcome == Outcome::lost ? (attempts > 0 || result.connected) : attempts > 0) &&
                 settings::load_settings().autoreconnect;
    if (!retry) {
      final_state = TerminalConnState::failed(result.outcome == Outcome::lost
                                                  ? lib::CommandError{"Connessione interrotta."}
                                                  : result.error);
      break;
    }
    ++attempts;
    set_state(t.registry, t.id, t.number, TerminalConnState::reconnecting(attempts));
    if (!wait_before_reconnect(t, stop)) break;  // idle
    set_state(t.registry, t.id, t.number, TerminalConnState::connecting());
  }

  bool own = false;
  {
    std::lock_guard lock(t.registry->slots_mutex);
    auto it = t.registry->slots.find(t.id);
    if (it == t.registry->slots.end()) {
      own = true;  // the tab was closed: its windows still learn how it ended
    } else if (it->second.task == t.number) {
      own = true;
      it->second.input.reset();
      it->second.prompt.reset();
      it->second.state = final_state;
    }
  }
  if (!own) return;  // a newer session owns the tab now
  emit_prompt(t.registry, t.id, nullptr);
  t.registry->sink->emit("terminal-state", {{"id", t.id}, {"state", final_state.json()}});
}

}  // namespace

void start_session(const RegistryHandle& registry, const std::string& id, archive::Connection connection,
                   SessionOptions options) {
  std::uint64_t number;
  std::optional<InputReceiver> receiver;
  {
    std::lock_guard lock(registry->slots_mutex);
    auto& slot = registry->slots[id];
    if (slot.state.busy()) return;
    {
      std::lock_guard tasks(registry->tasks_mutex);
      if (registry->closing) return;
      number = registry->next_task++;
    }
    auto [sender, queue] = make_input_queue();
    slot.input = std::move(sender);  // a previous sender goes, which closes its old queue
    receiver.emplace(std::move(queue));
    slot.screen.clear();
    slot.cols = options.cols;
    slot.rows = options.rows;
    slot.name = connection.name;
    slot.task = number;
    // Marked busy at once, so that a second connect for the tab finds it taken.
    slot.state = TerminalConnState::connecting();
  }
  push_output(registry, id, number, "\x1b" "c");  // full reset of every window's terminal
  set_state(registry, id, number, TerminalConnState::connecting());

  auto task = std::make_shared<Task>(Task{registry, id, number, std::move(connection), std::move(*receiver),
                                          std::move(options.startup),
                                          options.connect ? std::move(options.connect) : default_connector(),
                                          options.keepalive_interval});
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(registry->tasks_mutex);
  // Threads of finished tasks are joined here, so the list holds only live ones.
  std::erase_if(registry->tasks, [](auto& entry) {
    if (!entry.second->load()) return false;
    entry.first.join();
    return true;
  });
  registry->tasks.emplace_back(std::jthread([task, done](std::stop_token stop) {
                                 run_task(*task, stop);
                                 done->store(true);
                               }),
                               done);
}

}  // namespace sessions
