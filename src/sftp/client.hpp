#pragma once
// Our SFTP version 3 client. One owner thread drives the byte stream (an SSH channel, or a pair of pipes in
// tests) with poll(); any thread submits requests and gets their replies, so that many requests stay in flight.
//
//   auto client = sftp::Client::start(std::make_unique<sftp::PipeTransport>(in, out));
//   auto home = (*client)->realpath(".");
//   (*client)->close();  // any thread: pending requests fail, the stream ends
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/sftp/protocol.hpp"

namespace sftp {

// The byte stream under the client. Used by the owner thread only. A transport may offer a second lane: one
// more SFTP stream on the same connection (over SSH, another channel with its own server process and its own
// flow-control window), opened on demand.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual int read_fd() const = 0;
  virtual int write_fd() const { return read_fd(); }
  // Sends what can go now on a lane: bytes taken (0 when the peer cannot take more yet), or -1 when the stream
  // failed.
  virtual long write_some(int lane, const char* data, std::size_t size) = 0;
  // Takes what has arrived on a lane: bytes read, 0 when nothing is there now, -1 when the stream ended or failed.
  virtual long read_some(int lane, char* buffer, std::size_t size) = 0;
  // Input for the lane came in while another lane was being served, after its last read_some.
  virtual bool input_waiting(int) { return false; }
  // The last read took in all it asked of the descriptor: more is likely there, and poll() would only say so.
  virtual bool read_again() { return false; }
  // Output waits inside the transport for the descriptor to become writable.
  virtual bool wants_write() { return false; }
  // The peer can take more on the lane now (its window opened while we were doing something else).
  virtual bool can_take_more(int) { return false; }
  // Begins opening the second lane; false when this transport has none.
  virtual bool start_lane() { return false; }
  // Moves the second lane's opening on, without waiting: 1 open, 0 not yet, -1 failed (the first lane goes on).
  virtual int poll_lane() { return -1; }
  // Ends the stream (the owner thread, once).
  virtual void close() {}
  // Why the stream failed.
  virtual std::string failure() const = 0;
  // The server's identification line (its SSH banner); empty when the stream does not run over SSH. Fixed when
  // the transport is made: any thread may ask.
  virtual std::string identification() const { return {}; }
};

// Two non-blocking descriptors of ours (taken over).
class PipeTransport final : public Transport {
 public:
  PipeTransport(int in, int out);
  ~PipeTransport() override;
  int read_fd() const override { return m_in; }
  int write_fd() const override { return m_out; }
  long write_some(int lane, const char* data, std::size_t size) override;
  long read_some(int lane, char* buffer, std::size_t size) override;
  bool wants_write() override { return m_blocked; }
  void close() override;
  std::string failure() const override { return m_failure; }

 private:
  int m_in, m_out;
  bool m_blocked = false;
  std::string m_failure = "stream closed";
};

struct Reply {
  std::uint8_t type = 0;
  std::string body;  // after the request id
};

// Buffers for the bodies of large replies, handed back once their bytes are used. A download moves its data
// through a few dozen buffers of one size; fresh ones from the allocator each time cost a page fault per 4 KiB
// whenever the allocator has just given the freed ones back to the system, which it does as the heap's top frees
// up: up to a third of the reading thread's time, changing from one download to the next.
class BodyPool {
 public:
  // Any thread: an empty text with room for `size` bytes.
  std::string take(std::size_t size);
  // Any thread: keeps the buffer for a later take while someone holds the pool, up to a limit.
  void give(std::string&& body);
  // While held (by each file being read), given buffers are kept; the last release frees them all.
  void hold();
  void release();
  std::size_t kept();

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_free;
  unsigned m_holders = 0;
};

// Cuts one lane's byte stream into packets. Whole packets are handed on straight from the bytes read; a packet
// cut short is kept: its head (and the whole of a small packet or a VERSION) here, a large reply's body in a
// buffer of its own from the pool, which becomes the reply's body without another copy.
class Framer {
 public:
  struct Sink {
    // A whole packet without its length: type, then the rest.
    virtual void packet(std::string_view packet) = 0;
    // A large packet gathered piece by piece: its type, request id and the body after them.
    virtual void large(std::uint8_t type, std::uint32_t id, std::string body) = 0;
  };
  // Packets longer than this come from no server of ours: the stream is broken or hostile.
  static constexpr std::uint32_t max_packet = 1024 * 1024 + 1024;
  explicit Framer(std::shared_ptr<BodyPool> bodies) : m_bodies(std::move(bodies)) {}
  // Takes what a read brought; false on a length of 0 or above max_packet (bad_length() tells which).
  bool take(std::string_view data, Sink& sink);
  std::uint32_t bad_length() const { return m_bad; }

 private:
  std::shared_ptr<BodyPool> m_bodies;
  std::string m_in;
  std::string m_body;  // a large reply's body while it arrives
  std::size_t m_body_left = 0;
  std::uint8_t m_body_type = 0;
  std::uint32_t m_body_id = 0;
  std::uint32_t m_bad = 0;
};

struct Limits {
  std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;  // 0: not announced
};

struct Name {
  std::string name;
  Attrs attrs;
};

// The replies as each request reads them; a server's bytes are checked here and nowhere else.
// A status reply in place of the expected kind is its error; any other kind is an unexpected packet.
Error reply_error(const Reply& reply);
// A status that must be OK.
Result<void> status_reply(Result<Reply> reply);
Result<Attrs> attrs_reply(Result<Reply> reply);
// The handle of an OPEN or OPENDIR.
Result<std::string> handle_reply(Result<Reply> reply);
// The first name of a NAME reply (REALPATH).
Result<std::string> first_name_reply(Result<Reply> reply);
// A DATA reply to a READ of `asked` bytes: the data, a view into the reply's body (empty at the end of the file).
Result<std::string_view> data_reply(const Reply& reply, std::uint32_t asked);
// One READDIR reply: its names (a batch may hold none), or none at the end of the folder.
Result<std::optional<std::vector<Name>>> name_batch_reply(Result<Reply> reply);
struct Version {
  std::uint32_t version = 0;
  std::set<std::string> extensions;
};
// The VERSION reply's body (after its type).
Result<Version> version_reply(std::string_view body);
// The reply to limits@openssh.com; none when it is not one.
std::optional<Limits> limits_reply(const Reply& reply);
// OpenSSH's own sftp server: an SSH identification line whose software is OpenSSH, and the limits extension that
// only its sftp server announces (another server behind OpenSSH's sshd, such as rclone's, does not).
bool openssh_sftp_server(std::string_view identification, const std::set<std::string>& extensions);

// How a request meets a cancel of the client's watched flag. Without `through_cancel` it gives up as
// Client::watch_cancel says; with it, it waits for its answer within the request limit all the same: a step that
// decides where the user's file is (moving it aside or the new copy in, writing into it in place). An OPEN given up
// has the handle of its late answer closed; `after_late_close` then runs on the owner thread (a clean-up that must
// follow that close, such as removing the file the OPEN made).
struct RequestCare {
  bool through_cancel = false;
  std::function<void()> after_late_close;
};

class Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // per request, from its sending
    std::stop_token stop;  // ends the start (version exchange and limits) at once
  };
  // Once a watched cancel is seen, requests already out wait at most this much more for their answers: a server
  // that answers has the job's clean-up done by then, one that does not is left behind.
  static constexpr std::chrono::milliseconds cancel_grace{500};
  // Starts the owner thread and runs the version exchange (and the limits request when offered).
  static Result<std::unique_ptr<Client>> start(std::unique_ptr<Transport> transport, Options options);
  static Result<std::unique_ptr<Client>> start(std::unique_ptr<Transport> transport) {
    return start(std::move(transport), Options{});
  }
  ~Client();  // closes, then joins the owner thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any thread: every pending and later request fails; the owner ends the stream and stops.
  void close();
  bool closed() const { return m_closing.load(); }

  // Any thread: ties requests to a cancel flag (null: to none). Once the flag is seen set, requests waiting for
  // their answers and those sent later wait at most cancel_grace from that moment, then fail with a cancel;
  // after it, new requests fail at once, yet still go out, so that a clean-up reaches a server that answers. A
  // late answer is dropped, and a handle that an abandoned OPEN or OPENDIR brings is closed. When the flag reads
  // false again, requests wait as usual.
  void watch_cancel(std::shared_ptr<const std::atomic<bool>> flag);
  // Any thread: the watched flag was just set (the owner looks at it now rather than at its next wake-up).
  void wake();
  // The stream ended under the client (the server or the network went away), not by close().
  bool ended() {
    std::lock_guard lock(m_mutex);
    return m_ended && !m_closing.load();
  }

  bool has_extension(const std::string& name) const { return m_extensions.count(name) != 0; }
  // The server puts every WRITE at its offset whatever order the writes arrive in, so one file may be written
  // through two handles at once: OpenSSH's own sftp server. Other servers refuse writes out of order, or answer
  // OK and lose them.
  bool writes_at_offsets() const { return m_writes_at_offsets; }
  const Limits& limits() const { return m_limits; }
  // Sizes of one read and one write request that every server of ours takes.
  std::uint32_t read_size() const;
  std::uint32_t write_size() const;

  using Care = RequestCare;
  static inline const Care through_cancel{true, {}};

  // The reply to one request; `handler` runs on the owner thread (or at once, on this one, when closed).
  using Handler = std::function<void(Result<Reply>)>;
  void send(std::uint8_t type, const Writer& body, Handler handler, Care care = {}) {
    send_on(0, type, body, std::move(handler), std::move(care));
  }
  // The same on a lane (1: the second, once lane_ready()).
  void send_on(int lane, std::uint8_t type, const Writer& body, Handler handler, Care care = {});
  // A WRITE whose data is copied once, into the packet.
  void write_on(int lane, const std::string& handle, std::uint64_t offset, std::string_view data, Handler handler,
                Care care = {});
  std::future<Result<Reply>> request(std::uint8_t type, const Writer& body, Care care = {}) {
    return request_on(0, type, body, std::move(care));
  }
  std::future<Result<Reply>> request_on(int lane, std::uint8_t type, const Writer& body, Care care = {});
  Result<Reply> call(std::uint8_t type, const Writer& body, Care care = {}) {
    return request(type, body, std::move(care)).get();
  }

  Result<std::string> realpath(const std::string& path);
  Result<Attrs> stat(const std::string& path);
  Result<Attrs> lstat(const std::string& path);
  Result<std::string> opendir(const std::string& path);
  // One batch of names (possibly empty), or none at the end of the folder.
  Result<std::optional<std::vector<Name>>> readdir(const std::string& handle);
  Result<std::string> open(const std::string& path, std::uint32_t flags);
  Result<void> close_handle(const std::string& handle);
  // Sends the close and forgets the reply.
  void release_handle(const std::string& handle);
  // A handle closed by a request of the caller's own no longer counts against the server's limit.
  void forget_handle() { --m_open_handles; }
  // For an OPEN sent by the caller: a place under the server's handle limit (false when it is reached), then the
  // handle of the reply (a failed open gives its place back).
  bool take_handle();
  Result<std::string> handle_result(Result<Reply> reply);
  Result<void> mkdir(const std::string& path);
  Result<void> rmdir(const std::string& path);
  Result<void> remove(const std::string& path);
  Result<void> rename(const std::string& from, const std::string& to);
  // Replaces the target in one step (posix-rename@openssh.com); unsupported status when not offered.
  Result<void> posix_rename(const std::string& from, const std::string& to);

  // Any thread: asks for the second lane (once per session); lane_ready() turns true when it has answered its
  // version exchange. Worth it for bulk writes held by the flow-control window of one SSH channel.
  void want_lane();
  bool lane_ready() const { return m_lane.load() == lane_open; }

  // A status reply that must be OK.
  static Result<void> expect_ok(Result<Reply> reply);

  // Where the bodies of large replies come from; a reader hands them back there.
  const std::shared_ptr<BodyPool>& bodies() const { return m_bodies; }

 private:
  explicit Client(std::unique_ptr<Transport> transport, Options options);
  struct Pending {
    Handler handler;  // none once abandoned
    std::chrono::steady_clock::time_point sent, deadline;
    std::uint8_t type = 0;
    Care care;
  };
  struct Outgoing {
    std::string packet;
    std::uint32_t id;
    Handler handler;
    int lane = 0;
    std::uint8_t type = 0;
    Care care;
  };
  enum LaneState { lane_none, lane_wanted, lane_opening, lane_versioning, lane_open, lane_failed };
  // Per lane: packets waiting for the stream, oldest first (`out_at` bytes of the first one have gone), and what
  // has come in but does not make a whole packet yet. Replies of either lane find their request by its id.
  struct Stream {
    explicit Stream(std::shared_ptr<BodyPool> bodies) : in(std::move(bodies)) {}
    std::deque<std::string> out;
    std::size_t out_at = 0;
    Framer in;
  };
  void send_parts(int lane, std::uint8_t type, std::string_view head, std::string_view tail, Handler handler,
                  Care care);
  void run();
  void fail_all(const Error& error);
  // False (and every request failed) on a packet length no server of ours sends.
  bool take_in(int lane, Stream& s, std::string_view data);
  void deliver(int lane, std::string_view packet);
  void answer(std::uint32_t id, std::uint8_t type, std::string body);
  // Owner thread: follows the watched cancel flag (`set`: it reads true); requests waiting for their answers get
  // their time to give up.
  void follow_cancel(std::chrono::steady_clock::time_point now, bool set);
  // Owner thread: fails a pending request with a cancel; an OPEN or OPENDIR stays, without its handler, until
  // its answer (whose handle is then closed) or its own deadline.
  void give_up(std::unordered_map<std::uint32_t, Pending>::iterator it);
  bool keeps_handle(std::uint8_t type) const { return type == fxp_open || type == fxp_opendir; }

  std::unique_ptr<Transport> m_transport;
  Options m_options;
  int m_wake = -1;
  std::atomic<bool> m_closing{false};
  std::mutex m_mutex;  // the queue, m_ended and m_cancel
  std::deque<Outgoing> m_queue;
  std::shared_ptr<const std::atomic<bool>> m_cancel;
  // Owner thread: when the watched flag was seen set, requests give up at this time (max: not cancelled).
  std::chrono::steady_clock::time_point m_give_up = std::chrono::steady_clock::time_point::max();
  bool m_ended = false;
  std::uint32_t m_next_id = 1;
  std::unordered_map<std::uint32_t, Pending> m_pending;  // owner thread only
  // The shortest time from a request's sending to its reply (none yet: max).
  std::chrono::steady_clock::duration m_round_trip = std::chrono::steady_clock::duration::max();
  Error m_end_error = Error::io("session closed");
  std::function<void(Result<std::string>)> m_version;   // the VERSION reply's body
  std::set<std::string> m_extensions;
  Limits m_limits;
  bool m_writes_at_offsets = false;
  std::atomic<std::uint64_t> m_open_handles{0};
  std::atomic<int> m_lane{lane_none};
  std::shared_ptr<BodyPool> m_bodies = std::make_shared<BodyPool>();
  std::thread m_thread;
};

}  // namespace sftp
