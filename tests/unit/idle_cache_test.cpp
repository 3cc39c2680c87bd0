/*
 * Checks IdleCache with unique_ptr items whose lifetimes are counted through Tracked, so each test
 * sees exactly when the cache destroys what it holds. put() beyond the limit drops the oldest
 * items, take() returns the newest first, and items idle past the limit are destroyed on the next
 * put or take.
 */
#include "kucsdk/util/idle_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace zarvo::tov::sdk {
namespace {

// Counts how many of the objects it made are still alive.
struct Tracked {
    // The constructor and destructor adjust the shared counter, so alive always equals the number
    // of Tracked objects currently living.
    explicit Tracked(int id, int* alive) : id(id), alive(alive) { ++*alive; }
    ~Tracked() { --*alive; }
    int id;
    int* alive;
};
using Item = std::unique_ptr<Tracked>;

TEST(IdleCache, HandsOutTheLastPutBackAndKeepsNoMoreThanItsLimit) {
    int alive = 0;
    IdleCache<Item> cache(3, std::chrono::hours(1));
    EXPECT_EQ(cache.take(), nullptr);
    for (int id = 1; id <= 5; ++id) cache.put(std::make_unique<Tracked>(id, &alive));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(alive, 3);  // the two oldest went
    std::vector<int> order;
    while (Item item = cache.take()) order.push_back(item->id);
    EXPECT_EQ(order, (std::vector<int>{5, 4, 3}));
    EXPECT_EQ(alive, 0);
}

TEST(IdleCache, DestroysWhatWasLeftUnusedPastTheIdleLimit) {
    int alive = 0;
    IdleCache<Item> cache(8, std::chrono::milliseconds(50));
    cache.put(std::make_unique<Tracked>(1, &alive));
    cache.put(std::make_unique<Tracked>(2, &alive));
    // The 120 ms sleeps exceed the 50 ms idle limit by a wide margin, so scheduling delays cannot
    // leave an item fresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    cache.put(std::make_unique<Tracked>(3, &alive));  // the stale two go now
    EXPECT_EQ(alive, 1);
    Item fresh = cache.take();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->id, 3);
    cache.put(std::move(fresh));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(cache.take(), nullptr);  // taking finds it stale too
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace zarvo::tov::sdk
