#include "src/lib/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <pthread.h>
#include <sched.h>

namespace lib {

namespace {
// The pool whose job the current thread runs; null on other threads.
thread_local const ThreadPool* t_pool = nullptr;
}  // namespace

ThreadPool::ThreadPool(std::string name, unsigned min_threads, unsigned max_threads)
    : m_name(std::move(name)), m_max(max_threads) {
  std::lock_guard lock(m_mutex);
  for (unsigned i = 0; i < min_threads; ++i) start_thread_locked();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_cv.notify_all();
  // Threads started while joining (a job that went away) are joined too.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      std::lock_guard lock(m_mutex);
      if (i >= m_threads.size()) break;
      thread = std::move(m_threads[i]);
    }
    thread.join();
  }
}

bool ThreadPool::on_pool() const { return t_pool == this; }

void ThreadPool::start_thread_locked() { m_threads.emplace_back([this] { worker(); }); }

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_idle == 0 && m_threads.size() < m_max + m_away) start_thread_locked();
  }
  m_cv.notify_one();
}

ThreadPool::Away::Away(ThreadPool& pool) : m_pool(pool) {
  std::lock_guard lock(pool.m_mutex);
  ++pool.m_away;
  if (!pool.m_jobs.empty() && pool.m_idle == 0 && !pool.m_stopping) pool.start_thread_locked();
}

ThreadPool::Away::~Away() {
  std::lock_guard lock(m_pool.m_mutex);
  --m_pool.m_away;
}

void ThreadPool::worker() {
  t_pool = this;
  pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
    --m_idle;
    if (m_jobs.empty()) return;  // stopping and drained
    auto job = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

namespace {
unsigned logical_cpus() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 2;
}
}  // namespace

namespace {

// The processors this process may run on (fewer than the machine's when it is pinned to some).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return logical_cpus();
}

// What the calls of one spread share. Helpers that start after the work is gone find nothing left and touch
// only this, which they keep alive.
struct Spread {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* each = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::exception_ptr failure;

  // Takes batches of indices until none is left. After a failure the indices left are counted, not run.
  void work(std::size_t batch) {
    for (;;) {
      std::size_t from = next.fetch_add(batch);
      if (from >= count) return;
      std::size_t to = std::min(count, from + batch);
      std::exception_ptr error;
      try {
        for (std::size_t i = from; i < to && !failed.load(std::memory_order_relaxed); ++i) (*each)(i);
      } catch (...) {
        error = std::current_exception();
        failed.store(true);
      }
      std::lock_guard lock(mutex);
      if (error && !failure) failure = error;
      done += to - from;
      if (done == count) all_done.notify_all();
    }
  }
};

}  // namespace

void Runtime::spread(std::size_t count, const std::function<void(std::size_t)>& each) {
  if (count == 0) return;
  const std::size_t cpus = usable_cpus();
  // Batches small enough to share the work out evenly, large enough that taking one costs nothing next to it.
  const std::size_t batch = std::clamp<std::size_t>(count / (8 * cpus), 1, 64);
  const std::size_t batches = (count + batch - 1) / batch;
  const std::size_t helpers = std::min(cpus - 1, batches - 1);
  auto shared = std::make_shared<Spread>();
  shared->count = count;
  shared->each = &each;
  for (std::size_t i = 0; i < helpers; ++i) m_blocking.post([shared, batch] { shared->work(batch); });
  shared->work(batch);
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == count; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

// Blocking jobs wait on disks, the secret service, the network or the user, so their pool grows well past
// the CPU count.
Runtime::Runtime() : m_workers("ortivane-work", logical_cpus(), logical_cpus()), m_blocking("ortivane-block", 1, 512) {}

}  // namespace lib
