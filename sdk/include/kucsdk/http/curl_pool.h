// Process-wide libcurl set-up, the process's share object (DNS cache and TLS sessions), and
// the optional pool of easy handles a Client lends to its request threads. Both are
// internally locked.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "kucsdk/util/mutex.h"

namespace zarvo::tov::sdk {

// Initialises libcurl once per process, then returns the share object every handle uses, or
// null when it could not be created.
CURLSH* process_share();

// The idle easy handles of a pool. Handles never used hold no connection and no socket; a
// handle that made a request keeps its connection (and the wake-up socket pair of its own
// multi handle) until it is cleaned up.
class CurlPool {
  public:
    using Clock = std::chrono::steady_clock;

    CurlPool() = default;
    CurlPool(const CurlPool&) = delete;
    CurlPool& operator=(const CurlPool&) = delete;

    // A handle back from a request.
    void put(CURL* handle) EXCLUDES(_mutex);
    // A handle just made.
    void put_fresh(CURL* handle) EXCLUDES(_mutex);
    // The handle put last (its connection is the one most likely still open), else a fresh
    // one; waits while none is idle; null once shut down with none idle.
    CURL* take() EXCLUDES(_mutex);
    // A used handle idle for longer than `limit`, or null.
    CURL* take_idle_since(Clock::duration limit) EXCLUDES(_mutex);
    bool empty() EXCLUDES(_mutex);
    size_t size() EXCLUDES(_mutex);
    // Wakes every waiter; take() no longer waits.
    void shutdown() EXCLUDES(_mutex);
    bool is_shutdown() const { return _shutdown.load(); }
    // Waits until n handles are idle.
    void wait_for_size(size_t n) EXCLUDES(_mutex);

  private:
    struct Used {
        CURL* handle;
        Clock::time_point since;
    };

    Mutex _mutex;
    CondVar _cond;
    std::deque<Used> _used GUARDED_BY(_mutex);  // oldest first
    std::vector<CURL*> _fresh GUARDED_BY(_mutex);
    std::atomic<bool> _shutdown{false};
};

// The easy-handle pool of one Client: grows on demand up to _max_pool_size; a handle left
// idle for `idle_limit` is cleaned up, with its connection, when another comes back, so the
// connections kept follow the requests in flight lately rather than the most ever.
// Destruction waits until every handle it made is back, then cleans them all.
class EasyCurlPool {
  public:
    static constexpr std::chrono::seconds kIdleLimit{30};

    explicit EasyCurlPool(int max_pool_size,
                          std::chrono::milliseconds idle_limit = kIdleLimit);
    ~EasyCurlPool();
    EasyCurlPool(const EasyCurlPool&) = delete;
    EasyCurlPool& operator=(const EasyCurlPool&) = delete;

    // Creates handles until the pool is full (stops early when one cannot be made).
    // Returns the number of handles that exist.
    int fill();
    // An idle handle, growing the pool first when none is idle; null when none can be had.
    CURL* get();
    // Resets the handle's options (its connections stay) and queues it again.
    void release(CURL* handle);

    int max_pool_size() const { return _max_pool_size; }
    int pool_size() EXCLUDES(_grow_mutex);

  private:
    void grow() EXCLUDES(_grow_mutex);

    CurlPool _pool;
    const int _max_pool_size;
    const std::chrono::milliseconds _idle_limit;
    Mutex _grow_mutex;
    int _pool_size GUARDED_BY(_grow_mutex) = 0;
};

}  // namespace zarvo::tov::sdk
