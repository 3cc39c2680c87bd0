// KeyGate: requests writing a key wait for a hold on it, a hold waits for the requests in flight
// and keeps new ones out meanwhile, and holds never wait for each other in a circle.
#include "tov/key_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zarvo::tov::tovfs2 {
namespace {

// Waits (bounded) until cond holds; its last value.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 10000 && !cond(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

TEST(KeyGate, RequestsOnAHeldKeyWaitForTheHold) {
    KeyGate gate;
    KeyGate::Hold hold = gate.hold({"a", "", "b"});
    { KeyGate::Pass own = gate.pass("a", "b"); }  // the holder's own requests go at once
    std::atomic<int> done{0};
    std::thread other_key([&] {
        KeyGate::Pass pass = gate.pass("c");
        ++done;
    });
    std::thread held_key([&] {
        KeyGate::Pass pass = gate.pass("c", "b");
        ++done;
    });
    other_key.join();
    EXPECT_TRUE(eventually([&] { return gate.waiting("b") == 1; }));
    EXPECT_EQ(done, 1);
    hold.release();
    held_key.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(gate.waiting("b"), 0);
}

TEST(KeyGate, HoldWaitsForRequestsInFlightAndKeepsNewOnesOut) {
    KeyGate gate;
    std::atomic<bool> held{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> late_done{false};
    std::thread holder;
    std::thread late;
    {
        KeyGate::Pass in_flight = gate.pass("a");
        holder = std::thread([&] {
            KeyGate::Hold hold = gate.hold({"a"});
            held = true;
            while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_TRUE(eventually([&] { return gate.waiting("a") == 1; }));
        late = std::thread([&] {
            KeyGate::Pass pass = gate.pass("a");
            late_done = true;
        });
        EXPECT_TRUE(eventually([&] { return gate.waiting("a") == 2; }));
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(eventually([&] { return held.load(); }));
    EXPECT_EQ(gate.waiting("a"), 1);
    EXPECT_FALSE(late_done);
    let_go = true;
    holder.join();
    late.join();
    EXPECT_TRUE(late_done);
}

TEST(KeyGate, HoldsOfTheSameKeysInAnyOrderTakeTurns) {
    KeyGate gate;
    int inside = 0;  // changed only under a hold of both keys
    int overlaps = 0;
    auto run = [&](const char* first, const char* second) {
        for (int i = 0; i < 2000; ++i) {
            KeyGate::Hold hold = gate.hold({first, second});
            if (++inside != 1) ++overlaps;
            --inside;
        }
    };
    std::thread x(run, "a", "b");
    std::thread y(run, "b", "a");
    x.join();
    y.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(gate.waiting("a") + gate.waiting("b"), 0);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
