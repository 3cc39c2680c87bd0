// Process-wide libcurl set-up, the calling thread's share object (DNS cache and TLS
// sessions), and the optional pool of easy handles a Client lends to its request threads.
// The pool is internally locked; each share object is used only by the thread owning it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <deque>

#include "kucsdk/util/mutex.h"

namespace zarvo::tov::sdk {

// Initialises libcurl once per process, then returns this thread's share object
// (created on first use), or null when it cannot be created.
CURLSH* thread_local_share();

// A queue of idle easy handles.
class CurlPool {
  public:
    CurlPool() = default;
    CurlPool(const CurlPool&) = delete;
    CurlPool& operator=(const CurlPool&) = delete;

    void put(CURL* handle) EXCLUDES(_mutex);
    // The handle put last; waits while none is queued; null once shut down with none queued.
    CURL* take() EXCLUDES(_mutex);
    bool empty() EXCLUDES(_mutex);
    size_t size() EXCLUDES(_mutex);
    // Wakes every waiter; take() no longer waits.
    void shutdown() EXCLUDES(_mutex);
    bool is_shutdown() const { return _shutdown.load(); }
    // Waits until n handles are queued.
    void wait_for_size(size_t n) EXCLUDES(_mutex);

  private:
    Mutex _mutex;
    CondVar _cond;
    std::deque<CURL*> _queue GUARDED_BY(_mutex);
    std::atomic<bool> _shutdown{false};
};

// The easy-handle pool of one Client: grows on demand up to _max_pool_size; destruction
// waits until every handle it made is back, then cleans them all.
class EasyCurlPool {
  public:
    explicit EasyCurlPool(int max_pool_size);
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
    Mutex _grow_mutex;
    int _pool_size GUARDED_BY(_grow_mutex) = 0;
};

}  // namespace zarvo::tov::sdk
