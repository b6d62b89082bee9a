/*
 * Checks from several threads that put() waits for a taker, that closing ends waiting takers, and
 * that no value is lost or doubled.
 */
#include "main/handoff_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace prebake {
namespace {

using namespace std::chrono_literals;

TEST(HandoffQueueTest, PutBlocksUntilTaken) {
  HandoffQueue<int> q;
  std::atomic<bool> handed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.put(1));
    handed = true;
  });
  // Gives the producer time to reach put() and block there.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handed.load()) << "put returned with no taker";
  EXPECT_EQ(q.take(), 1);
  producer.join();
  EXPECT_TRUE(handed.load());
}

TEST(HandoffQueueTest, CloseWakesWaitingTakersAndRefusesPuts) {
  HandoffQueue<int> q;
  std::vector<std::thread> takers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      EXPECT_EQ(q.take(), std::nullopt);
      ++ended;
    });
  }
  // A taker may be waiting already or arrive after the close; either way it finds the slot empty
  // and gets nullopt.
  q.close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(q.put(1));
}

TEST(HandoffQueueTest, EveryValueTakenExactlyOnce) {
  HandoffQueue<int> q;
  constexpr int kValues = 20000;
  std::vector<std::vector<int>> got(7);
  std::vector<std::thread> takers;
  // Each taker fills its own vector, so no lock is needed.
  for (auto& mine : got) {
    takers.emplace_back([&q, &mine] {
      while (auto v = q.take()) mine.push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&q, p] {
      // One producer puts the even values, the other the odd ones.
      for (int i = p; i < kValues; i += 2) EXPECT_TRUE(q.put(i));
    });
  }
  // Closing earlier could make a put() return false and drop its value.
  for (auto& t : producers) t.join();
  q.close();
  for (auto& t : takers) t.join();
  std::multiset<int> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  ASSERT_EQ(all.size(), size_t{kValues});
  // One lost and one doubled value would still give the right size, so each is counted.
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(all.count(i), 1u) << i;
}

}  // namespace
}  // namespace prebake
