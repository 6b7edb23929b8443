#pragma once
// The async runtime of the commands: a worker pool (one thread per logical CPU) for task commands and a
// blocking pool for their file, crypto, secret-store and verification work.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace lib {

class ThreadPool {
 public:
  // min_threads start at once; up to max_threads are added while every thread is busy.
  ThreadPool(std::string name, unsigned min_threads, unsigned max_threads);
  ~ThreadPool();  // finishes queued jobs, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);  // any thread; never blocks

 private:
  void worker();

  std::string m_name;
  unsigned m_max;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  std::vector<std::thread> m_threads;
  unsigned m_idle = 0;
  bool m_stopping = false;
};

class Runtime {
 public:
  Runtime();

  // Runs a job on a worker; the job must not let an exception escape (the dispatcher wraps command tasks).
  void spawn(std::function<void()> job) { m_workers.post(std::move(job)); }

  // Runs f on the blocking pool and waits for its result; an exception of f is rethrown here.
  template <class F>
  auto blocking(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    m_blocking.post([task] { (*task)(); });
    return result.get();
  }

 private:
  ThreadPool m_workers;
  ThreadPool m_blocking;
};

}  // namespace lib
