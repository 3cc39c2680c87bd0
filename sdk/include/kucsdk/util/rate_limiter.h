// Paces how fast a batch of requests is started: a token bucket counted in millionths of a
// token, optionally adaptive (the rate falls when the service throttles and climbs back while
// requests succeed). Shared by any number of threads; the batch transport asks it before every
// attempt and reports throttling and success back.
//
// Tokens are stored times kScale, so one microsecond at rate Q adds exactly Q scaled units and
// partial tokens accumulate without rounding.
//
// Adaptive mode. Until the first throttling answer the rate climbs by increase_step every probe
// interval, up to max_qps. A throttling report multiplies the rate by decrease_factor, taken from
// the rate actually sent (measured over half-second windows) when that is lower than the limit:
// a limit the sender never reached says nothing about the service's quota. One decrease per
// cool-down for requests started before the last decrease (they were sent at the old rate); a
// request started after it and still refused shows the lowered rate is still too high, and lowers
// it again at once. After the cool-down the rate grows back along a cubic centred on the rate
// it fell from (Wmax), as CUBIC does: W(t) = C (t - K)^3 + Wmax, t from the last decrease,
// K = cbrt(Wmax (1 - decrease_factor) / C). It returns quickly towards Wmax, lingers near it,
// where the quota was found, and only then probes beyond it, faster the longer nothing is
// refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "kucsdk/util/mutex.h"

namespace zarvo::tov::sdk {

struct AdaptiveRateConfig {
    int64_t min_qps = 1;
    int64_t max_qps = 0;
    int64_t initial_qps = 0;  // <= 0: max_qps / 4
    double decrease_factor = 0.7;
    int64_t increase_step = 0;  // until the first throttling; <= 0: the burst rule on max_qps
    int64_t probe_interval_ms = 1000;
    int64_t cooldown_ms = 1000;
};

class RateLimiter {
  public:
    static constexpr int64_t kScale = 1000000;
    static constexpr int64_t kDefaultBurstDivisor = 20;
    static constexpr int64_t kMaxCooldownMs = 30000;
    // Cubic scale C in requests/s per s^3, the same at every rate. K grows only with the cube
    // root of Wmax (4 s at 100/s, 14 s at 4000/s) and the mean rate on the way back to Wmax is
    // (1 - (1 - decrease_factor) / 4) Wmax whatever C, so it needs no scaling with Wmax. Beyond
    // Wmax the climb is then relatively quicker at small rates, so that a small rate recovers
    // soon once the quota is lifted (from 200/s to 1000/s in about 18 s).
    static constexpr double kCubicScale = 0.4;
    // Sent rate measurement: windows of at least this length, each new one weighted 0.8.
    static constexpr int64_t kRateWindowUs = 500000;
    // on_throttled without the epoch of the refused request: only the cool-down applies.
    static constexpr int64_t kUnknownEpoch = -1;

    // Monotonic microseconds; replaceable so that tests can drive the clock.
    using ClockFn = int64_t (*)();

    RateLimiter(int64_t qps, int64_t burst);
    RateLimiter(int64_t qps, int64_t burst, ClockFn clock);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // qps <= 0 disables the limiter (and leaves adaptive mode); burst <= 0 applies the burst
    // rule. The bucket starts full.
    void reset(int64_t qps, int64_t burst) EXCLUDES(_lck);
    // Microseconds to wait before asking again; 0 means the permits were taken.
    int64_t acquire_delay_us(int64_t permits) EXCLUDES(_lck);
    bool try_acquire(int64_t permits) EXCLUDES(_lck) { return acquire_delay_us(permits) == 0; }

    // A non-positive max_qps leaves adaptive mode and keeps the current rate.
    void enable_adaptive(const AdaptiveRateConfig& cfg) EXCLUDES(_lck);
    void disable_adaptive() EXCLUDES(_lck);
    // A rate rejection; retry_after_ms > 0 stretches the cool-down (at most kMaxCooldownMs).
    // sent_epoch is epoch() read when the refused request was granted its permit.
    void on_throttled(int64_t retry_after_ms, int64_t sent_epoch = kUnknownEpoch) EXCLUDES(_lck);
    void on_success() EXCLUDES(_lck);
    int64_t cooldown_remaining_ms() EXCLUDES(_lck);
    // Changes with every decrease; tells a refusal at the current rate from one at an older rate.
    int64_t epoch() const { return _decrease_events.load(); }
    // Permits granted per second, smoothed over kRateWindowUs windows; 0 before the first window.
    int64_t measured_qps() EXCLUDES(_lck);

    bool enabled() const { return _qps.load() > 0; }
    int64_t qps() const { return _qps.load(); }
    int64_t burst() EXCLUDES(_lck);
    bool adaptive() const { return _adaptive.load(); }
    int64_t throttle_signals() const { return _throttle_signals.load(); }
    int64_t decrease_events() const { return _decrease_events.load(); }

    // burst = rate / kDefaultBurstDivisor from 40 up, else 1.
    static int64_t burst_for(int64_t qps);

  private:
    void refill_locked(int64_t now) REQUIRES(_lck);
    void set_rate_locked(int64_t qps, int64_t now) REQUIRES(_lck);
    void count_sent_locked(int64_t permits, int64_t now) REQUIRES(_lck);
    int64_t cubic_rate_locked(int64_t now) const REQUIRES(_lck);

    Mutex _lck;
    std::atomic<int64_t> _qps{0};  // <= 0: disabled; written under _lck, read lock-free
    int64_t _burst GUARDED_BY(_lck) = 0;
    int64_t _tokens_scaled GUARDED_BY(_lck) = 0;
    int64_t _last_refill_us GUARDED_BY(_lck) = 0;
    std::atomic<bool> _adaptive{false};      // written under _lck, read lock-free
    AdaptiveRateConfig _cfg GUARDED_BY(_lck);
    int64_t _cooldown_until_us GUARDED_BY(_lck) = 0;
    std::atomic<int64_t> _next_probe_us{0};  // written under _lck, read lock-free
    int64_t _w_max GUARDED_BY(_lck) = 0;     // 0: not throttled yet
    int64_t _last_decrease_us GUARDED_BY(_lck) = 0;
    int64_t _window_start_us GUARDED_BY(_lck) = 0;
    int64_t _window_permits GUARDED_BY(_lck) = 0;
    int64_t _last_sent_us GUARDED_BY(_lck) = 0;
    int64_t _measured_qps GUARDED_BY(_lck) = 0;
    std::atomic<int64_t> _throttle_signals{0};
    std::atomic<int64_t> _decrease_events{0};
    const ClockFn _clock;
};

}  // namespace zarvo::tov::sdk
