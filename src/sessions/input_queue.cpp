/*
 * Carries input from any number of sender copies to one receiver, through a deque under a mutex
 * and an eventfd that poll() can watch. Each push or loss of the last sender writes to the
 * eventfd; try_next() resets it, takes one message and writes again if there is more to report. A
 * close input or the end of the senders also takes the close hook and runs it on that thread.
 */
#include "src/sessions/input_queue.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sessions {

namespace detail {

class InputChannel {
 public:
  // Non-blocking, so that drain_wake() returns at once when no wake is pending.
  InputChannel() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) std::abort();  // out of descriptors: the task could never be woken
  }
  // Both ends share ownership of the channel, so a sender still in wake() can't meet a closed
  // descriptor.
  ~InputChannel() { ::close(m_fd); }

  void push(TerminalInput input) {
    // Held while a hook is taken and run, so that on_close() never returns while its old hook still runs.
    std::lock_guard hook_lock(m_hook_mutex);
    std::function<void()> hook;
    {
      std::lock_guard lock(m_mutex);
      if (m_receiver_gone) return;
      bool closing = input.kind == TerminalInput::Kind::close;
      m_queue.push_back(std::move(input));
      // Taking the hook empties the member, so a second close or the end of the senders doesn't
      // run it again.
      if (closing) hook = take_hook();
    }
    wake();
    if (hook) hook();
  }

  void senders_gone() {
    std::lock_guard hook_lock(m_hook_mutex);
    std::function<void()> hook;
    {
      std::lock_guard lock(m_mutex);
      m_senders_gone = true;
      hook = take_hook();
    }
    wake();
    if (hook) hook();
  }

  void receiver_gone() {
    // Waits for a hook that is still running, so none runs once the receiver has been destroyed.
    std::lock_guard hook_lock(m_hook_mutex);
    std::lock_guard lock(m_mutex);
    m_receiver_gone = true;
    m_queue.clear();
    m_hook = nullptr;
  }

  InputReceiver::Next try_next() {
    std::lock_guard lock(m_mutex);
    // Reset before the queue is checked: a push after this writes again, so its wake isn't lost. A
    // wake may also arrive after its message was taken, and then merely yields an empty result.
    drain_wake();
    if (!m_queue.empty()) {
      InputReceiver::Next next{InputReceiver::Status::message, std::move(m_queue.front())};
      m_queue.pop_front();
      if (!m_queue.empty() || m_senders_gone) wake();  // stay readable for what is left
      return next;
    }
    return {m_senders_gone ? InputReceiver::Status::closed : InputReceiver::Status::empty, {}};
  }

  void on_close(std::function<void()> hook) {
    std::lock_guard hook_lock(m_hook_mutex);
    bool run_now = false;
    {
      std::lock_guard lock(m_mutex);
      bool close_queued = false;
      // Catches a close queued before the hook was set; otherwise the hook would wait for an event
      // that has already passed.
      for (const auto& input : m_queue) close_queued |= input.kind == TerminalInput::Kind::close;
      if (hook && (m_senders_gone || close_queued)) {
        run_now = true;
      } else {
        m_hook = std::move(hook);
      }
    }
    if (run_now) hook();
  }

  int fd() const { return m_fd; }

 private:
  std::function<void()> take_hook() { return std::exchange(m_hook, nullptr); }

  void wake() {
    std::uint64_t one = 1;
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void drain_wake() {
    // One read resets the counter however many wakes were added up.
    std::uint64_t count;
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  std::mutex m_hook_mutex;  // taken before m_mutex
  std::mutex m_mutex;
  std::deque<TerminalInput> m_queue;
  bool m_senders_gone = false;
  bool m_receiver_gone = false;
  std::function<void()> m_hook;
  int m_fd;
};

}  // namespace detail

// Kept apart from the channel, which the receiver owns too, so that its destructor marks the loss
// of the last sender.
struct InputSender::End {
  std::shared_ptr<detail::InputChannel> channel;
  ~End() { channel->senders_gone(); }
};

void InputSender::send(TerminalInput input) const {
  if (m_end) m_end->channel->push(std::move(input));
}

InputReceiver::~InputReceiver() {
  if (m_channel) m_channel->receiver_gone();
}

InputReceiver::Next InputReceiver::try_next() { return m_channel->try_next(); }

InputReceiver::Next InputReceiver::next(std::optional<std::chrono::milliseconds> limit) {
  // Fixed once, so that wakes without a message don't lengthen the wait.
  auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    auto next = m_channel->try_next();
    if (next.status != Status::empty) return next;
    int timeout = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return next;
      timeout = static_cast<int>(left.count());
    }
    pollfd pfd{m_channel->fd(), POLLIN, 0};
    ::poll(&pfd, 1, timeout);
  }
}

int InputReceiver::wake_fd() const { return m_channel->fd(); }

void InputReceiver::on_close(std::function<void()> hook) { m_channel->on_close(std::move(hook)); }

std::pair<InputSender, InputReceiver> make_input_queue() {
  auto channel = std::make_shared<detail::InputChannel>();
  InputSender sender;
  sender.m_end.reset(new InputSender::End{channel});  // not a temporary: its end would close the queue
  return {std::move(sender), InputReceiver(channel)};
}

}  // namespace sessions
