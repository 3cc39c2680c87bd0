// Arithmetic of the adaptive token bucket, on a clock the test moves by hand.
#include "kucsdk/util/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace zarvo::tov::sdk {
namespace {

std::atomic<int64_t> g_now_us{1000000};

int64_t fake_now() { return g_now_us.load(); }
void advance_ms(int64_t ms) { g_now_us += ms * 1000; }

class RateLimiterTest : public ::testing::Test {
  protected:
    void SetUp() override { g_now_us = 1000000; }

    static AdaptiveRateConfig adaptive(int64_t max_qps, int64_t min_qps = 1,
                                       int64_t initial_qps = 0) {
        AdaptiveRateConfig cfg;
        cfg.max_qps = max_qps;
        cfg.min_qps = min_qps;
        cfg.initial_qps = initial_qps;
        return cfg;
    }
};

TEST_F(RateLimiterTest, DisabledLimiterGrantsEverything) {
    RateLimiter limiter(0, 0, fake_now);
    EXPECT_FALSE(limiter.enabled());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(limiter.acquire_delay_us(1), 0);
    EXPECT_EQ(limiter.acquire_delay_us(1000000), 0);
    // Reports are ignored while not adaptive.
    limiter.on_throttled(1000);
    EXPECT_EQ(limiter.throttle_signals(), 0);
    EXPECT_EQ(limiter.qps(), 0);
}

TEST_F(RateLimiterTest, BucketOfDefaultBurstThenWaitForTheDeficit) {
    struct {
        int64_t qps;
        int64_t burst;    // expected default burst
        int64_t wait_us;  // delay asked once the burst is spent
    } cases[] = {
        {10, 1, 100000},  // below 40: burst 1
        {39, 1, 25642},   // ceil(1e6 / 39)
        {40, 2, 25000},  {100, 5, 10000}, {4000, 200, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qps);
        RateLimiter limiter(c.qps, 0, fake_now);
        EXPECT_EQ(limiter.burst(), c.burst);
        for (int64_t i = 0; i < c.burst; ++i) ASSERT_EQ(limiter.acquire_delay_us(1), 0);
        EXPECT_EQ(limiter.acquire_delay_us(1), c.wait_us);
        // Nothing was taken by the refused call: the same wait is asked again.
        EXPECT_EQ(limiter.acquire_delay_us(1), c.wait_us);
        g_now_us += c.wait_us - 1;
        EXPECT_EQ(limiter.acquire_delay_us(1), 1);
        g_now_us += 1;
        EXPECT_EQ(limiter.acquire_delay_us(1), 0);
    }
}

TEST_F(RateLimiterTest, PartialTokensAccumulateAndTheBucketCaps) {
    RateLimiter limiter(100, 5, fake_now);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(limiter.acquire_delay_us(1), 0);
    // 3 ms at 100/s is 0.3 token: 7 ms still missing.
    g_now_us += 3000;
    EXPECT_EQ(limiter.acquire_delay_us(1), 7000);
    // A long idle time fills the bucket only up to its capacity.
    advance_ms(60000);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(limiter.acquire_delay_us(1), 0);
    EXPECT_GT(limiter.acquire_delay_us(1), 0);
}

TEST_F(RateLimiterTest, DemandAboveTheBurstTakesAFullBucket) {
    RateLimiter limiter(100, 5, fake_now);
    EXPECT_EQ(limiter.acquire_delay_us(10), 0);      // full bucket of 5
    EXPECT_EQ(limiter.acquire_delay_us(10), 50000);  // the whole bucket has to refill
    advance_ms(50);
    EXPECT_EQ(limiter.acquire_delay_us(10), 0);
    EXPECT_EQ(limiter.acquire_delay_us(0), 0);
}

TEST_F(RateLimiterTest, ClockGoingBackAddsNothing) {
    RateLimiter limiter(10, 1, fake_now);
    ASSERT_EQ(limiter.acquire_delay_us(1), 0);
    g_now_us -= 500000;
    EXPECT_EQ(limiter.acquire_delay_us(1), 100000);
    g_now_us += 100000;
    EXPECT_EQ(limiter.acquire_delay_us(1), 0);
}

TEST_F(RateLimiterTest, EnableAdaptiveStartingRate) {
    struct {
        int64_t max_qps, min_qps, initial_qps;
        int64_t expect_qps;
    } cases[] = {
        {100, 1, 0, 25},     // a quarter of the ceiling
        {5, 1, 0, 1},        // ceilings below 8 start at 1
        {20, 50, 0, 20},     // the minimum cannot exceed the ceiling
        {100, 1, 60, 60},    // an explicit start
        {100, 1, 500, 100},  // clamped to the ceiling
        {100, 40, 0, 40},    // a quarter is below the minimum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_qps << "/" << c.min_qps << "/" << c.initial_qps);
        RateLimiter limiter(0, 0, fake_now);
        limiter.enable_adaptive(adaptive(c.max_qps, c.min_qps, c.initial_qps));
        EXPECT_TRUE(limiter.adaptive());
        EXPECT_EQ(limiter.qps(), c.expect_qps);
        EXPECT_EQ(limiter.burst(), RateLimiter::burst_for(c.expect_qps));
    }
    RateLimiter limiter(300, 0, fake_now);
    limiter.enable_adaptive(adaptive(0));
    EXPECT_FALSE(limiter.adaptive());
    EXPECT_EQ(limiter.qps(), 300);  // a non-positive ceiling keeps the rate
}

TEST_F(RateLimiterTest, ThrottleDecreasesOncePerCooldown) {
    RateLimiter limiter(0, 0, fake_now);
    limiter.enable_adaptive(adaptive(100, 1, 25));
    limiter.on_throttled(0);
    EXPECT_EQ(limiter.qps(), 17);  // 25 * 0.7 truncated
    EXPECT_EQ(limiter.decrease_events(), 1);
    EXPECT_EQ(limiter.cooldown_remaining_ms(), 1000);
    // The bucket was emptied: the next permit is a whole token away.
    EXPECT_EQ(limiter.acquire_delay_us(1), (1000000 + 16) / 17);
    advance_ms(500);
    limiter.on_throttled(0);
    EXPECT_EQ(limiter.qps(), 17);
    EXPECT_EQ(limiter.throttle_signals(), 2);
    EXPECT_EQ(limiter.decrease_events(), 1);
    advance_ms(500);
    limiter.on_throttled(0);
    EXPECT_EQ(limiter.qps(), 11);
    EXPECT_EQ(limiter.decrease_events(), 2);
}

TEST_F(RateLimiterTest, ThrottleNeverGoesBelowTheMinimum) {
    struct {
        int64_t start, min_qps, expect;
    } cases[] = {
        {1, 1, 1},  // 0.7 truncates to 0
        {2, 1, 1},  // 1.4 truncates to 1
        {10, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        RateLimiter limiter(0, 0, fake_now);
        limiter.enable_adaptive(adaptive(100, c.min_qps, c.start));
        limiter.on_throttled(0);
        EXPECT_EQ(limiter.qps(), c.expect);
    }
}

TEST_F(RateLimiterTest, CooldownFollowsRetryAfterWithinBounds) {
    struct {
        int64_t retry_after_ms;
        int64_t cooldown_ms;
    } cases[] = {
        {0, 1000},        // the configured cool-down
        {200, 1000},      // never shorter than the configured cool-down
        {2000, 2000},     // the service's pause
        {120000, 30000},  // capped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after_ms);
        RateLimiter limiter(0, 0, fake_now);
        limiter.enable_adaptive(adaptive(100));
        limiter.on_throttled(c.retry_after_ms);
        EXPECT_EQ(limiter.cooldown_remaining_ms(), c.cooldown_ms);
    }
}

TEST_F(RateLimiterTest, SuccessRaisesOneStepPerProbeAfterTheCooldown) {
    RateLimiter limiter(0, 0, fake_now);
    AdaptiveRateConfig cfg = adaptive(4000, 1, 1000);
    cfg.probe_interval_ms = 250;
    limiter.enable_adaptive(cfg);
    // Before the first probe time nothing changes.
    advance_ms(100);
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 1000);
    advance_ms(150);
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 1200);  // step = 4000 / 20
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 1200);  // one step per probe interval

    limiter.on_throttled(0);
    EXPECT_EQ(limiter.qps(), 840);
    for (int i = 0; i < 9; ++i) {
        advance_ms(100);
        limiter.on_success();
        ASSERT_EQ(limiter.qps(), 840) << "raised during the cool-down";
    }
    advance_ms(100);
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 1040);
    // Climbing stops at the ceiling.
    for (int i = 0; i < 40; ++i) {
        advance_ms(250);
        limiter.on_success();
    }
    EXPECT_EQ(limiter.qps(), 4000);
}

// Rejections that keep coming after a decrease hold the climb back for a probe interval each, so
// that a rate far above the service's quota keeps falling instead of being raised between drops.
TEST_F(RateLimiterTest, RejectionsDuringTheCooldownPostponeTheNextProbe) {
    RateLimiter limiter(0, 0, fake_now);
    AdaptiveRateConfig cfg = adaptive(4000, 1, 1000);
    cfg.probe_interval_ms = 250;
    limiter.enable_adaptive(cfg);
    limiter.on_throttled(0);
    ASSERT_EQ(limiter.qps(), 700);
    advance_ms(900);
    limiter.on_throttled(0);  // inside the cool-down: no decrease, probe moved to +1150 ms
    EXPECT_EQ(limiter.qps(), 700);
    advance_ms(100);
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 700);
    advance_ms(150);
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 900);
}

TEST_F(RateLimiterTest, ResetToZeroLeavesAdaptiveMode) {
    RateLimiter limiter(0, 0, fake_now);
    limiter.enable_adaptive(adaptive(4000));
    ASSERT_EQ(limiter.qps(), 1000);
    limiter.reset(0, 0);
    EXPECT_FALSE(limiter.enabled());
    EXPECT_FALSE(limiter.adaptive());
    EXPECT_EQ(limiter.acquire_delay_us(1), 0);
    limiter.on_throttled(0);
    EXPECT_EQ(limiter.decrease_events(), 0);
}

}  // namespace
}  // namespace zarvo::tov::sdk
