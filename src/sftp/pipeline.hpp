#pragma once
// Reading and writing one open remote file with many requests in flight.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "src/sftp/client.hpp"

namespace sftp {

// Bytes of a file as they came: held in the body of the reply that carried them, not copied out of it. The body
// goes back to its pool when the piece is done with.
class Piece {
 public:
  Piece() = default;
  Piece(std::string reply, std::size_t at, std::size_t size, std::shared_ptr<BodyPool> pool = nullptr)
      : m_reply(std::move(reply)), m_at(at), m_size(size), m_pool(std::move(pool)) {}
  ~Piece() {
    if (m_pool) m_pool->give(std::move(m_reply));
  }
  Piece(Piece&&) = default;
  Piece& operator=(Piece&& other) {
    if (this != &other) {
      if (m_pool) m_pool->give(std::move(m_reply));
      m_reply = std::move(other.m_reply);
      m_at = other.m_at;
      m_size = other.m_size;
      m_pool = std::move(other.m_pool);
    }
    return *this;
  }
  std::string_view bytes() const { return std::string_view(m_reply).substr(m_at, m_size); }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

 private:
  std::string m_reply;
  std::size_t m_at = 0, m_size = 0;
  std::shared_ptr<BodyPool> m_pool;
};

// Keeps a window of READ requests ahead of the reader and hands the data back in file order.
class FileReader {
 public:
  // `size_hint`: the size the file had (requests beyond it go one at a time, to find the end cheaply).
  FileReader(Client& client, std::string handle, std::uint64_t size_hint, unsigned window = 64);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // The next piece of the file, in order; an empty piece at the end of the file.
  Result<Piece> next();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// Sends WRITE requests at a running offset, at most `window` unanswered at a time. With a handle of the same file
// on the client's second lane, each request goes on the lane with fewer unanswered ones. Writes into a file in
// place go on through a cancel (`through_cancel`): a file cut short keeps neither copy.
class FileWriter {
 public:
  FileWriter(Client& client, std::string handle, unsigned window = 64, bool through_cancel = false);
  void add_lane(std::string handle);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Queues the bytes; waits only while the window is full. A failure of any earlier write is reported here.
  Result<void> write(std::string_view bytes);
  // Waits until every write is answered; the first failure.
  Result<void> finish();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace sftp
