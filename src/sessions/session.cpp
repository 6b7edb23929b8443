#include "src/sessions/session.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <libssh/callbacks.h>

#include "src/settings/settings.hpp"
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
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// What the shell sent and signalled, collected by libssh's callbacks on the task's own thread while it takes
// in the socket's messages (in the session loop, and in any blocking call of this session).
struct Shell {
  bool ended = false;   // EOF, close or exit status seen
  std::string pending;  // output not yet sent to the tab
};

int on_shell_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* user) {
  static_cast<Shell*>(user)->pending.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);  // all taken: libssh opens the window again
}
void on_shell_eof(ssh_session, ssh_channel, void* user) { static_cast<Shell*>(user)->ended = true; }
void on_shell_close(ssh_session, ssh_channel, void* user) { static_cast<Shell*>(user)->ended = true; }
void on_shell_exit_status(ssh_session, ssh_channel, int, void* user) { static_cast<Shell*>(user)->ended = true; }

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

// Sends all of `bytes` as channel data. False when the connection can no longer take it.
bool write_all(ssh_channel channel, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = std::min<std::size_t>(bytes.size(), 32768);
    int written = ssh_channel_write(channel, bytes.data(), static_cast<std::uint32_t>(n));
    if (written == SSH_ERROR || written < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The session loop of one attempt. Sets `lost` when the connection is gone without the shell having ended.
void session_loop(Task& t, const LiveSession& live, ssh_channel channel, Shell& shell, bool& lost,
                  std::stop_token stop) {
  ssh_session session = live.session;
  std::optional<ssh::Keepalive> keepalive;
  if (live.received) keepalive.emplace(session, live.received, t.keepalive_interval);
  std::optional<std::string> startup_keys;
  Clock::time_point startup_due{};
  if (t.startup && !t.startup->empty()) {
    startup_keys = script_keystrokes(*t.startup);
    startup_due = Clock::now() + startup_delay;
  }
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

  bool socket_ready = true, input_ready = true;
  for (;;) {
    // Output: everything that has come in, as one event. Each round takes in what the socket holds (libssh
    // reads it in small pieces); the rounds stop when nothing more has come or the event is full.
    if (socket_ready) {
      std::size_t before;
      do {
        before = shell.pending.size();
        if (ssh_event_dopoll(event.get(), 0) == SSH_ERROR) break;
      } while (shell.pending.size() > before && shell.pending.size() < max_event_bytes);
    }
    if (!shell.pending.empty()) {
      push_output(t.registry, t.id, t.number, shell.pending);
      shell.pending.clear();
    }
    // The channel has no more messages: closed by the server, or the connection is gone.
    if (ssh_channel_is_closed(channel) || !ssh_is_connected(session)) {
      lost = !shell.ended;
      return;
    }

    // Input from the tab.
    while (input_ready) {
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
      if (!write_all(channel, input.bytes)) {
        lost = true;
        return;
      }
    }
    if (stop.stop_requested()) return;

    // A server that stays silent through the keepalive rule is gone.
    if (keepalive && !keepalive->tick()) {
      lost = true;
      return;
    }

    int timeout = shell.pending.empty() ? -1 : 0;  // output taken in while writing goes out at once
    if (keepalive && timeout != 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(keepalive->deadline() - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    if (startup_keys) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(startup_due - Clock::now());
      if (left.count() <= 0) {
        write_all(channel, *startup_keys);  // a failure shows up as a lost connection on the next round
        startup_keys.reset();
        timeout = 0;
      } else if (timeout != 0) {
        timeout = timeout < 0 ? static_cast<int>(left.count()) : std::min(timeout, static_cast<int>(left.count()));
      }
    }
    pollfd fds[2] = {{ssh_get_fd(session), POLLIN, 0}, {t.input.wake_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
    socket_ready = fds[0].revents != 0 || timeout == 0;
    input_ready = fds[1].revents != 0;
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
  callbacks.channel_data_function = on_shell_data;
  callbacks.channel_eof_function = on_shell_eof;
  callbacks.channel_close_function = on_shell_close;
  callbacks.channel_exit_status_function = on_shell_exit_status;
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
  ssh_session_set_disconnect_message(session, "Ortivane: chiusura");
  // Through the owner: a disconnect sent past it would leave the connection's descriptor open for good.
  if (connected->disconnect) connected->disconnect();
  else ssh_disconnect(session);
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
