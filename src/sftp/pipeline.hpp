#pragma once
// Reading and writing one open remote file with many requests in flight.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "src/sftp/client.hpp"

namespace sftp {

// Keeps a window of READ requests ahead of the reader and hands the data back in file order.
class FileReader {
 public:
  // `size_hint`: the size the file had (requests beyond it go one at a time, to find the end cheaply).
  FileReader(Client& client, std::string handle, std::uint64_t size_hint, unsigned window = 64);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // The next piece of the file, in order; an empty piece at the end of the file.
  Result<std::string> next();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// Sends WRITE requests at a running offset, at most `window` unanswered at a time. With a handle of the same file
// on the client's second lane, each request goes on the lane with fewer unanswered ones.
class FileWriter {
 public:
  FileWriter(Client& client, std::string handle, unsigned window = 64);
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
