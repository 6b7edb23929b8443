#pragma once
// A stand-in for the runtime's pool when work is shared out: three threads that take the indices from the last to
// the first, so an outcome that depends on the order or on running on one thread shows.
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace support {

inline void backwards_on_threads(std::size_t count, const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> left{count};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (std::size_t n; (n = left.fetch_sub(1)) > 0 && n <= count;) each(n - 1);
    });
  for (auto& t : threads) t.join();
}

}  // namespace support
