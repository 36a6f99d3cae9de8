// Work per key: one key's jobs in submission order, different keys side by
// side (a blocked job holds only its own key), every job run before the
// lanes go, and threads that end once idle.

#include "support/lanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A job that counts how many run at once, and the most seen.
struct Overlap {
  std::atomic<int> inside{0}, most{0}, done{0};
  void job() {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --inside;
    ++done;
  }
};

TEST(Lanes, EachKeyInOrderKeysSideBySide) {
  Gate gate;
  std::mutex mu;
  std::map<std::string, std::vector<int>> ran;
  std::atomic<int> otherDone{0};
  support::Lanes lanes;
  // Key "blocked" waits at the gate; the other keys must all finish anyway.
  ASSERT_TRUE(lanes.submit("blocked", [&] { gate.wait(); }));
  for (int i = 0; i < 200; ++i) {
    const std::string key = "k" + std::to_string(i % 7);
    ASSERT_TRUE(lanes.submit(key, [&, key, i] {
      std::lock_guard lk(mu);
      ran[key].push_back(i);
      ++otherDone;
    }));
  }
  for (int i = 0; i < 1000 && otherDone < 200; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(otherDone.load(), 200) << "a blocked key held the others";
  EXPECT_EQ(lanes.pending(), 1u);
  gate.release();
  lanes.waitIdle();
  EXPECT_EQ(lanes.pending(), 0u);
  for (const auto& [key, order] : ran) {
    SCOPED_TRACE(key);
    for (std::size_t j = 1; j < order.size(); ++j)
      EXPECT_LT(order[j - 1], order[j]) << "a key's jobs ran out of order";
  }
}

// Jobs of one key never overlap, even when submitted from many threads.
TEST(Lanes, OneKeyNeverRunsTwoJobsAtOnce) {
  support::Lanes lanes;
  Overlap overlap;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t)
    submitters.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(lanes.submit("one", [&] { overlap.job(); }));
    });
  for (auto& t : submitters)
    t.join();
  lanes.waitIdle();
  EXPECT_EQ(overlap.done.load(), 400);
  EXPECT_EQ(overlap.most.load(), 1);
}

// Destruction runs what is queued; a thread idle for the linger time ends.
TEST(Lanes, QueuedJobsRunBeforeDestructionAndIdleThreadsEnd) {
  std::atomic<int> done{0};
  {
    support::Lanes lanes(support::Lanes::Options{4, 50ms, "test-lane"});
    Gate gate;
    ASSERT_TRUE(lanes.submit("a", [&] { gate.wait(); }));
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(lanes.submit(i % 2 ? "a" : "b", [&] { ++done; }));
    EXPECT_LE(lanes.threads(), 4u);
    gate.release();
    lanes.waitIdle();
    EXPECT_EQ(done.load(), 10);
    for (int i = 0; i < 200 && lanes.threads() > 0; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lanes.threads(), 0u) << "idle threads linger forever";
    // Work after the threads ended starts a new one.
    ASSERT_TRUE(lanes.submit("c", [&] { ++done; }));
    ASSERT_TRUE(lanes.submit("c", [&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 12);
}

// A job that throws is logged and ends; its key goes on.
TEST(Lanes, ThrowingJobDoesNotStopItsKey) {
  support::Lanes lanes;
  std::atomic<bool> after{false};
  ASSERT_TRUE(lanes.submit("k", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(lanes.submit("k", [&] { after = true; }));
  lanes.waitIdle();
  EXPECT_TRUE(after.load());
}

// Many keys come and go: the jobs of every key still run in order, and a
// job that sorts work onto other keys (the way the receiver does) hands
// them on whether or not threads are idle.
TEST(Lanes, SortingJobsHandKeysOnAcrossManyKeys) {
  for (std::size_t concurrency : {0, 2}) {
  SCOPED_TRACE(concurrency);
  support::Lanes lanes(support::Lanes::Options{8, 20ms, "test-lane", concurrency});
  std::mutex mu;
  std::map<int, std::vector<int>> ran;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(lanes.submit("", [&, i] {
      const int key = (i * 7919) % 500;
      ASSERT_TRUE(lanes.submit("k" + std::to_string(key), [&, key, i] {
        std::lock_guard lk(mu);
        ran[key].push_back(i);
      }));
    }));
    if (i % 1000 == 999)
      std::this_thread::sleep_for(50ms); // threads linger out between bursts
  }
  lanes.waitIdle();
  std::size_t total = 0;
  for (const auto& [key, order] : ran) {
    total += order.size();
    for (std::size_t j = 1; j < order.size(); ++j)
      ASSERT_LT(order[j - 1], order[j]) << "key " << key;
  }
  EXPECT_EQ(total, 3000u);
  }
}

// Guards against a lost wake-up: a key made ready while threads are idle
// must be taken at once, also when a busy thread takes another key first.
// With a long linger, a lost wake-up shows as a job that waits seconds.
TEST(Lanes, ReadyKeysNeverWaitForALingeringThread) {
  support::Lanes lanes(support::Lanes::Options{16, std::chrono::milliseconds(60000), "test-lane"});
  using Clock = std::chrono::steady_clock;
  std::atomic<long long> worstMicros{0};
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 400; ++i) {
        const auto at = Clock::now();
        ASSERT_TRUE(lanes.submit("p" + std::to_string(p) + "-" + std::to_string(i % 5), [&, at] {
          const long long us =
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at).count();
          long long seen = worstMicros.load();
          while (us > seen && !worstMicros.compare_exchange_weak(seen, us)) {
          }
          ++done;
        }));
        if (i % 16 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  for (auto& t : producers)
    t.join();
  lanes.waitIdle();
  EXPECT_EQ(done.load(), 1600);
  EXPECT_LT(worstMicros.load(), 2'000'000) << "a ready key waited for a thread";
}

// Short jobs over many keys are taken in turn by a few threads: no more run
// at once than the concurrency allows, and no thread per key is started.
TEST(Lanes, ShortJobsOfManyKeysShareAFewThreads) {
  // Nothing here runs long enough to count as blocked.
  support::Lanes lanes(support::Lanes::Options{64, 5000ms, "test-lane", 2, 10s});
  Overlap overlap;
  std::size_t mostThreads = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(lanes.submit("k" + std::to_string(i % 64), [&] { overlap.job(); }));
    mostThreads = std::max(mostThreads, lanes.threads());
  }
  lanes.waitIdle();
  EXPECT_EQ(overlap.done.load(), 2000);
  EXPECT_LE(overlap.most.load(), 2) << "more jobs ran at once than the concurrency";
  // Two to run, one to watch for a stall.
  EXPECT_LE(mostThreads, 3u) << "a thread was started per key";
}

// Jobs that block let other keys in: with room for one job at a time, forty
// keys whose jobs all wait at a gate still all start, and a key submitted
// behind them runs while they wait. Queued jobs of a capped lanes all run
// before it goes.
TEST(Lanes, BlockedJobsLetOtherKeysIn) {
  Gate gate;
  std::atomic<int> started{0}, after{0};
  {
    support::Lanes lanes(support::Lanes::Options{64, 5000ms, "test-lane", 1, 10ms});
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(lanes.submit("blocked" + std::to_string(i), [&] {
        ++started;
        gate.wait();
      }));
    ASSERT_TRUE(lanes.submit("free", [&] { ++after; }));
    for (int i = 0; i < 1000 && (started < 40 || after < 1); ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started.load(), 40) << "blocked jobs held the others back";
    EXPECT_EQ(after.load(), 1);
    // Behind the blocked keys, more of their own jobs wait for the gate.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(lanes.submit("blocked" + std::to_string(i), [&] { ++after; }));
    gate.release();
  }
  EXPECT_EQ(after.load(), 41);
}

} // namespace
