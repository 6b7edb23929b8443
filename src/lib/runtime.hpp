#pragma once
// The async runtime of the commands: a worker pool (one thread per logical CPU) for task commands and a
// blocking pool for their file, crypto, secret-store, verification and network work. A worker never waits on
// such work in place: blocking() run from a worker hands the worker's place to a new thread while it waits.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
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
  // Whether the calling thread is one of this pool's.
  bool on_pool() const;

  // While it lives, the calling thread (one of this pool's, running a job) counts as gone from the pool: the
  // pool may start one more thread, so that a job that waits never keeps queued jobs from running.
  class Away {
   public:
    explicit Away(ThreadPool& pool);
    ~Away();
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    ThreadPool& m_pool;
  };

 private:
  void worker();
  void start_thread_locked();

  std::string m_name;
  unsigned m_max;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  std::vector<std::thread> m_threads;
  unsigned m_idle = 0;
  unsigned m_away = 0;  // threads of this pool inside a wait (Away)
  bool m_stopping = false;
};

class Runtime {
 public:
  Runtime();

  // Runs a job on a worker; the job must not let an exception escape (the dispatcher wraps command tasks).
  void spawn(std::function<void()> job) { m_workers.post(std::move(job)); }
  // Runs a job on the blocking pool; the same rule.
  void spawn_blocking(std::function<void()> job) { m_blocking.post(std::move(job)); }

  // Runs each(i) for every i below count, on the calling thread and on up to one blocking-pool thread per
  // further processor this process may use, and returns once every call returned. The first exception a call
  // let escape is rethrown here (the calls not started by then are skipped). Called from the blocking pool or
  // from a thread that may wait.
  void spread(std::size_t count, const std::function<void(std::size_t)>& each);
  // spread as a function, for code that is handed its way of sharing work out.
  std::function<void(std::size_t, const std::function<void(std::size_t)>&)> spreader() {
    return [this](std::size_t count, const std::function<void(std::size_t)>& each) { spread(count, each); };
  }

  // Runs f where waiting cannot starve the workers and returns its result; an exception of f is rethrown
  // here. On a blocking-pool thread f runs in place; on a worker it runs in place while the worker's place is
  // handed to a new thread; elsewhere it runs on the blocking pool and the caller waits.
  template <class F>
  auto blocking(F f) -> std::invoke_result_t<F> {
    if (m_blocking.on_pool()) return f();
    if (m_workers.on_pool()) {
      ThreadPool::Away away(m_workers);
      return f();
    }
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
