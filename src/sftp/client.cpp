/*
 * Runs an SFTP client over a byte stream: callers on any thread queue requests, and one owner
 * thread writes them, reads the replies and hands each to the handler waiting under its request
 * id. Senders share only the queue, the end state and the cancel flag with that thread, under one
 * mutex; the table of pending requests belongs to the owner thread alone. Incoming bytes pass
 * through the framer, which cuts them into packets and gathers large replies in pooled buffers. A
 * client is usable once the version exchange, and the limits request where the server offers it,
 * are done. The rest turns raw replies into typed results and builds the blocking file operations
 * on top.
 */
#include "src/sftp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sftp {

namespace {

using Clock = std::chrono::steady_clock;

// Requests that every server takes (the protocol's guaranteed minimum), and our ceiling: larger writes made
// sshd drop the connection.
constexpr std::uint32_t safe_request = 32768;
constexpr std::uint32_t max_request = 261120;
// One read of the stream takes at most this much, and its count keeps the SSH receive window between half and all
// of it open. What the server cannot send yet waits in its buffers, and on a fast link a wide window only makes it
// move more memory: the window is narrow until a round trip of `far` or more has been seen (8 MiB keeps 4 MiB or
// more open, 200 MB/s at a 20 ms round trip).
constexpr std::size_t read_chunk = 8 * 1024 * 1024;
constexpr std::size_t near_read_chunk = 4 * 1024 * 1024;
constexpr auto far = std::chrono::milliseconds(4);
// A packet this long that arrives in pieces is gathered in its own buffer, which becomes the reply's body. Its
// head: length, type and request id.
constexpr std::uint32_t large_packet = 4096;
constexpr std::size_t packet_head = 9;

std::string errno_text(int error) { return std::strerror(error); }

// Buffers kept for reuse: a file reader's window of replies and the pieces being written, with room to spare.
constexpr std::size_t kept_bodies = 96;

}  // namespace

// ---- reply bodies

std::string BodyPool::take(std::size_t size) {
  // The search starts at the buffer given back last. The gap it leaves is filled with the last
  // entry, as the order of the free list carries no meaning.
  std::string body;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_free.rbegin(); it != m_free.rend(); ++it) {
      if (it->capacity() < size) continue;
      body = std::move(*it);
      *it = std::move(m_free.back());
      m_free.pop_back();
      break;
    }
  }
  // A reused buffer still holds its old text, so it is emptied here. The reserve allocates only
  // when no kept buffer was large enough, and does so after the lock is gone.
  body.clear();
  body.reserve(size);
  return body;
}

// Buffers below 4096 bytes or above the largest packet are left with the caller. `kept` is
// declared before the lock, so a buffer that finds no place in the list is freed after the mutex
// is released.
void BodyPool::give(std::string&& body) {
  if (body.capacity() < large_packet || body.capacity() > Framer::max_packet) return;
  std::string kept = std::move(body);
  std::lock_guard lock(m_mutex);
  if (m_holders > 0 && m_free.size() < kept_bodies) m_free.push_back(std::move(kept));
}

// Buffers are kept only while someone holds the pool; without a holder `give` frees what it gets.
// Each hold needs one matching `release`.
void BodyPool::hold() {
  std::lock_guard lock(m_mutex);
  ++m_holders;
}

// The last holder empties the pool. The list is swapped out under the lock and freed after it, so
// up to 96 large frees do not hold up other threads.
void BodyPool::release() {
  std::vector<std::string> freed;
  {
    std::lock_guard lock(m_mutex);
    if (--m_holders == 0) freed.swap(m_free);
  }
}

std::size_t BodyPool::kept() {
  std::lock_guard lock(m_mutex);
  return m_free.size();
}

// ---- the pipe transport

PipeTransport::PipeTransport(int in, int out) : m_in(in), m_out(out) {
  ::fcntl(m_in, F_SETFL, ::fcntl(m_in, F_GETFL) | O_NONBLOCK);
  ::fcntl(m_out, F_SETFL, ::fcntl(m_out, F_GETFL) | O_NONBLOCK);
}

PipeTransport::~PipeTransport() { close(); }

// Both directions may share one descriptor, which must be closed once only: a second close could
// hit a descriptor opened meanwhile by another thread. The -1 makes a repeated call, such as the
// destructor's, do nothing.
void PipeTransport::close() {
  if (m_in >= 0) ::close(m_in);
  if (m_out >= 0 && m_out != m_in) ::close(m_out);
  m_in = m_out = -1;
}

// Returns the bytes taken, 0 when nothing could be written now, or -1 with the reason in
// `m_failure`. An interrupted call counts as 0 too, so the owner loop simply tries again later.
long PipeTransport::write_some(int, const char* data, std::size_t size) {
  m_blocked = false;
  ssize_t n = ::write(m_out, data, size);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EINTR) {
    m_blocked = true;
    return 0;
  }
  m_failure = errno_text(errno);
  return -1;
}

long PipeTransport::read_some(int, char* buffer, std::size_t size) {
  ssize_t n = ::read(m_in, buffer, size);
  if (n > 0) return n;
  // For a descriptor, 0 means the end of the stream, but the owner loop reads 0 as "nothing yet",
  // so the end has to be reported as -1.
  if (n == 0) {
    m_failure = "stream closed";
    return -1;
  }
  if (errno == EAGAIN || errno == EINTR) return 0;
  m_failure = errno_text(errno);
  return -1;
}

// ---- the client

Client::Client(std::unique_ptr<Transport> transport, Options options)
    : m_transport(std::move(transport)), m_options(options) {
  // Non-blocking, so that neither a wake nor the read that resets the counter can stall a thread.
  // The constructor cannot report a failure; `start` checks the descriptor before it launches the
  // thread.
  m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The order matters: the owner thread polls `m_wake`, so the descriptor may be closed only after
// the join. For the same reason a client must not be destroyed from one of its handlers on the
// owner thread.
Client::~Client() {
  close();
  if (m_thread.joinable()) m_thread.join();
  if (m_wake >= 0) ::close(m_wake);
}

// Only raises the flag. The owner thread notices it, fails what is outstanding and closes the
// transport itself, so the transport is not touched from two threads.
void Client::close() {
  m_closing.store(true);
  wake();
}

// Wakes add up in the eventfd's counter, so several of them before the next poll() cost the loop a
// single extra turn.
void Client::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
}

// The owner loop looks at the flag once per turn. The wake makes it see a flag that is already
// raised; raising it later takes effect at the loop's next turn.
void Client::watch_cancel(std::shared_ptr<const std::atomic<bool>> flag) {
  {
    std::lock_guard lock(m_mutex);
    m_cancel = std::move(flag);
  }
  wake();
}

// Each early return destroys the client, which stops and joins the thread. The version handler
// must be in place before the thread starts, since from then on only the owner thread uses it.
Result<std::unique_ptr<Client>> Client::start(std::unique_ptr<Transport> transport, Options options) {
  std::unique_ptr<Client> client(new Client(std::move(transport), options));
  if (client->m_wake < 0) return std::unexpected(Error::io("eventfd: " + errno_text(errno)));
  auto version = std::make_shared<std::promise<Result<std::string>>>();
  auto got = version->get_future();
  client->m_version = [version](Result<std::string> body) { version->set_value(std::move(body)); };
  client->m_thread = std::thread([c = client.get()] { c->run(); });
  {
    std::lock_guard lock(client->m_mutex);
    // The init packet carries a version where others carry an id, so it is queued with id 0 and no
    // handler. It never enters the pending table; its answer comes back through `m_version`.
    client->m_queue.push_back({Writer().u32(3).packet(fxp_init), 0, {}});
  }
  client->wake();

  // A stop ends the stream: every wait below ends at once.
  std::stop_callback on_stop(options.stop, [c = client.get()] { c->close(); });
  if (got.wait_for(options.timeout) != std::future_status::ready) {
    client->close();
    return std::unexpected(Error{Error::Kind::timeout});
  }
  auto body = got.get();
  if (!body) return std::unexpected(body.error());
  auto parsed = version_reply(*body);
  if (!parsed) return std::unexpected(parsed.error());
  client->m_extensions = std::move(parsed->extensions);
  client->m_writes_at_offsets = openssh_sftp_server(client->m_transport->identification(), client->m_extensions);
  if (client->has_extension("limits@openssh.com")) {
    auto reply = client->call(fxp_extended, Writer().str("limits@openssh.com"));
    if (!reply) return std::unexpected(reply.error());
    // A server that lists the extension but refuses the request does not fail the start: the
    // limits then stay at their defaults.
    if (auto limits = limits_reply(*reply)) client->m_limits = *limits;
  }
  return client;
}

std::uint32_t Client::read_size() const {
  // A limit of 0 means the server named none. For example, a `max_read` of 1048576 is first cut to
  // 261120; with a `max_packet` of 34000, less 1024 bytes for the packet's own fields, the result
  // is 32976. It never falls below 512.
  std::uint64_t size = m_limits.max_read ? std::min<std::uint64_t>(m_limits.max_read, max_request) : safe_request;
  if (m_limits.max_packet && m_limits.max_packet > 1024)
    size = std::min<std::uint64_t>(size, m_limits.max_packet - 1024);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 512));
}

std::uint32_t Client::write_size() const {
  std::uint64_t size = m_limits.max_write ? std::min<std::uint64_t>(m_limits.max_write, max_request) : safe_request;
  if (m_limits.max_packet && m_limits.max_packet > 1024)
    size = std::min<std::uint64_t>(size, m_limits.max_packet - 1024);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 512));
}

void Client::send_on(int lane, std::uint8_t type, const Writer& body, Handler handler, Care care) {
  send_parts(lane, type, body.bytes(), {}, std::move(handler), std::move(care));
}

// The data travels apart from the head, so it is copied once, straight into the finished packet,
// and not through a Writer first.
void Client::write_on(int lane, const std::string& handle, std::uint64_t offset, std::string_view data,
                      Handler handler, Care care) {
  Writer head;
  head.str(handle).u64(offset).u32(static_cast<std::uint32_t>(data.size()));
  send_parts(lane, fxp_write, head.bytes(), data, std::move(handler), std::move(care));
}

// The packet is built outside the lock, in one piece; only its id is written under the lock.
void Client::send_parts(int lane, std::uint8_t type, std::string_view head, std::string_view tail, Handler handler,
                        Care care) {
  Writer prefix;
  // The length counts the type byte and the four id bytes but not itself. Writing 100 bytes to a
  // 4-byte handle gives a head of 8 + 8 + 4 = 20 bytes, a length of 125 and a packet of 129 bytes.
  // The id is 0 until the lock is held.
  prefix.u32(static_cast<std::uint32_t>(head.size() + tail.size() + 5)).u8(type).u32(0);
  std::string packet;
  packet.reserve(prefix.bytes().size() + head.size() + tail.size());
  packet += prefix.bytes();
  packet += head;
  packet += tail;
  std::unique_lock lock(m_mutex);
  // After the end nothing would answer a queued request, so its handler is called here, on the
  // sender's thread. The lock is dropped first, because a handler may send again.
  if (m_ended || m_closing.load()) {
    Error error = m_ended ? m_end_error : Error::io("session closed");
    lock.unlock();
    handler(std::unexpected(error));
    return;
  }
  std::uint32_t id = m_next_id++;
  // Id 0 is skipped when the counter wraps, as it stands for the init packet.
  if (m_next_id == 0) m_next_id = 1;
  // Writes the id in network byte order over bytes 5 to 8, behind the length and the type.
  for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<char>(id >> (24 - 8 * i));
  bool was_empty = m_queue.empty();
  m_queue.push_back({std::move(packet), id, std::move(handler), lane, type, std::move(care)});
  lock.unlock();
  // A queue that was not empty has already had its wake and has not been taken yet, so one wake
  // covers a whole burst.
  if (was_empty) wake();
}

// The promise is fulfilled by the handler, normally on the owner thread. Waiting for the future on
// that thread, for instance inside another handler, would therefore block for good.
std::future<Result<Reply>> Client::request_on(int lane, std::uint8_t type, const Writer& body, Care care) {
  auto promise = std::make_shared<std::promise<Result<Reply>>>();
  auto future = promise->get_future();
  send_on(lane, type, body, [promise](Result<Reply> reply) { promise->set_value(std::move(reply)); }, std::move(care));
  return future;
}

// Only the step from `lane_none` is taken, so repeated calls change nothing and a lane that failed
// is not tried again.
void Client::want_lane() {
  int none = lane_none;
  if (!m_lane.compare_exchange_strong(none, lane_wanted)) return;
  wake();
}

// The end is marked under the lock before any handler runs: a request sent from then on fails at
// once instead of landing in a queue nobody reads. Queue and table are moved aside first, so
// handlers run without the lock and cannot disturb the loops.
void Client::fail_all(const Error& error) {
  std::deque<Outgoing> queue;
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_end_error = error;
    queue.swap(m_queue);
  }
  auto pending = std::move(m_pending);
  m_pending.clear();
  for (auto& [id, p] : pending)
    if (p.handler) p.handler(std::unexpected(error));
  for (auto& o : queue)
    if (o.handler) o.handler(std::unexpected(error));
  if (m_version) std::exchange(m_version, {})(std::unexpected(error));
}

// The packet comes without its length field. A version packet has no request id, so it is sorted
// out before an id is read.
void Client::deliver(int lane, std::string_view packet) {
  Reader r(packet);
  std::uint8_t type = r.u8();
  if (type == fxp_version) {
    if (lane == 1) {
      // The second lane's server is the same program as the first one's: its version is taken as read.
      if (r.u32() >= 3 && r.ok()) m_lane.store(lane_open);
      else m_lane.store(lane_failed);
    } else if (m_version) {
      // Clearing the handler as it is called lets a second version packet pass without effect; a
      // promise can be set only once.
      std::exchange(m_version, {})(std::string(packet.substr(1)));
    }
    return;
  }
  std::uint32_t id = r.u32();
  if (!r.ok()) return;
  std::string_view body = packet.substr(5);
  if (body.size() < large_packet) {
    answer(id, type, std::string(body));
    return;
  }
  std::string kept = m_bodies->take(body.size());
  kept.append(body);
  answer(id, type, std::move(kept));
}

void Client::answer(std::uint32_t id, std::uint8_t type, std::string body) {
  auto it = m_pending.find(id);
  if (it == m_pending.end()) return;  // timed out or given up already, or an id we never sent
  // Keeps the shortest time seen, since queueing and a busy server only lengthen a round trip. The
  // clock starts when the loop took the request from the queue.
  m_round_trip = std::min(m_round_trip, Clock::now() - it->second.sent);
  auto handler = std::move(it->second.handler);
  auto after = std::move(it->second.care.after_late_close);
  // The entry is gone before the handler runs, so the handler can be called last without leaving
  // anything behind in the table.
  m_pending.erase(it);
  if (handler) return handler(Reply{type, std::move(body)});
  // An open that was given up: nobody will close what it opened.
  if (auto handle = handle_reply(Reply{type, std::move(body)}))
    send(fxp_close, Writer().str(*handle), [after = std::move(after)](Result<Reply>) {
      if (after) after();
    });
}

// Used for a request whose deadline has passed by the time it is taken from the queue. Its packet
// still goes out, so a request that can open a handle keeps its entry, without a handler, until
// the full timeout; `answer` then closes a handle that arrives late.
void Client::give_up(std::unordered_map<std::uint32_t, Pending>::iterator it) {
  auto handler = std::move(it->second.handler);
  it->second.handler = nullptr;
  if (keeps_handle(it->second.type))
    it->second.deadline = it->second.sent + m_options.timeout;
  else
    m_pending.erase(it);
  if (handler) handler(std::unexpected(Error{Error::Kind::cancelled}));
}

// The grace period starts at the first turn that sees the flag and is not moved by later turns. It
// only ever shortens deadlines, and requests marked `through_cancel` keep theirs.
void Client::follow_cancel(Clock::time_point now, bool set) {
  if (!set) {
    m_give_up = Clock::time_point::max();
    return;
  }
  if (m_give_up != Clock::time_point::max()) return;
  m_give_up = now + cancel_grace;
  for (auto& [id, p] : m_pending)
    if (p.handler && !p.care.through_cancel) p.deadline = std::min(p.deadline, m_give_up);
}

// Works in one of three states: filling a large body, completing a packet cut short in `m_in`, or
// passing whole packets straight out of `data` without a copy. Input may be cut at any byte. False
// means an impossible length, after which the packet borders are lost.
bool Framer::take(std::string_view data, Sink& sink) {
  auto bad_length = [&](std::uint32_t size) {
    m_bad = size;
    return false;
  };
  while (!data.empty()) {
    if (m_body_left) {
      auto take = std::min(m_body_left, data.size());
      m_body.append(data.data(), take);
      data.remove_prefix(take);
      m_body_left -= take;
      if (!m_body_left) sink.large(m_body_type, m_body_id, std::exchange(m_body, {}));
      continue;
    }
    if (m_in.empty()) {
      while (data.size() >= 4) {
        std::uint32_t size = Reader(data.substr(0, 4)).u32();
        if (size == 0 || size > max_packet) return bad_length(size);
        if (data.size() - 4 < size) break;
        sink.packet(data.substr(4, size));
        data.remove_prefix(4 + std::size_t(size));
      }
      if (data.empty()) break;
    }
    // A packet cut short: its length first, then its type; a large reply keeps only its head here.
    std::size_t want = 4;
    bool whole = false;
    if (m_in.size() >= 4) {
      std::uint32_t size = Reader(std::string_view(m_in).substr(0, 4)).u32();
      // A version packet is gathered whole whatever its size, because it has no request id to
      // split off. For other large packets the type must be known first, hence the stop at 5 bytes
      // before the 9 of the full head.
      if (size == 0 || size > max_packet) return bad_length(size);
      if (size < large_packet || (m_in.size() > 4 && std::uint8_t(m_in[4]) == fxp_version))
        want = 4 + std::size_t(size), whole = true;
      else
        want = m_in.size() < 5 ? 5 : packet_head;
    }
    auto take = std::min(want - m_in.size(), data.size());
    m_in.append(data.data(), take);
    data.remove_prefix(take);
    if (want == 4 && m_in.size() == 4) {
      // The length is whole: judged now, not when more bytes come.
      std::uint32_t size = Reader(m_in).u32();
      if (size == 0 || size > max_packet) return bad_length(size);
    }
    // Too few bytes here means `data` is used up, so the loop ends and `m_in` waits for the next
    // call.
    if (m_in.size() < want) continue;
    if (whole) {
      sink.packet(std::string_view(m_in).substr(4));
      m_in.clear();
      continue;
    }
    if (want < packet_head) continue;  // the length or the type is known now
    Reader head(m_in);
    std::uint32_t size = head.u32();
    m_body_type = head.u8();
    m_body_id = head.u32();
    // The type and id are already counted in the length. A data reply with 32768 bytes has a
    // length of 32777, so its body is 32772 bytes: a 4-byte count and the data. The body is filled
    // in place by later turns and handed over without another copy.
    m_body = m_bodies->take(size - 5);
    m_body_left = size - 5;
    m_in.clear();
  }
  return true;
}

bool Client::take_in(int lane, Stream& s, std::string_view data) {
  struct Delivery final : Framer::Sink {
    Delivery(Client& c, int l) : client(c), lane(l) {}
    void packet(std::string_view packet) override { client.deliver(lane, packet); }
    void large(std::uint8_t type, std::uint32_t id, std::string body) override {
      // The lane does not matter here, since both lanes draw their ids from one counter and share
      // one pending table.
      client.answer(id, type, std::move(body));
    }
    Client& client;
    int lane;
  } delivery(*this, lane);
  if (s.in.take(data, delivery)) return true;
  fail_all(Error{Error::Kind::unexpected, 0, "Bad packet length " + std::to_string(s.in.bad_length())});
  return false;
}

// Each turn takes the queue, moves the second lane on, writes, reads, expires overdue requests and
// then sleeps in poll(). Handlers called from here hold up both lanes, so they must not wait for
// another reply.
void Client::run() {
  Stream streams[2] = {Stream(m_bodies), Stream(m_bodies)};
  std::unique_ptr<char[]> chunk(new char[read_chunk]);
  auto end = [&](Error error) {
    fail_all(error);
    m_transport->close();
  };
  for (;;) {
    if (m_closing.load()) return end(Error::io("session closed"));
    {
      std::deque<Outgoing> taken;
      bool cancelled;
      {
        std::lock_guard lock(m_mutex);
        taken.swap(m_queue);
        cancelled = m_cancel && m_cancel->load();
      }
      auto now = Clock::now();
      follow_cancel(now, cancelled);
      for (auto& o : taken) {
        // A request for the second lane travels on the first one until the second has answered
        // with its version, so callers need not wait for it.
        streams[o.lane == 1 && m_lane.load() == lane_open ? 1 : 0].out.push_back(std::move(o.packet));
        if (!o.handler) continue;
        auto deadline = now + m_options.timeout;
        // Once the grace period of a cancel is over, this puts the deadline in the past, and a new
        // request is given up as soon as it is taken.
        if (!o.care.through_cancel) deadline = std::min(deadline, m_give_up);
        auto it = m_pending.emplace(o.id, Pending{std::move(o.handler), now, deadline, o.type, std::move(o.care)}).first;
        if (deadline <= now) give_up(it);
      }
    }
    // The second lane opens alongside the traffic of the first one, then says its version.
    int lane = m_lane.load();
    if (lane == lane_wanted) m_lane.store(lane = m_transport->start_lane() ? lane_opening : lane_failed);
    if (lane == lane_opening) {
      int step = m_transport->poll_lane();
      if (step < 0) m_lane.store(lane_failed);
      if (step > 0) {
        m_lane.store(lane_versioning);
        streams[1].out.push_back(Writer().u32(3).packet(fxp_init));
      }
    }
    // Relies on the order of the lane states: from `lane_versioning` on the lane carries data,
    // except when it has failed.
    int lanes = m_lane.load() >= lane_versioning && m_lane.load() != lane_failed ? 2 : 1;
    for (int l = 0; l < lanes; ++l) {
      auto& s = streams[l];
      // Output as the stream takes it.
      while (!s.out.empty()) {
        const auto& packet = s.out.front();
        // At most 65536 bytes go per call, and `out_at` remembers how far the front packet got. A
        // packet of 100000 bytes goes out as 65536 and then 34464 if the stream takes both in
        // full; it stays at the front until its last byte is taken.
        long n = m_transport->write_some(l, packet.data() + s.out_at,
                                         std::min<std::size_t>(packet.size() - s.out_at, 65536));
        if (n < 0) return end(Error::io(m_transport->failure()));
        if (n == 0) break;
        s.out_at += static_cast<std::size_t>(n);
        if (s.out_at == packet.size()) s.out.pop_front(), s.out_at = 0;
      }
    }
    // Input: every reply that has come in. Serving one lane takes in whatever the connection carries, so a lane
    // already read may have input waiting again: poll() would not wake for it.
    for (bool more = true; more;) {
     more = false;
     for (int l = 0; l < lanes; ++l) {
      auto& s = streams[l];
      for (;;) {
        // The maximum value means no reply has been timed yet; such a connection counts as near
        // and gets the narrow window.
        bool far_away = m_round_trip >= far && m_round_trip != Clock::duration::max();
        long n = m_transport->read_some(l, chunk.get(), far_away ? read_chunk : near_read_chunk);
        if (n < 0) return end(Error::io(m_transport->failure()));
        if (n == 0) break;
        // `take_in` has already failed every request with the reason, so only the transport is
        // left to close.
        if (!take_in(l, s, std::string_view(chunk.get(), static_cast<std::size_t>(n)))) return m_transport->close();
        // A steady flow of replies could keep this loop busy for long, so a close is noticed
        // between reads; the top of the outer loop then ends the run.
        if (m_closing.load()) break;
      }
     }
     if (m_closing.load()) break;
     for (int l = 0; l < lanes; ++l) more = more || m_transport->input_waiting(l);
    }
    // Requests whose answer is overdue fail; a late answer is then dropped.
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->second.deadline <= now) {
        auto handler = std::move(it->second.handler);
        // Decides which error the caller sees: a deadline passed because of a cancel is reported
        // as cancelled, not as a timeout.
        bool given_up = now >= m_give_up && !it->second.care.through_cancel;
        if (handler && given_up && keeps_handle(it->second.type)) {
          // Given up by a cancel: kept until its own deadline, for the handle its answer may bring.
          it->second.handler = nullptr;
          it->second.deadline = it->second.sent + m_options.timeout;
          if (it->second.deadline > now) {
            // Calling a handler in the middle of this walk leaves `it` valid: what a handler sends
            // goes into the queue, not into the pending table.
            handler(std::unexpected(Error{Error::Kind::cancelled}));
            next = std::min(next, it->second.deadline);
            ++it;
            continue;
          }
        }
        // An entry already given up has no handler and disappears silently here.
        it = m_pending.erase(it);
        if (handler) handler(std::unexpected(Error{given_up ? Error::Kind::cancelled : Error::Kind::timeout}));
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    // The init packet has no pending entry and so no deadline; this only keeps poll() from
    // sleeping without end. The time limit for the version itself is kept by `start`.
    if (m_version && next == Clock::time_point::max()) next = now + m_options.timeout;
    // A lane being opened is moved on by messages that an earlier read may have taken in already.
    if (m_lane.load() == lane_opening) next = std::min(next, now + std::chrono::milliseconds(5));
    // -1 sleeps until something happens. The time left is rounded up and is at least 1 ms: with
    // 0.4 ms to go, 0 would make the loop spin until the deadline.
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::max<long long>(
          1, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    for (int l = 0; l < lanes; ++l)
      if (!streams[l].out.empty() && m_transport->can_take_more(l)) timeout = 0;
    // More is waiting in the stream: poll() would only say so, and a system call costs more than the turn.
    if (m_transport->read_again()) continue;
    pollfd fds[3] = {{m_wake, POLLIN, 0}, {m_transport->read_fd(), POLLIN, 0}, {-1, 0, 0}};
    // Output held by the peer's window waits for its adjust (input); only a full descriptor waits for POLLOUT.
    bool want_out = m_transport->wants_write();
    if (want_out) {
      if (m_transport->write_fd() == m_transport->read_fd())
        fds[1].events |= POLLOUT;
      else
        fds[2] = {m_transport->write_fd(), POLLOUT, 0};
    }
    ::poll(fds, 3, timeout);
    // The counter is reset before the next turn takes the queue, so a request queued in between is
    // either taken in that turn or wakes the following poll().
    if (fds[0].revents) {
      std::uint64_t value;
      [[maybe_unused]] auto n = ::read(m_wake, &value, sizeof value);
    }
  }
}

// ---- replies

Error reply_error(const Reply& reply) {
  // Any status becomes an error value, `fx_ok` included; callers that accept a status must test
  // the code themselves. The code is checked before the message is read, so a missing message does
  // not make the reply malformed.
  if (reply.type != fxp_status) return Error{Error::Kind::unexpected_packet};
  Reader r(reply.body);
  std::uint32_t code = r.u32();
  if (!r.ok()) return Error{Error::Kind::unexpected, 0, "Malformed status reply"};
  std::string message = r.str();  // some servers leave the message out
  return Error::status(code, message);
}

Result<void> status_reply(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != fxp_status) return std::unexpected(Error{Error::Kind::unexpected_packet});
  auto error = reply_error(*reply);
  if (error.is_status(fx_ok)) return {};
  return std::unexpected(std::move(error));
}

Result<Attrs> attrs_reply(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != fxp_attrs) return std::unexpected(reply_error(*reply));
  Reader r(reply->body);
  Attrs a = r.attrs();
  if (!r.ok()) return std::unexpected(Error{Error::Kind::unexpected, 0, "Malformed attributes"});
  return a;
}

Result<std::string> handle_reply(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != fxp_handle) return std::unexpected(reply_error(*reply));
  Reader r(reply->body);
  std::string handle = r.str();
  if (!r.ok()) return std::unexpected(Error{Error::Kind::unexpected, 0, "Malformed handle"});
  return handle;
}

Result<std::string> first_name_reply(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != fxp_name) return std::unexpected(reply_error(*reply));
  Reader r(reply->body);
  std::uint32_t count = r.u32();
  std::string name = r.str();
  if (!r.ok() || count == 0) return std::unexpected(Error{Error::Kind::unexpected, 0, "Empty name reply"});
  return name;
}

// The view points into the reply's body, so the reply must outlive it. Fewer bytes than asked for
// are a valid answer; more are refused, as they could overrun the caller's space.
Result<std::string_view> data_reply(const Reply& reply, std::uint32_t asked) {
  if (reply.type != fxp_data) return std::unexpected(reply_error(reply));
  Reader r(reply.body);
  auto data = r.str_view();
  if (!r.ok() || data.size() > asked) return std::unexpected(Error{Error::Kind::unexpected, 0, "Malformed data reply"});
  return data;
}

// Three outcomes: a batch of names, an empty optional once the directory is read to its end, or an
// error. One malformed name fails the whole batch.
Result<std::optional<std::vector<Name>>> name_batch_reply(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == fxp_status) {
    auto error = reply_error(*reply);
    if (error.is_status(fx_eof)) return std::nullopt;
    return std::unexpected(error);
  }
  if (reply->type != fxp_name) return std::unexpected(Error{Error::Kind::unexpected_packet});
  Reader r(reply->body);
  std::uint32_t count = r.u32();
  std::vector<Name> names;
  // Each name takes at least 12 bytes of the reply: a count beyond that is a lie, and never reserved.
  names.reserve(std::min<std::size_t>(count, reply->body.size() / 12));
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    Name n;
    n.name = r.str();
    r.str_view();  // the long form, for humans
    n.attrs = r.attrs();
    if (r.ok()) names.push_back(std::move(n));
  }
  if (!r.ok()) return std::unexpected(Error{Error::Kind::unexpected, 0, "Malformed name reply"});
  return names;
}

Result<Version> version_reply(std::string_view body) {
  Reader r(body);
  Version v;
  v.version = r.u32();
  if (!r.ok()) return std::unexpected(Error{Error::Kind::unexpected, 0, "Malformed version reply"});
  if (v.version < 3)
    return std::unexpected(Error{Error::Kind::unexpected, 0, "Unsupported protocol version " + std::to_string(v.version)});
  // Extensions come as pairs of name and value, and only the names are kept. A pair cut short ends
  // the list but does not reject the server.
  while (!r.empty()) {
    std::string name = r.str();
    r.str_view();
    if (!r.ok()) break;
    v.extensions.insert(std::move(name));
  }
  return v;
}

std::optional<Limits> limits_reply(const Reply& reply) {
  if (reply.type != fxp_extended_reply) return std::nullopt;
  Reader r(reply.body);
  // The braces matter: they fix the order of the four reads from left to right, which function
  // arguments in parentheses would not.
  Limits limits{r.u64(), r.u64(), r.u64(), r.u64()};
  if (!r.ok()) return std::nullopt;
  return limits;
}

bool openssh_sftp_server(std::string_view identification, const std::set<std::string>& extensions) {
  // "SSH-protoversion-softwareversion comments"
  if (!identification.starts_with("SSH-")) return false;
  // The search starts behind "SSH-": in "SSH-2.0-OpenSSH_x" it finds the dash at index 7, and the
  // software name follows. The banner names only the SSH server, which may run another SFTP
  // program, so the extension must be present too.
  auto dash = identification.find('-', 4);
  if (dash == std::string_view::npos) return false;
  return identification.substr(dash + 1).starts_with("OpenSSH_") && extensions.count("limits@openssh.com") != 0;
}

// ---- requests

Result<void> Client::expect_ok(Result<Reply> reply) { return status_reply(std::move(reply)); }

Result<std::string> Client::realpath(const std::string& path) {
  return first_name_reply(call(fxp_realpath, Writer().str(path)));
}

Result<Attrs> Client::stat(const std::string& path) { return attrs_reply(call(fxp_stat, Writer().str(path))); }
Result<Attrs> Client::lstat(const std::string& path) { return attrs_reply(call(fxp_lstat, Writer().str(path))); }

// Takes a place before the open is sent. With a limit of 100 and 99 open, two threads may both
// try, but the exchange lets one through; the other reloads the count and is refused. A limit of 0
// means none, and handles are then only counted.
bool Client::take_handle() {
  if (!m_limits.max_handles) {
    ++m_open_handles;
    return true;
  }
  auto open = m_open_handles.load();
  while (open < m_limits.max_handles)
    if (m_open_handles.compare_exchange_weak(open, open + 1)) return true;
  return false;
}

// Gives back the place reserved by `take_handle` when the open brought no handle, whether it was
// refused, timed out or cancelled.
Result<std::string> Client::handle_result(Result<Reply> reply) {
  auto handle = handle_reply(std::move(reply));
  if (!handle) --m_open_handles;
  return handle;
}

Result<std::string> Client::opendir(const std::string& path) {
  if (!take_handle()) return std::unexpected(Error{Error::Kind::limit, 0, "Handle limit reached"});
  return handle_result(call(fxp_opendir, Writer().str(path)));
}

Result<std::string> Client::open(const std::string& path, std::uint32_t flags) {
  if (!take_handle()) return std::unexpected(Error{Error::Kind::limit, 0, "Handle limit reached"});
  // The last 0 is an empty set of attributes: a file created here gets the server's default
  // permissions.
  return handle_result(call(fxp_open, Writer().str(path).u32(flags).u32(0)));
}

Result<std::optional<std::vector<Name>>> Client::readdir(const std::string& handle) {
  return name_batch_reply(call(fxp_readdir, Writer().str(handle)));
}

Result<void> Client::close_handle(const std::string& handle) {
  auto result = expect_ok(call(fxp_close, Writer().str(handle)));
  // The place is given back whatever the server answered, so a failed close does not use up the
  // limit.
  --m_open_handles;
  return result;
}

// Does not wait for the answer, so errors go unnoticed and the place is free again before the
// server has handled the close.
void Client::release_handle(const std::string& handle) {
  send(fxp_close, Writer().str(handle), [](Result<Reply>) {});
  --m_open_handles;
}

Result<void> Client::mkdir(const std::string& path) { return expect_ok(call(fxp_mkdir, Writer().str(path).u32(0))); }
Result<void> Client::rmdir(const std::string& path) { return expect_ok(call(fxp_rmdir, Writer().str(path))); }
Result<void> Client::remove(const std::string& path) { return expect_ok(call(fxp_remove, Writer().str(path))); }

Result<void> Client::rename(const std::string& from, const std::string& to) {
  return expect_ok(call(fxp_rename, Writer().str(from).str(to)));
}

// Unlike the plain rename, this extension replaces an existing target. Without it the caller gets
// the status a server would send for an unsupported operation, at no round trip, and can fall back
// on that.
Result<void> Client::posix_rename(const std::string& from, const std::string& to) {
  if (!has_extension("posix-rename@openssh.com")) return std::unexpected(Error::status(fx_op_unsupported, ""));
  return expect_ok(call(fxp_extended, Writer().str("posix-rename@openssh.com").str(from).str(to)));
}

}  // namespace sftp
