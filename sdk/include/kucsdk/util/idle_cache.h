// Objects kept between uses for whichever thread asks next: the one put back last is taken
// first (for a connection, the one most likely still open); at most `max_idle` wait, and one
// left unused for longer than `idle_limit` is destroyed when the cache is next used. So what
// the cache keeps follows what was in use lately, not the most that ever was. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "kucsdk/util/mutex.h"

namespace zarvo::tov::sdk {

// T is a movable owner (a std::unique_ptr) whose default value holds nothing.
template <typename T>
class IdleCache {
  public:
    using Clock = std::chrono::steady_clock;

    IdleCache(size_t max_idle, Clock::duration idle_limit)
        : _max_idle(max_idle), _idle_limit(idle_limit) {}
    IdleCache(const IdleCache&) = delete;
    IdleCache& operator=(const IdleCache&) = delete;

    // The object put back last, or an empty T when none waits.
    T take() EXCLUDES(_mutex) {
        std::vector<T> stale;  // destroyed after the lock is let go
        MutexLock lock(_mutex);
        take_stale(stale);
        if (_idle.empty()) return T{};
        T item = std::move(_idle.back().item);
        _idle.pop_back();
        return item;
    }

    void put(T item) EXCLUDES(_mutex) {
        std::vector<T> stale;
        MutexLock lock(_mutex);
        _idle.push_back({std::move(item), Clock::now()});
        take_stale(stale);
    }

    size_t size() EXCLUDES(_mutex) {
        MutexLock lock(_mutex);
        return _idle.size();
    }

  private:
    struct Idle {
        T item;
        Clock::time_point since;
    };

    // Moves out what is over the limit or idle too long (the oldest are at the front).
    void take_stale(std::vector<T>& stale) REQUIRES(_mutex) {
        const auto now = Clock::now();
        while (!_idle.empty() &&
               (_idle.size() > _max_idle || now - _idle.front().since > _idle_limit)) {
            stale.push_back(std::move(_idle.front().item));
            _idle.pop_front();
        }
    }

    const size_t _max_idle;
    const Clock::duration _idle_limit;
    Mutex _mutex;
    std::deque<Idle> _idle GUARDED_BY(_mutex);  // oldest first
};

}  // namespace zarvo::tov::sdk
