// The pipelined batch rename of the store facade against the emulator: skipped, final, replayed,
// resent and cancelled pairs, chunking, request cost, the shared limiter's configuration and its
// adaptation to the emulator's throttling.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "support/emulator_process.h"
#include "support/store_test_env.h"
#include "support/temp_dir.h"
#include "tov/tov_client_impl.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::EmulatorProcess;
using test::TempDir;

constexpr const char* kBucket = "test-bucket";

class TovRenameBatchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir("rename-batch-it");
        test::open_test_logs(*s_dir);
        s_emu = new EmulatorProcess();
    }
    static void TearDownTestSuite() {
        delete s_emu;
        test::close_test_logs();
        delete s_dir;
    }

    void SetUp() override {
        ASSERT_TRUE(s_emu->ok()) << s_emu->error();
        test::use_emulator_bucket(*s_emu, kBucket, 1);
        cfg._rename_max_in_flight = 16;
        cfg._rename_qps_limit = 0;
        ASSERT_EQ(_impl.recreate_client(), 0);
        ASSERT_TRUE(s_emu->clear_faults());
        ASSERT_TRUE(s_emu->clear_limits());
    }
    void TearDown() override {
        s_emu->clear_faults();
        s_emu->clear_limits();
        cfg._rename_max_in_flight = 160;
        cfg._rename_qps_limit = 4000;
        cfg._client_retries = 4;
    }

    // n objects "<dir>/o<i>" holding their own key, and the pairs moving them to "<dir>-moved/".
    std::vector<RenamePair> objects(const std::string& dir, int n) {
        std::vector<RenamePair> pairs;
        for (int i = 0; i < n; ++i) {
            std::string key = dir + "/o" + std::to_string(i);
            EXPECT_EQ(_impl.put_object(key, key.data(), key.size(), nullptr), 0);
            pairs.push_back({key, dir + "-moved/o" + std::to_string(i), 0});
        }
        EXPECT_TRUE(s_emu->reset_stats());
        return pairs;
    }

    // Every pair is at its destination with its bytes, and nothing is left at the source.
    void expect_moved(const std::vector<RenamePair>& pairs) {
        for (const auto& p : pairs) {
            std::string data;
            ASSERT_EQ(_ops.get_obj_range(p.dst, data, 0, 1000), 0) << p.dst;
            EXPECT_EQ(data, p.src);
            EXPECT_EQ(_ops.get_obj_range(p.src, data, 0, 1), -ENOENT) << p.src;
        }
    }

    uint64_t count(const std::string& op) { return s_emu->stats()[op]; }

    uint64_t status_count(int status) {
        Json::Value root;
        std::string errs;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        std::string text = s_emu->stats_text();
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs)) return 0;
        return root["statuses"].get(std::to_string(status), 0).asUInt64();
    }

    static TempDir* s_dir;
    static EmulatorProcess* s_emu;
    TovClientImpl _impl;
    TovOps _ops{&_impl};
};

TempDir* TovRenameBatchTest::s_dir = nullptr;
EmulatorProcess* TovRenameBatchTest::s_emu = nullptr;

TEST_F(TovRenameBatchTest, PreMarkedPairsAreNotSent) {
    std::vector<RenamePair> pairs = {{"a", "b", -EBUSY}, {"c", "d", -EBUSY}};
    ASSERT_TRUE(s_emu->reset_stats());
    EXPECT_EQ(_impl.rename_batch(&pairs, nullptr), 2);
    EXPECT_EQ(s_emu->stats_total(), 0u);
    EXPECT_EQ(pairs[0].err, -EBUSY);
}

// A missing source is a replay of a rename already done; a refusal is final and counted.
TEST_F(TovRenameBatchTest, ReplayCountsAsDoneRefusalFails) {
    auto pairs = objects("final", 2);
    pairs.insert(pairs.begin() + 1, RenamePair{"final/missing", "final-moved/missing", 0});
    cfg._rename_max_in_flight = 1;  // one at a time: the fault hits the first pair
    ASSERT_TRUE(s_emu->set_faults(R"([{"op":"RenameObject","status":403,"count":1}])"));
    cfg._client_retries = 0;
    ASSERT_EQ(_impl.recreate_client(), 0);
    EXPECT_EQ(_impl.rename_batch(&pairs, nullptr), 1);
    EXPECT_EQ(pairs[0].err, -EACCES);
    EXPECT_EQ(pairs[1].err, 0);
    EXPECT_EQ(pairs[2].err, 0);
    expect_moved({pairs[2]});
    std::string data;
    EXPECT_EQ(_ops.get_obj_range(pairs[0].src, data, 0, 100), 0);
}

TEST_F(TovRenameBatchTest, CancelledBatchMarksEveryPendingPair) {
    auto pairs = objects("cancel", 5);
    pairs[1].err = -EBUSY;
    std::atomic<bool> cancel{true};
    EXPECT_EQ(_impl.rename_batch(&pairs, &cancel), -EINTR);
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].err, i == 1 ? -EBUSY : -EINTR);
    EXPECT_EQ(count("RenameObject"), 0u);
}

// 1000 pairs in chunks of 4 x 32: one rename request each and nothing else.
TEST_F(TovRenameBatchTest, ChunksCostOneRenamePerPair) {
    auto pairs = objects("many", 1000);
    cfg._rename_max_in_flight = 4;
    EXPECT_EQ(_impl.rename_batch(&pairs, nullptr), 0);
    EXPECT_EQ(count("RenameObject"), 1000u);
    EXPECT_EQ(s_emu->stats_total(), 1000u);
    expect_moved(pairs);
}

// Pairs whose requests ran out of retries on transient answers go out again, up to three more
// rounds; then they fail with the answer's errno.
TEST_F(TovRenameBatchTest, TransientFailuresAreSentAgain) {
    cfg._client_retries = 0;
    cfg._rename_max_in_flight = 1;
    ASSERT_EQ(_impl.recreate_client(), 0);
    struct {
        const char* name;
        int pairs;
        const char* faults;
        int expect_ret;
        uint64_t expect_sent;
    } cases[] = {
        {"two_rounds", 2, R"([{"op":"RenameObject","status":503,"count":3}])", 0, 5},
        {"throttled_then_done", 2, R"([{"op":"RenameObject","status":429,"count":2}])", 0, 4},
        {"rounds_spent", 1, R"([{"op":"RenameObject","status":500,"count":4}])", 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pairs = objects(c.name, c.pairs);
        ASSERT_TRUE(s_emu->set_faults(c.faults));
        EXPECT_EQ(_impl.rename_batch(&pairs, nullptr), c.expect_ret);
        EXPECT_EQ(count("RenameObject"), c.expect_sent);
        if (c.expect_ret == 0) {
            expect_moved(pairs);
        } else {
            EXPECT_EQ(pairs[0].err, -EIO);
        }
    }
}

TEST_F(TovRenameBatchTest, LimiterFollowsTheConfiguredRate) {
    sdk::RateLimiter& limiter = _impl.rename_limiter();
    EXPECT_FALSE(limiter.enabled());  // 0 in SetUp
    cfg._rename_qps_limit = 4000;
    ASSERT_EQ(_impl.recreate_client(), 0);
    EXPECT_TRUE(limiter.adaptive());
    EXPECT_EQ(limiter.qps(), 1000);
    limiter.on_throttled(0);
    EXPECT_EQ(limiter.qps(), 700);
    // A rebuild with the same limit keeps the adapted rate.
    ASSERT_EQ(_impl.recreate_client(), 0);
    EXPECT_EQ(limiter.qps(), 700);
    cfg._rename_qps_limit = 0;
    ASSERT_EQ(_impl.recreate_client(), 0);
    EXPECT_FALSE(limiter.enabled());
    EXPECT_FALSE(limiter.adaptive());
}

// The emulator answers 429 above 500 renames a second (after a burst of 500): the batch completes
// with nothing lost and few requests are refused, well under 1 % here: the limiter comes down
// from its start rate of 1000 a second within a few round trips once the burst is spent, and
// then stays near the quota. The bound (5 %) leaves room for a loaded machine; a limiter that did
// not come down would see most of them refused. A client that outran the quota must have been
// refused and have lowered the rate; one that did not (under a sanitizer, on a loaded machine)
// gives the limiter nothing to learn.
TEST_F(TovRenameBatchTest, ThrottledBatchCompletes) {
    auto pairs = objects("throttled", 3000);
    cfg._rename_qps_limit = 4000;
    cfg._client_retries = 4;
    cfg._rename_max_in_flight = 160;
    ASSERT_EQ(_impl.recreate_client(), 0);
    ASSERT_TRUE(s_emu->set_limits(R"({"op":"RenameObject","qps":500})"));
    ASSERT_TRUE(s_emu->reset_stats());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_impl.rename_batch(&pairs, nullptr), 0);
    const int64_t took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_TRUE(s_emu->clear_limits());
    const uint64_t sent = count("RenameObject");
    const uint64_t rejected = status_count(429);
    const sdk::RateLimiter& limiter = _impl.rename_limiter();
    std::cout << rejected << " of " << sent << " renames answered 429 in " << took_ms << " ms, "
              << limiter.decrease_events() << " decreases, rate now " << limiter.qps() << "/s\n";
    EXPECT_EQ(sent, 3000u + rejected);
    expect_moved(pairs);
    EXPECT_LE(rejected * 20, sent) << rejected << " of " << sent;
    // The 2500 renames beyond the burst take the quota 5 s.
    if (rejected == 0 && took_ms >= 5000) {
        GTEST_SKIP() << "the client ran no faster than the quota (" << took_ms
                     << " ms): nothing to adapt to";
    }
    EXPECT_GT(rejected, 0u);
    EXPECT_GE(limiter.decrease_events(), 1);
    EXPECT_LT(limiter.qps(), 1000);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
