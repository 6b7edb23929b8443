#include "src/lib/runtime.hpp"

#include <pthread.h>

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

// Blocking jobs wait on disks, the secret service, the network or the user, so their pool grows well past
// the CPU count.
Runtime::Runtime() : m_workers("ortivane-work", logical_cpus(), logical_cpus()), m_blocking("ortivane-block", 1, 512) {}

}  // namespace lib
