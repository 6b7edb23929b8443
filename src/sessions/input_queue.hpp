#pragma once
// The input queue of one terminal session task: unbounded, first in first out, never blocking a sender. The
// receiver waits on a descriptor (poll() together with the SSH socket). The queue is closed for the receiver
// once every copy of its sender is gone.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace sessions {

struct TerminalInput {
  enum class Kind { data, resize, close };
  Kind kind = Kind::data;
  std::string bytes;       // data
  std::uint32_t cols = 0;  // resize
  std::uint32_t rows = 0;

  static TerminalInput data(std::string bytes) { return {Kind::data, std::move(bytes), 0, 0}; }
  static TerminalInput resize(std::uint32_t cols, std::uint32_t rows) { return {Kind::resize, {}, cols, rows}; }
  static TerminalInput close() { return {Kind::close, {}, 0, 0}; }
};

namespace detail {
class InputChannel;
}

// The sending end; copies share one end, and the queue closes when the last copy is gone.
class InputSender {
 public:
  // Queues one input; dropped when the receiver is gone. Any thread; never blocks.
  void send(TerminalInput input) const;

 private:
  friend std::pair<InputSender, class InputReceiver> make_input_queue();
  struct End;
  std::shared_ptr<End> m_end;
};

class InputReceiver {
 public:
  enum class Status { message, empty, closed };
  struct Next {
    Status status;
    TerminalInput input;  // for Status::message
  };

  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) noexcept = default;
  ~InputReceiver();  // later sends are dropped

  // The next message without waiting; closed only once the queue is empty and every sender is gone.
  Next try_next();
  // Waits up to `limit` (forever when none) for the next message.
  Next next(std::optional<std::chrono::milliseconds> limit);
  // Readable while a message waits or the queue is closed; for poll().
  int wake_fd() const;
  // Runs `hook` once, on the thread that queues a Close or drops the last sender (or here, when that has
  // already happened). Used to abandon a blocking connect. An empty function removes the hook; once this
  // returns, the hook it replaced has finished and never runs again (so it may refer to what the caller frees
  // next). A hook must not use this queue.
  void on_close(std::function<void()> hook);

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue();
  explicit InputReceiver(std::shared_ptr<detail::InputChannel> channel) : m_channel(std::move(channel)) {}
  std::shared_ptr<detail::InputChannel> m_channel;
};

std::pair<InputSender, InputReceiver> make_input_queue();

}  // namespace sessions
