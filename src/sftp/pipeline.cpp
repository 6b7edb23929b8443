/*
 * Moves one remote file's bytes with several requests in flight, so that speed does not hang on
 * the round trip. The reader asks for ranges ahead, stores answers by offset and hands them out in
 * file order; each answer tops the window up again. The writer cuts its input into pieces, blocks
 * while the window is full, and learns of failures from later answers, so finish() must follow the
 * last write. Callbacks share ownership of the state, which therefore outlives a reader or writer
 * destroyed early.
 */
#include "src/sftp/pipeline.hpp"

#include <limits>

namespace sftp {

// ---- reading

struct FileReader::State : std::enable_shared_from_this<FileReader::State> {
  Client& client;
  std::shared_ptr<BodyPool> bodies;  // held while the reader lives
  std::string handle;
  std::uint64_t size_hint;
  unsigned window;
  std::uint32_t request_size;

  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, Piece> ready;  // offset -> data that arrived
  std::uint64_t consumed = 0;                  // the reader's position
  std::uint64_t sent_to = 0;                   // end of the requested range
  // The lowest offset known to be at or past the end; the maximum value means not known yet.
  std::uint64_t eof_at = std::numeric_limits<std::uint64_t>::max();
  unsigned in_flight = 0;
  bool probing = false;  // a request past the expected size is out
  std::optional<Error> error;
  bool abandoned = false;

  State(Client& c, std::string h, std::uint64_t hint, unsigned w)
      : client(c), bodies(c.bodies()), handle(std::move(h)), size_hint(hint), window(w), request_size(c.read_size()) {}

  // Under the lock: tops the window up, never holding more than a window's worth ahead of the reader. Requests
  // end at the expected size, and one request past it at a time finds the end: a file that kept its size is
  // read in one round trip.
  void fill(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t ahead = std::uint64_t(window) * request_size;
    // The in-flight count alone would not bound memory: pieces that arrived but are unread no
    // longer count there, so the distance from the reader is limited too.
    while (!error && !abandoned && sent_to < eof_at && in_flight < window && sent_to - consumed < ahead) {
      if (sent_to >= size_hint && probing) break;
      std::uint64_t offset = sent_to;
      std::uint32_t length = request_size;
      // With a hint of 100000 and requests of 32768, the ranges start at 0, 32768, 65536 and 98304
      // (1696 bytes), then a probe starts at 100000.
      if (offset < size_hint) length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size_hint - offset));
      else probing = true;
      // Advanced before request() drops the lock, so another thread in fill() takes the next
      // range, not this one.
      sent_to += length;
      request(lock, offset, length);
    }
  }

  void request(std::unique_lock<std::mutex>& lock, std::uint64_t offset, std::uint32_t length) {
    ++in_flight;
    // Released because the callback takes this mutex, and an answer may arrive before send
    // returns. Callers must expect the state to have changed.
    lock.unlock();
    client.send(fxp_read, Writer().str(handle).u64(offset).u32(length),
                [self = shared_from_this(), offset, length](Result<Reply> reply) {
                  self->answered(offset, length, std::move(reply));
                });
    lock.lock();
  }

  void answered(std::uint64_t offset, std::uint32_t length, Result<Reply> reply) {
    std::unique_lock lock(mutex);
    --in_flight;
    if (offset >= size_hint) probing = false;
    if (!reply) {
      if (!error) error = reply.error();
    } else if (reply->type == fxp_data) {
      auto read = data_reply(*reply, length);
      auto data = read ? *read : std::string_view();
      if (!read) {
        if (!error) error = read.error();
      } else if (data.empty()) {
        // Answers come in any order and several may lie past the end, so the lowest offset wins.
        eof_at = std::min(eof_at, offset);
      } else {
        // A short answer leaves a gap: ask for the rest of the range.
        if (data.size() < length && offset + data.size() < eof_at)
          request(lock, offset + data.size(), static_cast<std::uint32_t>(length - data.size()));
        // The position is worked out before the body is moved, since the view need not stay valid
        // after the move.
        auto at = static_cast<std::size_t>(data.data() - reply->body.data());
        ready.emplace(offset, Piece(std::move(reply->body), at, data.size(), bodies));
      }
    } else if (reply->type == fxp_status) {
      auto status = Client::expect_ok(std::move(*reply));
      // Only an end-of-file status is a normal end. An OK status carries no data, so as an answer
      // to a read it is an error.
      if (!status && status.error().is_status(fx_eof))
        eof_at = std::min(eof_at, offset);
      else if (!error)
        error = status ? Error{Error::Kind::unexpected_packet} : status.error();
    } else if (!error) {
      error = Error{Error::Kind::unexpected_packet};
    }
    fill(lock);
    cv.notify_all();
  }
};

FileReader::FileReader(Client& client, std::string handle, std::uint64_t size_hint, unsigned window)
    : m_state(std::make_shared<State>(client, std::move(handle), size_hint, window)) {
  m_state->bodies->hold();
  std::unique_lock lock(m_state->mutex);
  // Done here and not in State's constructor: shared_from_this needs a shared_ptr that already
  // owns the state.
  m_state->fill(lock);
}

// Does not wait for answers still due; the flag keeps fill() from sending more when they come.
FileReader::~FileReader() {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->abandoned = true;
  }
  m_state->bodies->release();
}

// Returns the piece that starts exactly at the reader's position, waiting if needed; an empty
// piece means the end. Data that is ready goes out before a stored error, which is then returned
// on each further call.
Result<Piece> FileReader::next() {
  auto& s = *m_state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    auto it = s.ready.find(s.consumed);
    if (it != s.ready.end()) {
      Piece data = std::move(it->second);
      s.ready.erase(it);
      s.consumed += data.size();
      s.fill(lock);
      return data;
    }
    if (s.error) return std::unexpected(*s.error);
    if (s.consumed >= s.eof_at) return Piece();
    if (s.in_flight == 0) s.fill(lock);
    // With nothing in flight no answer would come to end the wait, so a hole in the data is
    // reported instead.
    if (s.in_flight == 0) return std::unexpected(Error{Error::Kind::unexpected, 0, "Missing data"});
    s.cv.wait(lock);
  }
}

// ---- writing

struct FileWriter::State {
  Client& client;
  std::string handles[2];
  unsigned window;
  std::uint32_t request_size;
  std::uint64_t offset = 0;

  std::mutex mutex;
  std::condition_variable cv;
  int lanes = 1;
  unsigned in_flight = 0, lane_in_flight[2] = {0, 0};
  std::optional<Error> error;
  bool through_cancel;

  State(Client& c, std::string h, unsigned w, bool t)
      : client(c), handles{std::move(h), {}}, window(w), request_size(c.write_size()), through_cancel(t) {}
};

FileWriter::FileWriter(Client& client, std::string handle, unsigned window, bool through_cancel)
    : m_state(std::make_shared<State>(client, std::move(handle), window, through_cancel)) {}

FileWriter::~FileWriter() = default;

// Call at most once, from the writing thread between writes: write() reads the handles without the
// lock, and another call would double the window again.
void FileWriter::add_lane(std::string handle) {
  std::lock_guard lock(m_state->mutex);
  m_state->handles[1] = std::move(handle);
  m_state->lanes = 2;
  // Both lanes' windows are in flight at once.
  m_state->window *= 2;
}

// Success means the pieces were sent, not that the server accepted them. Offsets carry on from the
// previous call, so only one thread may write.
Result<void> FileWriter::write(std::string_view bytes) {
  auto state = m_state;
  while (!bytes.empty()) {
    auto piece = bytes.substr(0, state->request_size);
    int lane = 0;
    {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->error || state->in_flight < state->window; });
      if (state->error) return std::unexpected(*state->error);
      // The lane with fewer requests out is taken, lane 0 on a tie. Each piece carries its own
      // offset, so lanes may finish in any order.
      if (state->lanes == 2 && state->lane_in_flight[1] < state->lane_in_flight[0]) lane = 1;
      ++state->in_flight;
      ++state->lane_in_flight[lane];
    }
    state->client.write_on(lane, state->handles[lane], state->offset, piece, [state, lane](Result<Reply> reply) {
      auto status = Client::expect_ok(std::move(reply));
      std::lock_guard lock(state->mutex);
      --state->in_flight;
      --state->lane_in_flight[lane];
      if (!status && !state->error) state->error = status.error();
      state->cv.notify_all();
    }, {state->through_cancel, {}});
    state->offset += piece.size();
    bytes.remove_prefix(piece.size());
  }
  std::lock_guard lock(state->mutex);
  if (state->error) return std::unexpected(*state->error);
  return {};
}

Result<void> FileWriter::finish() {
  std::unique_lock lock(m_state->mutex);
  // Waits for every answer even after an error, so no write is still pending on the handles when
  // this returns.
  m_state->cv.wait(lock, [&] { return m_state->in_flight == 0; });
  if (m_state->error) return std::unexpected(*m_state->error);
  return {};
}

}  // namespace sftp
