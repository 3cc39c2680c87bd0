// Paces how fast a batch of requests is started: a token bucket counted in millionths of a
// token, optionally adaptive (the rate falls when the service throttles and climbs back step by
// step while requests succeed). Shared by any number of threads; the batch transport asks it
// before every attempt and reports throttling and success back.
//
// Tokens are stored times kScale, so one microsecond at rate Q adds exactly Q scaled units and
// partial tokens accumulate without rounding. In adaptive mode a throttling report multiplies the
// rate by decrease_factor at most once per cool-down; after the cool-down every probe interval
// with a success raises it by increase_step, up to max_qps.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zarvo::tov::sdk {

struct AdaptiveRateConfig {
    int64_t min_qps = 1;
    int64_t max_qps = 0;
    int64_t initial_qps = 0;  // <= 0: max_qps / 4
    double decrease_factor = 0.7;
    int64_t increase_step = 0;  // <= 0: the burst rule applied to max_qps
    int64_t probe_interval_ms = 1000;
    int64_t cooldown_ms = 1000;
};

class RateLimiter {
  public:
    static constexpr int64_t kScale = 1000000;
    static constexpr int64_t kDefaultBurstDivisor = 20;
    static constexpr int64_t kMaxCooldownMs = 30000;

    // Monotonic microseconds; replaceable so that tests can drive the clock.
    using ClockFn = int64_t (*)();

    RateLimiter(int64_t qps, int64_t burst);
    RateLimiter(int64_t qps, int64_t burst, ClockFn clock);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // qps <= 0 disables the limiter (and leaves adaptive mode); burst <= 0 applies the burst
    // rule. The bucket starts full.
    void reset(int64_t qps, int64_t burst);
    // Microseconds to wait before asking again; 0 means the permits were taken.
    int64_t acquire_delay_us(int64_t permits);
    bool try_acquire(int64_t permits) { return acquire_delay_us(permits) == 0; }

    // A non-positive max_qps leaves adaptive mode and keeps the current rate.
    void enable_adaptive(const AdaptiveRateConfig& cfg);
    void disable_adaptive();
    // A rate rejection; retry_after_ms > 0 stretches the cool-down (at most kMaxCooldownMs).
    void on_throttled(int64_t retry_after_ms);
    void on_success();
    int64_t cooldown_remaining_ms();

    bool enabled() const { return _qps.load() > 0; }
    int64_t qps() const { return _qps.load(); }
    int64_t burst();
    bool adaptive() const { return _adaptive.load(); }
    int64_t throttle_signals() const { return _throttle_signals.load(); }
    int64_t decrease_events() const { return _decrease_events.load(); }

    // burst = rate / kDefaultBurstDivisor from 40 up, else 1.
    static int64_t burst_for(int64_t qps);

  private:
    void refill_locked(int64_t now);
    void set_rate_locked(int64_t qps, int64_t now);

    std::atomic<int64_t> _qps{0};  // <= 0: disabled; written under _lck, read lock-free
    int64_t _burst = 0;            // guarded by _lck
    int64_t _tokens_scaled = 0;    // guarded by _lck
    int64_t _last_refill_us = 0;   // guarded by _lck
    std::mutex _lck;
    std::atomic<bool> _adaptive{false};      // written under _lck, read lock-free
    AdaptiveRateConfig _cfg;                 // guarded by _lck
    int64_t _cooldown_until_us = 0;          // guarded by _lck
    std::atomic<int64_t> _next_probe_us{0};  // written under _lck, read lock-free
    std::atomic<int64_t> _throttle_signals{0};
    std::atomic<int64_t> _decrease_events{0};
    const ClockFn _clock;
};

}  // namespace zarvo::tov::sdk
