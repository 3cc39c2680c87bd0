// FaultyTovClient's own faults: counted failures, seeded random failures, latency.
#include "support/faulty_tov_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "support/fake_tov_client.h"

namespace zarvo::tov::test {
namespace {

using namespace std::chrono_literals;

// Arms two GET failures and checks that both return the armed code. The third GET reaches the
// store and returns its bytes, and HEAD is unaffected because only kGet was armed.
TEST(FaultyTovClient, FailsTheNextCallsOfOneOperationThenForwards) {
    FakeTovClient store;
    store.add("k", "data");
    FaultyTovClient faulty(store);
    faulty.fail_next(FaultyTovClient::kGet, -EIO, 2);
    std::string data;
    EXPECT_EQ(faulty.get_object("k", 0, 4, &data), -EIO);
    EXPECT_EQ(faulty.get_object("k", 0, 4, &data), -EIO);
    EXPECT_EQ(store.count(FakeTovClient::kGet), 0);  // failed calls never reach the store
    EXPECT_EQ(faulty.get_object("k", 0, 4, &data), 0);
    EXPECT_EQ(data, "data");
    bool is_dir_obj = false, is_prefix = false;
    EXPECT_TRUE(faulty.head_object("k", nullptr, is_dir_obj, is_prefix).ok());
}

TEST(FaultyTovClient, RandomFailuresFollowTheSeedAndTheProbability) {
    FakeTovClient store;
    // Two clients with the same seed (7) and the same probability must agree call by call, so
    // whether a call fails depends only on the seed and the order of calls.
    FaultyTovClient a(store, 7);
    FaultyTovClient b(store, 7);
    a.fail_randomly(FaultyTovClient::kDelete, -EAGAIN, 0.3);
    b.fail_randomly(FaultyTovClient::kDelete, -EAGAIN, 0.3);
    int failures = 0;
    for (int i = 0; i < 400; ++i) {
        int ra = a.delete_object("absent");
        ASSERT_EQ(ra, b.delete_object("absent")) << "call " << i;
        // The key is absent, so a forwarded delete returns -ENOENT; any other code means the fault
        // layer altered the store's answer.
        ASSERT_TRUE(ra == -EAGAIN || ra == -ENOENT) << ra;
        failures += ra == -EAGAIN;
    }
    // 120 expected; the bounds are about five standard deviations away.
    EXPECT_GT(failures, 75);
    EXPECT_LT(failures, 165);

    // A probability of 0 turns random failures off, so every later delete reaches the store.
    a.fail_randomly(FaultyTovClient::kDelete, -EAGAIN, 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.delete_object("absent"), -ENOENT);
}

TEST(FaultyTovClient, LatencyDelaysTheCall) {
    FakeTovClient store;
    FaultyTovClient faulty(store);
    faulty.add_latency(FaultyTovClient::kList, 50ms);
    tovfs2::ListResult page;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(faulty.list_objects("", 0, "", nullptr, &page), 0);
    // Only a lower bound of 50 ms is checked, since scheduling can only add time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace zarvo::tov::test
