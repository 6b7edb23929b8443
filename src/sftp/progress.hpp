#pragma once
// The context of one running transfer: "sftp-progress" with its throttle, and the cancel flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "src/sftp/registry.hpp"

namespace sftp {

class ProgressReporter {
 public:
  ProgressReporter(RegistryHandle r, std::string id, std::string title, std::shared_ptr<std::atomic<bool>> cancel);
  void report(const std::string& file, std::uint64_t done, std::uint64_t total, bool force);
  void finished();  // progress null
  bool cancelled() const { return m_cancel->load(); }

 private:
  RegistryHandle m_r;
  std::string m_id, m_title;
  std::shared_ptr<std::atomic<bool>> m_cancel;
  std::chrono::steady_clock::time_point m_last;
  std::uint64_t m_moved = 0;  // bytes of the whole command so far, dropped updates included
  std::uint64_t m_done = 0;   // of the current file
};

inline constexpr std::chrono::milliseconds progress_interval{100};

}  // namespace sftp
