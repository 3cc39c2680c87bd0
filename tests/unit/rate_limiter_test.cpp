// Arithmetic of the adaptive token bucket, on a clock the test moves by hand.
#include "kucsdk/util/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <queue>
#include <vector>

namespace zarvo::tov::sdk {
namespace {

std::atomic<int64_t> g_now_us{1000000};

int64_t fake_now() { return g_now_us.load(); }
void advance_ms(int64_t ms) { g_now_us += ms * 1000; }

class RateLimiterTest : public ::testing::Test {
  protected:
    void SetUp() override { g_now_us = 1000000; }

  public:
    // As the daemon configures its rename limiter.
    static AdaptiveRateConfig rename_config(int64_t max_qps) {
        AdaptiveRateConfig cfg;
        cfg.max_qps = max_qps;
        cfg.probe_interval_ms = 250;
        cfg.cooldown_ms = 1000;
        return cfg;
    }

  protected:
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

// Until the first throttling answer every probe interval with a success raises the rate by one
// step. After it, never during the cool-down, the rate follows the cubic around the rate it fell
// from (1200 here, K = cbrt(1200 * 0.3 / 0.4) = 9.65 s): quickly back towards 1200, slowly near
// it, then faster and faster beyond it up to the ceiling. (Before the cubic rule the first raise
// after the cool-down was one step, to 1040, and every probe added one more.)
TEST_F(RateLimiterTest, SuccessRaisesOneStepPerProbeThenAlongTheCubic) {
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
    struct {
        int64_t at_ms;  // since the decrease
        int64_t expect_qps;
    } curve[] = {
        {1000, 940}, {5000, 1159}, {10000, 1200}, {15000, 1261}, {20000, 1642}, {30000, 4000},
    };
    int64_t since_ms = 900;
    for (const auto& p : curve) {
        SCOPED_TRACE(p.at_ms);
        advance_ms(p.at_ms - since_ms);
        since_ms = p.at_ms;
        limiter.on_success();
        EXPECT_EQ(limiter.qps(), p.expect_qps);
    }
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
    EXPECT_EQ(limiter.qps(), 800);  // the cubic around 1000 at 1.15 s; one step (900) before it
}

// A refusal of a request granted before the last decrease was sent at the old rate: inside the
// cool-down it lowers nothing. A refusal of one granted after it shows that the lowered rate is
// still too high and lowers it again at once; the cubic then centres on the rate of that last
// decrease (700: K = cbrt(700 * 0.3 / 0.4) = 8.07 s).
TEST_F(RateLimiterTest, RefusalAtTheLoweredRateLowersItAgain) {
    RateLimiter limiter(0, 0, fake_now);
    limiter.enable_adaptive(adaptive(4000, 1, 1000));
    const int64_t before = limiter.epoch();
    limiter.on_throttled(1000, before);
    ASSERT_EQ(limiter.qps(), 700);
    advance_ms(5);
    limiter.on_throttled(1000, before);
    limiter.on_throttled(1000, RateLimiter::kUnknownEpoch);
    EXPECT_EQ(limiter.qps(), 700);
    EXPECT_EQ(limiter.decrease_events(), 1);

    const int64_t after = limiter.epoch();
    EXPECT_NE(after, before);
    limiter.on_throttled(1000, after);
    EXPECT_EQ(limiter.qps(), 489);  // 700 * 0.7 in binary floating point, truncated
    EXPECT_EQ(limiter.decrease_events(), 2);
    EXPECT_EQ(limiter.cooldown_remaining_ms(), 1000);  // counted from the last decrease
    EXPECT_EQ(limiter.throttle_signals(), 4);

    advance_ms(1000);
    limiter.on_success();
    EXPECT_EQ(limiter.qps(), 558);
}

// A sender slower than the limit: the decrease starts from the rate actually sent (500 a second,
// measured over half-second windows), not from the limit it never reached.
TEST_F(RateLimiterTest, DecreaseStartsFromTheRateActuallySent) {
    RateLimiter limiter(0, 0, fake_now);
    limiter.enable_adaptive(adaptive(4000, 1, 4000));
    EXPECT_EQ(limiter.measured_qps(), 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(limiter.acquire_delay_us(1), 0);
        advance_ms(2);
    }
    EXPECT_EQ(limiter.measured_qps(), 500);
    limiter.on_throttled(0);
    EXPECT_EQ(limiter.qps(), 350);

    // A pause is not a rate: after ten idle seconds a burst does not drag the measure down.
    advance_ms(10000);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(limiter.acquire_delay_us(1), 0) << i;
        advance_ms(4);
    }
    EXPECT_EQ(limiter.measured_qps(), (4 * 250 + 500) / 5);  // one window of 250/s, weighted 0.8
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

// A store's quota as the emulator keeps it: a token bucket holding one second of requests, full
// at the start and refilled continuously; a request that finds less than a whole token is
// refused (429, retry-after 1 s).
class QuotaBucket {
  public:
    explicit QuotaBucket(int64_t qps) : _qps(static_cast<double>(qps)), _tokens(_qps) {}
    bool admit(int64_t now_us) {
        if (_last_us >= 0 && now_us > _last_us) {
            _tokens = std::min(_qps, _tokens + static_cast<double>(now_us - _last_us) / 1e6 * _qps);
        }
        _last_us = now_us;
        if (_tokens < 1) return false;
        _tokens -= 1;
        return true;
    }

  private:
    const double _qps;
    double _tokens;
    int64_t _last_us = -1;
};

struct QuotaRun {
    int64_t sent = 0;
    int64_t rejected = 0;
    int64_t accepted = 0;
    int64_t decreases = 0;
};

// The batch transport with the daemon's rename settings against that quota, on the test clock,
// with always more to send: up to 160 requests in flight, every start paced by the limiter, each
// request reaching the store after a one-way delay of 0.5 to 1.5 times one_way_us and answered
// after another. A refused request is reported with the epoch of its permit and queued again for
// the retry-after pause plus up to a tenth of it; due retries go first.
QuotaRun run_against_quota(int64_t quota, int64_t one_way_us, int64_t seconds) {
    constexpr size_t kWindow = 160;
    g_now_us = 1000000;
    RateLimiter limiter(0, 0, fake_now);
    AdaptiveRateConfig cfg = RateLimiterTest::rename_config(4000);
    limiter.enable_adaptive(cfg);
    QuotaBucket store(quota);

    struct Event {
        int64_t at;
        int64_t seq;    // ties keep their order
        bool arrival;   // at the store, else the answer at the client
        bool accepted;  // answers only
        int64_t epoch;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> retries;
    uint64_t rng = 0x9E3779B97F4A7C15ULL;
    auto random_below = [&rng](int64_t n) {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<int64_t>(rng % static_cast<uint64_t>(n));
    };
    auto delay = [&] { return one_way_us / 2 + random_below(one_way_us + 1); };

    QuotaRun run;
    size_t in_flight = 0;
    int64_t seq = 0;
    const int64_t end = g_now_us + seconds * 1000000;
    for (int64_t now = g_now_us; now < end; now = g_now_us) {
        while (!events.empty() && events.top().at <= now) {
            Event e = events.top();
            events.pop();
            if (e.arrival) {
                e.accepted = store.admit(e.at);
                e.arrival = false;
                e.at += delay();
                events.push(e);
                continue;
            }
            --in_flight;
            if (e.accepted) {
                ++run.accepted;
                limiter.on_success();
            } else {
                ++run.rejected;
                limiter.on_throttled(1000, e.epoch);
                retries.push(now + 1000000 + random_below(100000));
            }
        }
        int64_t wait = 0;
        while (in_flight < kWindow) {
            wait = limiter.acquire_delay_us(1);
            if (wait > 0) break;
            if (!retries.empty() && retries.top() <= now) retries.pop();
            events.push({now + delay(), seq++, true, false, limiter.epoch()});
            ++in_flight;
            ++run.sent;
        }
        int64_t next = end;
        if (!events.empty()) next = std::min(next, events.top().at);
        if (wait > 0) next = std::min(next, now + wait);
        g_now_us = std::max(next, now + 1);
    }
    run.decreases = limiter.decrease_events();
    return run;
}

// Quotas from 100 to 4000 a second under the default ceiling of 4000 (start at 1000), with the
// store next door or 15 ms away: over a minute at most 5 % of the requests are refused and at
// least 0.8 of the quota is used. (Refusals mostly fall in the first second, while the rate comes
// down from 1000 or from the overshoot hidden by the quota's burst; then about one per cycle.)
TEST(RateLimiterAgainstAQuota, FewRefusalsAndMostOfTheQuota) {
    constexpr int64_t kSeconds = 60;
    for (int64_t one_way_us : {1000, 15000}) {
        for (int64_t quota : {100, 200, 500, 1000, 2000, 4000}) {
            SCOPED_TRACE(testing::Message() << "quota " << quota << " one-way " << one_way_us);
            const QuotaRun run = run_against_quota(quota, one_way_us, kSeconds);
            const double refused =
                static_cast<double>(run.rejected) / static_cast<double>(run.sent);
            const double achieved = static_cast<double>(run.accepted) / kSeconds;
            std::cout << "quota " << quota << "/s, one-way " << one_way_us / 1000
                      << " ms: " << run.rejected << " of " << run.sent << " refused ("
                      << refused * 100 << " %), " << achieved << "/s (" << achieved / quota
                      << " of the quota), " << run.decreases << " decreases\n";
            EXPECT_LE(refused, 0.05);
            EXPECT_GE(achieved, 0.8 * static_cast<double>(quota));
        }
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
