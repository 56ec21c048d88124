#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {

TEST(SerialQueue, RunsInOrderAndSyncFromInsideDoesNotDeadlock) {
    SerialQueue queue("test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
    bool inner = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { inner = true; });
    });
    EXPECT_TRUE(inner);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(ElasticPool, BlockedWorkersDoNotStarveLaterWork) {
    ElasticPool pool("test", 0.2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 4; ++i) pool.async([gate] { gate.wait(); });
    Group group;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) group.async(pool, [&] { ++done; });
    EXPECT_TRUE(group.wait(10));
    EXPECT_EQ(done, 8);
    release.set_value();
}

// A forked child has none of its parent's threads: a pool that had idle and busy workers at
// the fork still runs the child's work, round after round.
TEST(ElasticPool, ServesAForkedChild) {
    ElasticPool pool("test", 60);
    // Five workers, each past its start before the fork (a thread still starting may hold the
    // locks of AddressSanitizer's allocator, which a child would never see released): one
    // stays busy, four go idle.
    std::latch running(5);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.async([&running, gate] {
        running.arrive_and_wait();
        gate.wait();
    });
    for (int i = 0; i < 4; ++i) pool.async([&running] { running.arrive_and_wait(); });
    running.wait();
    EXPECT_EQ(testing::inChildProcess([&] {
                  ::alarm(120);  // a child that hangs ends as a failure
                  for (int round = 0; round < 20; ++round) {
                      Group group;
                      std::atomic<int> done{0};
                      for (int i = 0; i < 8; ++i) group.async(pool, [&] { ++done; });
                      if (!group.wait(60) || done != 8) return false;
                  }
                  return true;
              }),
              0);
    release.set_value();
}

TEST(Group, WaitTimesOutAndLateWorkStillFindsItsGroup) {
    ElasticPool pool("test");
    std::promise<void> release;
    auto gate = release.get_future().share();
    {
        Group group;
        group.async(pool, [gate] { gate.wait(); });
        EXPECT_FALSE(group.wait(0.05));
        EXPECT_FALSE(group.wait(0));
    }  // the waiter is gone; the task must still finish safely
    release.set_value();
    Group empty;
    EXPECT_TRUE(empty.wait(0));
}

TEST(ConcurrentPerform, VisitsEveryIndexOnce) {
    std::vector<std::atomic<int>> seen(1000);
    concurrentPerform(seen.size(), [&](std::size_t i) { ++seen[i]; });
    for (const auto& count : seen) EXPECT_EQ(count, 1);
    concurrentPerform(0, [](std::size_t) { FAIL(); });
}

TEST(RepeatingTimer, TicksUntilCancelled) {
    std::atomic<int> ticks{0};
    std::promise<void> third;
    {
        RepeatingTimer timer(0.01, 0.01, [&] {
            if (++ticks == 3) third.set_value();
        });
        ASSERT_EQ(third.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    const int after = ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks, after);
}

TEST(ManualClock, SleepAdvancesBothClocks) {
    ManualClock clock(Date::since1970(100), 5);
    clock.sleep(2.5);
    EXPECT_EQ(clock.now(), Date::since1970(102.5));
    EXPECT_EQ(clock.uptime(), 7.5);
    clock.sleep(-1);
    EXPECT_EQ(clock.uptime(), 7.5);
}

}  // namespace
}  // namespace norvo
