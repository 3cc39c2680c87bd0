#include "kucsdk/util/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

RateLimiter::RateLimiter(int64_t qps, int64_t burst)
    : RateLimiter(qps, burst, &TimeUtil::steady_us) {}

RateLimiter::RateLimiter(int64_t qps, int64_t burst, ClockFn clock) : _clock(clock) {
    reset(qps, burst);
}

int64_t RateLimiter::burst_for(int64_t qps) { return qps >= 40 ? qps / kDefaultBurstDivisor : 1; }

void RateLimiter::reset(int64_t qps, int64_t burst) {
    MutexLock lock(_lck);
    if (qps <= 0) {
        _adaptive.store(false);
        _qps.store(0);
        _burst = 0;
        _tokens_scaled = 0;
        _last_refill_us = 0;
        return;
    }
    _qps.store(qps);
    _burst = burst > 0 ? burst : burst_for(qps);
    _tokens_scaled = _burst * kScale;
    _last_refill_us = _clock();
}

int64_t RateLimiter::burst() {
    MutexLock lock(_lck);
    return _burst;
}

void RateLimiter::refill_locked(int64_t now) {
    if (now > _last_refill_us) {
        const int64_t cap = _burst * kScale;
        const int64_t qps = _qps.load();
        const int64_t elapsed = now - _last_refill_us;
        // A gap long enough to fill an empty bucket fills it; the product could overflow.
        if (qps > 0 && elapsed > cap / qps) {
            _tokens_scaled = cap;
        } else {
            _tokens_scaled = std::min(cap, _tokens_scaled + elapsed * qps);
        }
    }
    _last_refill_us = now;
}

int64_t RateLimiter::acquire_delay_us(int64_t permits) {
    if (_qps.load() <= 0 || permits <= 0) return 0;
    MutexLock lock(_lck);
    const int64_t qps = _qps.load();
    if (qps <= 0) return 0;
    const int64_t now = _clock();
    refill_locked(now);
    int64_t need = permits * kScale;
    if (_tokens_scaled >= need) {
        _tokens_scaled -= need;
        count_sent_locked(permits, now);
        return 0;
    }
    if (permits > _burst) {
        need = _burst * kScale;
        if (_tokens_scaled >= need) {
            _tokens_scaled -= need;
            count_sent_locked(_burst, now);
            return 0;
        }
    }
    const int64_t deficit = need - _tokens_scaled;
    return std::max<int64_t>(1, (deficit + qps - 1) / qps);
}

void RateLimiter::count_sent_locked(int64_t permits, int64_t now) {
    // Idle time is not a sending rate: a pause longer than a window starts a new one.
    const bool idle = now - _last_sent_us > kRateWindowUs;
    _last_sent_us = now;
    if (_window_start_us == 0 || now < _window_start_us || idle) {
        _window_start_us = now;
        _window_permits = permits;
        return;
    }
    const int64_t span = now - _window_start_us;
    if (span < kRateWindowUs) {
        _window_permits += permits;
        return;
    }
    // The window holds the permits granted from its start up to now; these open the next one.
    const int64_t rate = _window_permits * 1000000 / span;
    _measured_qps = _measured_qps > 0 ? (4 * rate + _measured_qps) / 5 : rate;
    _window_start_us = now;
    _window_permits = permits;
}

int64_t RateLimiter::measured_qps() {
    MutexLock lock(_lck);
    return _measured_qps;
}

int64_t RateLimiter::cubic_rate_locked(int64_t now) const {
    const double w_max = static_cast<double>(_w_max);
    const double k = std::cbrt(w_max * (1.0 - _cfg.decrease_factor) / kCubicScale);
    const double t = static_cast<double>(now - _last_decrease_us) / 1e6;
    const double w = kCubicScale * (t - k) * (t - k) * (t - k) + w_max;
    // Long after the decrease the curve passes any ceiling; clamp before converting.
    return w >= static_cast<double>(_cfg.max_qps) ? _cfg.max_qps : static_cast<int64_t>(w);
}

void RateLimiter::set_rate_locked(int64_t qps, int64_t now) {
    qps = std::min(qps, _cfg.max_qps);
    qps = std::max(qps, _cfg.min_qps);
    _qps.store(qps);
    _burst = burst_for(qps);
    _tokens_scaled = std::min(_tokens_scaled, _burst * kScale);
    _last_refill_us = now;
}

void RateLimiter::enable_adaptive(const AdaptiveRateConfig& cfg) {
    MutexLock lock(_lck);
    if (cfg.max_qps <= 0) {
        _adaptive.store(false);
        return;
    }
    _cfg = cfg;
    _cfg.min_qps = std::min(std::max<int64_t>(1, cfg.min_qps), cfg.max_qps);
    if (!(cfg.decrease_factor > 0.0 && cfg.decrease_factor < 1.0)) _cfg.decrease_factor = 0.7;
    if (cfg.increase_step <= 0) _cfg.increase_step = burst_for(cfg.max_qps);
    if (cfg.probe_interval_ms <= 0) _cfg.probe_interval_ms = 1000;
    if (cfg.cooldown_ms <= 0) _cfg.cooldown_ms = 1000;

    _adaptive.store(true);
    _cooldown_until_us = 0;
    _w_max = 0;
    _last_decrease_us = 0;
    _window_start_us = 0;
    _window_permits = 0;
    _last_sent_us = 0;
    _measured_qps = 0;
    const int64_t now = _clock();
    int64_t start = cfg.initial_qps > 0 ? cfg.initial_qps : (cfg.max_qps < 8 ? 1 : cfg.max_qps / 4);
    set_rate_locked(start, now);
    _tokens_scaled = _burst * kScale;
    _next_probe_us.store(now + _cfg.probe_interval_ms * 1000);
}

void RateLimiter::disable_adaptive() {
    MutexLock lock(_lck);
    _adaptive.store(false);
}

void RateLimiter::on_throttled(int64_t retry_after_ms, int64_t sent_epoch) {
    if (!_adaptive.load()) return;
    _throttle_signals.fetch_add(1);
    MutexLock lock(_lck);
    if (!_adaptive.load()) return;
    const int64_t now = _clock();
    refill_locked(now);
    // A request granted after the last decrease and still refused shows that the lowered rate is
    // too high as well; refusals of requests sent at an older rate wait for the cool-down.
    const bool sent_at_current_rate = sent_epoch >= 0 && sent_epoch >= _decrease_events.load();
    if (now < _cooldown_until_us && !sent_at_current_rate) {
        // Still throttled after the decrease: no probe may raise the rate until a whole probe
        // interval has passed without rejections, or the climb would outrun the decreases.
        _next_probe_us.store(std::max(_next_probe_us.load(), now + _cfg.probe_interval_ms * 1000));
        return;
    }

    const int64_t current = _qps.load();
    // The rate the service actually saw: the sender may have run below the limit.
    const int64_t from = _measured_qps > 0 ? std::min(current, _measured_qps) : current;
    int64_t next = static_cast<int64_t>(static_cast<double>(from) * _cfg.decrease_factor);
    if (next >= current) next = current - 1;
    set_rate_locked(next, now);
    _tokens_scaled = 0;
    _w_max = std::max<int64_t>(1, from);
    _last_decrease_us = now;

    const int64_t asked = retry_after_ms > 0 ? retry_after_ms : _cfg.cooldown_ms;
    const int64_t cooldown_ms = std::max(_cfg.cooldown_ms, std::min(asked, kMaxCooldownMs));
    _cooldown_until_us = now + cooldown_ms * 1000;
    _next_probe_us.store(_cooldown_until_us);
    _decrease_events.fetch_add(1);
}

void RateLimiter::on_success() {
    if (!_adaptive.load()) return;
    const int64_t now = _clock();
    if (now < _next_probe_us.load()) return;
    MutexLock lock(_lck);
    if (!_adaptive.load() || now < _next_probe_us.load() || now < _cooldown_until_us) return;
    refill_locked(now);
    const int64_t current = _qps.load();
    // Before any throttling the climb is linear; after it, cubic around the rate it fell from.
    const int64_t next =
        _w_max > 0 ? std::max(current, cubic_rate_locked(now)) : current + _cfg.increase_step;
    set_rate_locked(next, now);
    _next_probe_us.store(now + _cfg.probe_interval_ms * 1000);
}

int64_t RateLimiter::cooldown_remaining_ms() {
    MutexLock lock(_lck);
    const int64_t left = (_cooldown_until_us - _clock()) / 1000;
    return left > 0 ? left : 0;
}

}  // namespace zarvo::tov::sdk
