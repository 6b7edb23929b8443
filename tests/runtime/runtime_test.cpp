// The runtime under waiting work, in a program of its own: these commands compute process-wide values (the
// portable folder) that other tests of the command layer expect to compute themselves.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/archive/records.hpp"
#include "src/app/application.hpp"
#include "tests/support/child.hpp"
#include "tests/support/commands.hpp"
#include "tests/support/relay.hpp"

namespace {

TEST(Runtime, WaitingConnectionTestsLeaveTheOtherCommandsTheirThreads) {
  auto host = std::make_shared<support::TestApp>();
  auto context = app::build(host);
  support::TempDir data{"ortivane-dispatch-data"};
  ::setenv("ORTIVANE_DATA_DIR", data.path().c_str(), 1);
  auto listener = std::make_unique<support::SilentPeer>();
  ASSERT_NE(listener->port(), 0);
  archive::Connection record;
  record.name = "silent";
  record.host = "127.0.0.1";
  record.port = listener->port();
  record.username = "nobody";
  nlohmann::json silent = archive::connection_json(record);
  constexpr int tests = 32;
  std::mutex mutex;
  std::condition_variable answered_cv;
  int answered = 0;
  for (int i = 0; i < tests; ++i) {
    context->invoke_handler({"connection_test", nlohmann::json{{"connection", silent}}, "main", [&](lib::Reply) {
                               std::lock_guard lock(mutex);
                               ++answered;
                               answered_cv.notify_all();
                             }});
  }
  // Every test now waits for the server's greeting (up to 30 s); the other commands still answer at once.
  auto timed = [&](const char* name, nlohmann::json body) {
    auto start = std::chrono::steady_clock::now();
    auto answer = support::call(*context, name, std::move(body));
    return std::make_pair(answer, std::chrono::steady_clock::now() - start);
  };
  auto [store, store_took] = timed("store_start", {{"untitled", "Senza nome"}});
  EXPECT_TRUE(store.ok) << store.text;
  auto [keys, keys_took] = timed("keys_state", nlohmann::json::object());
  // A task of the worker pool too: a test of a port that refuses at once.
  archive::Connection refused_record = record;
  refused_record.port = support::free_port();
  auto [refused, refused_took] = timed("connection_test", {{"connection", archive::connection_json(refused_record)}});
  EXPECT_EQ(refused.json()["kind"], "failed") << refused.text;
  // Generous limits: a command stuck behind the connects waits for their 30 s.
  EXPECT_LT(store_took, std::chrono::seconds(10));
  EXPECT_LT(keys_took, std::chrono::seconds(10));
  EXPECT_LT(refused_took, std::chrono::seconds(10));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answered, 0);
  }
  listener.reset();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(answered_cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == tests; }));
}

TEST(Runtime, SpreadRunsEveryIndexOnceAndWaitsForAllOfThem) {
  lib::Runtime runtime;
  for (std::size_t count : {0u, 1u, 7u, 1000u}) {
    std::mutex mutex;
    std::multiset<std::size_t> ran;
    std::set<std::thread::id> threads;
    runtime.spread(count, [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::lock_guard lock(mutex);
      ran.insert(i);
      threads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(ran.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(ran.count(i), 1u);
  }
  // From a job of the blocking pool itself, as a store job calls it: the helpers are more threads of that pool.
  std::promise<std::size_t> sum;
  runtime.spawn_blocking([&] {
    std::atomic<std::size_t> total{0};
    runtime.spread(500, [&](std::size_t i) { total += i; });
    sum.set_value(total.load());
  });
  EXPECT_EQ(sum.get_future().get(), 500u * 499u / 2);
}

TEST(Runtime, SpreadRethrowsAFailureOnceEveryStartedCallReturned) {
  lib::Runtime runtime;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  try {
    runtime.spread(400, [&](std::size_t i) {
      ++running;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      most = std::max(most.load(), running.load());
      --running;
      if (i == 10) throw std::runtime_error("file 10");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "file 10");
  }
  // Nothing of the spread still runs once it threw (its calls use the caller's stack).
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
