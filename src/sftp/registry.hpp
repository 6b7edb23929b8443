#pragma once
// The SFTP tabs: per tab id its state, the waiting question, the stop of its connect task, the cancel flag of
// its running job, the lock that lets one remote operation run at a time, and the open session.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/archive/records.hpp"
#include "src/lib/app.hpp"
#include "src/lib/command_error.hpp"
#include "src/sftp/client.hpp"
#include "src/ssh/prompt.hpp"
#include "src/ssh/session.hpp"

namespace sftp {

struct SftpConnState {
  enum class Kind { idle, connecting, connected, failed };
  Kind kind = Kind::idle;
  std::string subtitle, home;                 // connected
  std::optional<lib::CommandError> message;  // failed

  static SftpConnState idle() { return {}; }
  static SftpConnState connecting() { return {Kind::connecting}; }
  static SftpConnState connected(std::string subtitle, std::string home) {
    return {Kind::connected, std::move(subtitle), std::move(home)};
  }
  static SftpConnState failed(lib::CommandError error) { return {Kind::failed, {}, {}, std::move(error)}; }
  nlohmann::json json() const;           // events
  nlohmann::ordered_json value() const;  // snapshots ("kind" first)
};

// A lock that hands itself on in the order it was asked for.
class OpLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint64_t m_next = 0, m_serving = 0;
};

// One open SFTP session of a tab. The client owns the channel and the SSH connection under it.
struct SftpHandle {
  std::unique_ptr<Client> client;
};

struct SftpSlot {
  std::optional<std::stop_source> stop;  // the running connect task's
  std::optional<ssh::PromptRequest> prompt;
  SftpConnState state;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OpLock> opLock = std::make_shared<OpLock>();
  std::shared_ptr<SftpHandle> session;
  std::uint64_t generation = 0;  // the connect task that owns the slot
};

// Opens the SSH connection of a tab (ssh::connect, or a stand-in in tests).
using Connector = std::function<std::expected<ssh::ConnectedSession, lib::CommandError>(
    const archive::Connection&, ssh::Prompter&, std::stop_token)>;

namespace detail {

struct Registry {
  std::mutex sessions_mutex;
  std::unordered_map<std::string, SftpSlot> sessions;
  ssh::PendingAnswers prompts;
  std::shared_ptr<lib::EventSink> sink;
  Connector connect;
  std::mutex tasks_mutex;
  std::uint64_t next_generation = 1;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks;  // thread, finished flag
  bool closing = false;
};

}  // namespace detail

using RegistryHandle = std::shared_ptr<detail::Registry>;

// Application state ("sftps"). Destroying it stops every connect task and waits for them.
class SftpRegistry {
 public:
  explicit SftpRegistry(std::shared_ptr<lib::EventSink> sink, Connector connect = {});
  ~SftpRegistry();
  SftpRegistry(const SftpRegistry&) = delete;
  SftpRegistry& operator=(const SftpRegistry&) = delete;
  const RegistryHandle& handle() const { return m_handle; }

 private:
  RegistryHandle m_handle;
};

// ---- operations (any thread; locks are held only for short edits, events go out after them)

void set_state(const RegistryHandle& r, const std::string& id, const SftpConnState& state);
nlohmann::ordered_json snapshot(const RegistryHandle& r, const std::string& id);
void deliver_answer(const RegistryHandle& r, const std::string& prompt_id, ssh::PromptAnswer answers);
// Cancels the question, stops the connect, closes the session and announces idle when there was one.
void teardown(const RegistryHandle& r, const std::string& id);
void close_tab(const RegistryHandle& r, const std::string& id);
void cancel(const RegistryHandle& r, const std::string& id);
// Starts the connect task unless the tab is connecting or connected.
void connect(const RegistryHandle& r, const std::string& id, archive::Connection connection);
// Stores an open session for the tab and announces it connected (the end of a connect, and tests).
void install_session(const RegistryHandle& r, const std::string& id, std::shared_ptr<SftpHandle> handle,
                     const std::string& subtitle, const std::string& home);

// The tab's session ended under it: unless the tab has another session by now, it is closed and the tab fails
// with "Connessione SSH interrotta.", so that the tab offers "Riconnetti" instead of a browser where every step
// fails.
void session_lost(const RegistryHandle& r, const std::string& id, const std::shared_ptr<SftpHandle>& handle);

// A connected tab's session and lock, or "SFTP non connesso.".
struct Live {
  std::shared_ptr<SftpHandle> handle;
  std::shared_ptr<OpLock> lock;
};
std::expected<Live, lib::CommandError> live_session(const RegistryHandle& r, const std::string& id);
// Clears the tab's cancel flag and answers it.
std::shared_ptr<std::atomic<bool>> reset_cancel(const RegistryHandle& r, const std::string& id);

// Starts the SFTP client on a stream: version exchange and home folder, with their error records.
std::expected<std::pair<std::shared_ptr<SftpHandle>, std::string>, lib::CommandError> open_client(
    std::unique_ptr<Transport> transport, Client::Options options = {});

}  // namespace sftp
