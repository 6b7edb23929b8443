/*
 * Runs the life of SFTP tabs: connecting in the background, asking the user questions, holding the
 * open session and closing it again. connect() gives a tab a fresh generation and starts
 * session_task on its own thread; the task writes its result only while the slot still carries
 * that generation, so teardown() can disown it at once without waiting. Slots are guarded by
 * sessions_mutex, the thread list, the closing flag and the generation counter by tasks_mutex;
 * where both are needed, sessions_mutex is taken first. Events go out after the locks are
 * released.
 */
#include "src/sftp/registry.hpp"

#include <type_traits>

#include "src/sftp/channel.hpp"
#include "src/sftp/name_text.hpp"
#include "src/sftp/remote.hpp"
#include "src/ssh/connect.hpp"
#include "src/ssh/users.hpp"

namespace sftp {

// ---- records

namespace {

// One body serves both JSON types: the ordered one keeps insertion order, which is why "kind" is
// set first in each case.
template <class J>
J state_object(const SftpConnState& s) {
  J state;
  switch (s.kind) {
    case SftpConnState::Kind::idle: state["kind"] = "idle"; break;
    case SftpConnState::Kind::connecting: state["kind"] = "connecting"; break;
    case SftpConnState::Kind::connected:
      state["kind"] = "connected";
      state["subtitle"] = s.subtitle;
      state["home"] = name_text(s.home);
      break;
    case SftpConnState::Kind::failed:
      state["kind"] = "failed";
      // A failed state without a message still gets a text, the generic fallback.
      state["message"] =
          lib::command_error_as<J>(shown_error(s.message.value_or(lib::CommandError{"Connessione interrotta."})));
      break;
  }
  return state;
}

}  // namespace

nlohmann::json SftpConnState::json() const { return state_object<nlohmann::json>(*this); }
nlohmann::ordered_json SftpConnState::value() const { return state_object<nlohmann::ordered_json>(*this); }

// Each caller draws a ticket and waits until it is served. With ticket 0 holding the lock and 1
// and 2 waiting, unlock moves m_serving to 1, so 1 goes next whichever thread wakes first.
void OpLock::lock() {
  std::unique_lock lock(m_mutex);
  auto ticket = m_next++;
  m_cv.wait(lock, [&] { return m_serving == ticket; });
}

void OpLock::unlock() {
  {
    std::lock_guard lock(m_mutex);
    ++m_serving;
  }
  // All waiters share one condition variable, so waking just one could pick a thread whose ticket
  // is not up, and the right one would sleep on.
  m_cv.notify_all();
}

// ---- the registry

SftpRegistry::SftpRegistry(std::shared_ptr<lib::EventSink> sink, Connector connect)
    : m_handle(std::make_shared<detail::Registry>()) {
  m_handle->sink = std::move(sink);
  m_handle->connect = connect ? std::move(connect) : Connector([](const archive::Connection& c, ssh::Prompter& p,
                                                                  std::stop_token stop) {
    return ssh::connect(c, p, stop);
  });
}

// Shuts down in two steps: first the tabs' jobs, connects and sessions are told to end, then the
// threads are joined. Sessions are moved out under the lock but closed after it, since closing may
// take time.
SftpRegistry::~SftpRegistry() {
  std::vector<std::shared_ptr<SftpHandle>> open;
  {
    std::lock_guard lock(m_handle->sessions_mutex);
    for (auto& [id, slot] : m_handle->sessions) {
      slot.cancel->store(true);
      if (slot.stop) slot.stop->request_stop();
      if (slot.session) open.push_back(std::move(slot.session));
    }
  }
  for (auto& h : open) h->client->close();
  open.clear();
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks;
  {
    std::lock_guard lock(m_handle->tasks_mutex);
    // From here start_thread refuses new work, so the swapped list is complete. The joins happen
    // without tasks_mutex because an ending task may itself call start_thread through
    // close_session and needs that mutex.
    m_handle->closing = true;
    tasks.swap(m_handle->tasks);
  }
  for (auto& [thread, done] : tasks) {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
}

namespace {

// Runs `job` on a thread of its own that the registry joins when it ends; false when the registry is closing.
bool start_thread(const RegistryHandle& r, std::function<void(std::stop_token)> job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(r->tasks_mutex);
  if (r->closing) return false;
  // Finished threads are reaped whenever a new one starts. The flag is set after the job has
  // returned, so the join is short, and a job that starts another thread from within is not yet
  // marked and cannot join itself.
  std::erase_if(r->tasks, [](auto& entry) {
    if (!entry.second->load()) return false;
    entry.first.join();
    return true;
  });
  r->tasks.emplace_back(std::jthread([job = std::move(job), done](std::stop_token stop) {
                          job(stop);
                          done->store(true);
                        }),
                        done);
  return true;
}

void emit_prompt(const RegistryHandle& r, const std::string& id, const ssh::PromptRequest* prompt) {
  r->sink->emit("sftp-prompt", {{"id", id}, {"prompt", prompt ? ssh::prompt_request_json(*prompt) : nullptr}});
}

// Closes a session away from the caller's thread: the disconnect may wait on the network.
void close_session(const RegistryHandle& r, std::shared_ptr<SftpHandle> handle) {
  handle->client->close();
  // The extra shared_ptr lets copies of the job share one reference, so a single reset drops it.
  // Jobs that still hold the handle through live_session keep the client alive until they let go.
  auto shared = std::make_shared<std::shared_ptr<SftpHandle>>(std::move(handle));
  // When the registry is closing, the last reference goes here instead (the client joins its thread).
  start_thread(r, [shared](std::stop_token) { shared->reset(); });
}

// Asks through the tab for as long as the tab is still the one its connect task was started for: a tab torn
// down or connected again meanwhile has a newer generation, and a stale question never reaches it.
class SftpPrompter final : public ssh::Prompter {
 public:
  SftpPrompter(RegistryHandle r, std::string id, std::uint64_t generation)
      : m_r(std::move(r)), m_id(std::move(id)), m_generation(generation) {}
  ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token stop) override {
    ssh::PromptRequest request{ssh::new_prompt_id(), std::move(form)};
    // The pending answer is opened before the question becomes visible, so that even an immediate
    // reply finds somewhere to go.
    auto slot = m_r->prompts.open(request.promptId);
    if (!set_prompt(request)) {
      m_r->prompts.answer(request.promptId, std::nullopt);
      return std::nullopt;
    }
    emit_prompt(m_r, m_id, &request);
    auto answer = slot->wait(stop);
    if (stop.stop_requested()) return std::nullopt;  // the ending task clears the prompt
    if (set_prompt(std::nullopt)) emit_prompt(m_r, m_id, nullptr);
    return answer;
  }

 private:
  // False when the slot belongs to another task by now (then nothing is written).
  bool set_prompt(std::optional<ssh::PromptRequest> prompt) {
    std::lock_guard lock(m_r->sessions_mutex);
    // Uses find and not operator[], so a question for a closed tab does not bring its slot back.
    auto it = m_r->sessions.find(m_id);
    if (it == m_r->sessions.end() || it->second.generation != m_generation) return false;
    it->second.prompt = std::move(prompt);
    return true;
  }
  RegistryHandle m_r;
  std::string m_id;
  std::uint64_t m_generation;
};

std::string subtitle_of(const archive::Connection& connection) {
  std::string user = ssh::resolve_user(connection);
  return user.empty() ? connection.host : user + "@" + connection.host;
}

// Body of a connect thread: opens the SSH connection, starts SFTP on it, then publishes the result
// if the tab is still its own. Exactly one of handle and failure is set unless a stop came before
// the SFTP start.
void session_task(const RegistryHandle& r, const std::string& id, std::uint64_t generation,
                  const archive::Connection& connection, std::stop_token stop) {
  SftpPrompter prompter(r, id, generation);
  std::optional<lib::CommandError> failure;
  std::shared_ptr<SftpHandle> handle;
  std::string home;
  auto connected = r->connect(connection, prompter, stop);
  if (!stop.stop_requested()) {
    if (!connected) {
      failure = connected.error();
    } else {
      // A stop cuts the connection under the SFTP start (channel, version exchange, home folder): each of its
      // waits ends at once instead of at its time limit.
      std::optional<std::stop_callback<ssh::StreamCutter>> cut;
      // The cutter has to be taken before *connected is moved into open_channel below.
      if (connected->handle) cut.emplace(stop, connected->handle->cutter());
      Client::Options options;
      options.stop = stop;
      if (auto transport = open_channel(std::move(*connected)); !transport) {
        failure = transport.error();
      } else if (auto opened = open_client(std::move(*transport), options); !opened) {
        failure = opened.error();
      } else {
        handle = std::move(opened->first);
        home = std::move(opened->second);
      }
    }
  }
  // Read once, so that storing the session and choosing the final state below agree. A stop is
  // never withdrawn: if the SFTP start was skipped above, this is true too, and "connected" is not
  // announced without a handle.
  bool stopped = stop.stop_requested();

  // A tab closed or reconnected meanwhile belongs to someone else now: leave it alone and close what opened.
  bool own = false;
  {
    std::lock_guard lock(r->sessions_mutex);
    auto it = r->sessions.find(id);
    if (it != r->sessions.end() && it->second.generation == generation) {
      own = true;
      it->second.prompt.reset();
      // The task is over as far as the slot is concerned; a later teardown finds no stop and
      // treats the tab as having no connect to end.
      it->second.stop.reset();
      if (handle && !stopped) it->second.session = handle;
    }
  }
  // Owned but stopped happens when the stop came without a new generation, as from the registry's
  // destructor: the session is closed and the tab goes idle. When not owned, no event is sent,
  // since the tab shows someone else's state.
  if (!own || stopped) {
    if (handle) close_session(r, std::move(handle));
    if (!own) return;
  }
  emit_prompt(r, id, nullptr);
  if (stopped)
    set_state(r, id, SftpConnState::idle());
  else if (failure)
    set_state(r, id, SftpConnState::failed(std::move(*failure)));
  else
    set_state(r, id, SftpConnState::connected(subtitle_of(connection), home));
}

}  // namespace

// Creates the slot if the id is new. The event is sent from the caller's copy after unlocking, so
// a sink that calls back into the registry does not meet a held mutex.
void set_state(const RegistryHandle& r, const std::string& id, const SftpConnState& state) {
  {
    std::lock_guard lock(r->sessions_mutex);
    r->sessions[id].state = state;
  }
  r->sink->emit("sftp-state", {{"id", id}, {"state", state.json()}});
}

// State and question are copied under one lock, so they belong to the same moment. An unknown id
// gets a new slot and reads as idle with no question.
nlohmann::ordered_json snapshot(const RegistryHandle& r, const std::string& id) {
  SftpConnState state;
  std::optional<ssh::PromptRequest> prompt;
  {
    std::lock_guard lock(r->sessions_mutex);
    auto& slot = r->sessions[id];
    state = slot.state;
    prompt = slot.prompt;
  }
  nlohmann::ordered_json out;
  out["state"] = state.value();
  out["prompt"] = prompt ? ssh::prompt_request_value(*prompt) : nlohmann::ordered_json(nullptr);
  return out;
}

void deliver_answer(const RegistryHandle& r, const std::string& prompt_id, ssh::PromptAnswer answers) {
  r->prompts.answer(prompt_id, std::move(answers));
}

// Works in two passes. The first disowns the connect task by changing the generation; only then
// are its question answered and its stop requested, so that whatever the woken task does next no
// longer touches the tab. A tab that is idle or failed, with no session or task, keeps its state
// and sends no event.
void teardown(const RegistryHandle& r, const std::string& id) {
  std::optional<ssh::PromptRequest> prompt;
  bool was_connecting = false;
  {
    std::lock_guard lock(r->sessions_mutex);
    auto& slot = r->sessions[id];
    prompt = std::exchange(slot.prompt, std::nullopt);
    if (slot.stop) {
      // The connect task ends in the background and leaves the tab alone (its questions too): the tab is idle
      // now, and a new connect may start at once.
      std::lock_guard tasks(r->tasks_mutex);
      slot.generation = r->next_generation++;
      was_connecting = slot.state.kind == SftpConnState::Kind::connecting;
    }
  }
  if (prompt) deliver_answer(r, prompt->promptId, std::nullopt);
  std::shared_ptr<SftpHandle> session;
  std::optional<std::stop_source> stop;
  {
    std::lock_guard lock(r->sessions_mutex);
    auto& slot = r->sessions[id];
    // Tells a running transfer to end; it shares this flag through reset_cancel.
    slot.cancel->store(true);
    session = std::move(slot.session);
    slot.session.reset();
    stop = std::exchange(slot.stop, std::nullopt);
  }
  if (stop) stop->request_stop();
  bool had_session = session != nullptr;
  if (session) close_session(r, std::move(session));
  if (was_connecting) emit_prompt(r, id, nullptr);
  if (had_session || was_connecting) set_state(r, id, SftpConnState::idle());
}

void close_tab(const RegistryHandle& r, const std::string& id) {
  // The erase must come last: teardown looks the slot up by operator[] and would create it again.
  teardown(r, id);
  std::lock_guard lock(r->sessions_mutex);
  r->sessions.erase(id);
}

// Cancels the running job but keeps the session, unlike teardown. The copied handle keeps the
// client alive while wake() runs outside the lock.
void cancel(const RegistryHandle& r, const std::string& id) {
  std::shared_ptr<SftpHandle> session;
  {
    std::lock_guard lock(r->sessions_mutex);
    auto& slot = r->sessions[id];
    slot.cancel->store(true);
    session = slot.session;
  }
  // A job waiting on a server that went silent gives up now.
  if (session) session->client->wake();
}

void connect(const RegistryHandle& r, const std::string& id, archive::Connection connection) {
  std::stop_source stop;
  std::uint64_t generation;
  {
    std::lock_guard lock(r->sessions_mutex);
    auto& slot = r->sessions[id];
    if (slot.state.kind == SftpConnState::Kind::connecting || slot.state.kind == SftpConnState::Kind::connected)
      return;
    {
      std::lock_guard tasks(r->tasks_mutex);
      if (r->closing) return;
      generation = r->next_generation++;
    }
    if (slot.stop) slot.stop->request_stop();  // an older task still running ends
    slot.stop = stop;
    slot.generation = generation;
    // Set under the same lock as the check above, so a second connect arriving now returns early;
    // set_state below then sends the event.
    slot.state = SftpConnState::connecting();
  }
  set_state(r, id, SftpConnState::connecting());
  auto c = std::make_shared<archive::Connection>(std::move(connection));
  start_thread(r, [r, id, generation, c, token = stop.get_token()](std::stop_token thread_stop) {
    // Joins two reasons to stop: the tab's own token (teardown, a newer connect) and the thread's
    // (registry shutdown). A callback registered after its stop was requested runs at once, so an
    // early stop is not lost. The callbacks refer to `both` and must be declared after it, to be
    // destroyed first.
    std::stop_source both;
    std::stop_callback a(token, [&both] { both.request_stop(); });
    std::stop_callback b(thread_stop, [&both] { both.request_stop(); });
    session_task(r, id, generation, *c, both.get_token());
  });
}

void install_session(const RegistryHandle& r, const std::string& id, std::shared_ptr<SftpHandle> handle,
                     const std::string& subtitle, const std::string& home) {
  {
    std::lock_guard lock(r->sessions_mutex);
    // Stored before the announcement, so a command sent in reply to "connected" already finds the
    // session.
    r->sessions[id].session = std::move(handle);
  }
  set_state(r, id, SftpConnState::connected(subtitle, home));
}

void session_lost(const RegistryHandle& r, const std::string& id, const std::shared_ptr<SftpHandle>& handle) {
  {
    std::lock_guard lock(r->sessions_mutex);
    auto it = r->sessions.find(id);
    // Compares handles, so a late report about an old session leaves a newer one alone, and of two
    // jobs reporting the same loss only the first acts.
    if (it == r->sessions.end() || it->second.session != handle) return;
    it->second.session.reset();
  }
  close_session(r, handle);
  set_state(r, id, SftpConnState::failed(lib::CommandError{"Connessione SSH interrotta."}));
}

std::expected<Live, lib::CommandError> live_session(const RegistryHandle& r, const std::string& id) {
  std::lock_guard lock(r->sessions_mutex);
  auto& slot = r->sessions[id];
  if (!slot.session) return std::unexpected(lib::CommandError{"SFTP non connesso."});
  // Shared copies, so handle and lock stay valid if the tab is closed meanwhile. The operation
  // lock is not taken here; that is left to the caller.
  return Live{slot.session, slot.opLock};
}

std::shared_ptr<std::atomic<bool>> reset_cancel(const RegistryHandle& r, const std::string& id) {
  std::lock_guard lock(r->sessions_mutex);
  auto& slot = r->sessions[id];
  // Clears the existing flag instead of making a new one: cancel() and teardown() set this same
  // object, which the returned pointer lets the job poll. A cancel made before this call is
  // forgotten.
  slot.cancel->store(false);
  return slot.cancel;
}

std::expected<std::pair<std::shared_ptr<SftpHandle>, std::string>, lib::CommandError> open_client(
    std::unique_ptr<Transport> transport, Client::Options options) {
  auto client = Client::start(std::move(transport), options);
  if (!client)
    return std::unexpected(lib::CommandError{"Il server non offre il sottosistema SFTP: %@", error_text(client.error())});
  // Closes the client if a stop comes during the home folder request. The raw pointer holds
  // because the callback is destroyed before `client` on the error path, and on success the
  // returned handle already owns the same object.
  std::stop_callback on_stop(options.stop, [c = client->get()] { c->close(); });
  // Resolving "." gives the folder the server starts the session in, used as the tab's home.
  auto home = (*client)->realpath(".");
  if (!home) return std::unexpected(status_error("Percorso non risolvibile %@", ".", home.error()));
  auto handle = std::make_shared<SftpHandle>();
  handle->client = std::move(*client);
  return std::pair{std::move(handle), std::move(*home)};
}

}  // namespace sftp
