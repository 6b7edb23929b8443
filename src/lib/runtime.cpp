#include "src/lib/runtime.hpp"

#include <pthread.h>

namespace lib {

ThreadPool::ThreadPool(std::string name, unsigned min_threads, unsigned max_threads)
    : m_name(std::move(name)), m_max(max_threads) {
  std::lock_guard lock(m_mutex);
  for (unsigned i = 0; i < min_threads; ++i) m_threads.emplace_back([this] { worker(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_cv.notify_all();
  for (auto& t : m_threads) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_idle == 0 && m_threads.size() < m_max) m_threads.emplace_back([this] { worker(); });
  }
  m_cv.notify_one();
}

void ThreadPool::worker() {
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

// Blocking jobs wait on disks, the secret service or the user, so their pool grows well past the CPU count.
Runtime::Runtime() : m_workers("ortivane-work", logical_cpus(), logical_cpus()), m_blocking("ortivane-block", 1, 512) {}

}  // namespace lib
