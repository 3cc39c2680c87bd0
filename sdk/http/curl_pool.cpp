// libcurl's process-wide set-up and share object, plus the easy-handle pool.
#include "kucsdk/http/curl_pool.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kucsdk/util/log_util.h"

namespace zarvo::tov::sdk {

namespace {

// Owns libcurl's global state and the process's share object; destroyed at process exit.
class CurlGlobal {
  public:
    // Runs on the first curl_global() call. If curl_global_init fails, the process exits with the
    // libcurl code as its status. A failed share is only logged: process_share() then returns
    // null, and handles are set to use no share.
    CurlGlobal() {
        CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
        if (rc != CURLE_OK) {
            LogUtil::logging(SDK_LOG_FATAL,
                             "%s:%d curl_global_init failed with flags: %d, code: %d", __FILE__,
                             __LINE__, static_cast<int>(CURL_GLOBAL_ALL), static_cast<int>(rc));
            std::exit(static_cast<int>(rc));
        }
        // curl_version() fills a static buffer: call it once, here, not per thread.
        SDK_LOG(SDK_LOG_DEBUG) << "libcurl version:" << curl_version();
        _share = make_share();
        if (_share == nullptr) {
            SDK_LOG(SDK_LOG_ERROR) << "curl init share failed!";
        }
    }
    // Runs at static destruction. The share is released before libcurl's global state that it
    // depends on.
    ~CurlGlobal() {
        if (_share != nullptr) curl_share_cleanup(_share);
        curl_global_cleanup();
    }
    CURLSH* share() const { return _share; }

  private:
    // Handles move between threads, so the share object takes a lock for each kind of data
    // that libcurl asks it to guard.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // The access kind is ignored, so shared and exclusive requests both take the same
        // exclusive mutex.
        static_cast<CurlGlobal*>(user)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlGlobal*>(user)->mutex_for(data).unlock();
    }
    std::mutex& mutex_for(curl_lock_data data) {
        // A data kind past the array falls back to mutex 0, which it then shares with whatever
        // kind has value 0.
        auto i = static_cast<size_t>(data);
        return _locks[i < _locks.size() ? i : 0];
    }
    CURLSH* make_share() {
        CURLSH* share = curl_share_init();
        if (share == nullptr) return nullptr;
        // USERDATA is set before the lock functions, so the first lock call already finds this
        // object. Only the DNS cache and TLS sessions are shared, not connections. Any failed
        // option frees the share and gives null.
        if (curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share);
            return nullptr;
        }
        return share;
    }

    // One mutex per curl_lock_data value below CURL_LOCK_DATA_LAST.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> _locks;
    CURLSH* _share = nullptr;
};

// C++11 makes this first-call construction thread-safe, and every later call returns the same
// object.
CurlGlobal& curl_global() {
    static CurlGlobal g;
    return g;
}

}  // namespace

CURLSH* process_share() { return curl_global().share(); }

// Returned handles go to the back of _used with the time of return, so _used stays ordered by
// return time: take() pops the newest from the back, and take_idle_since() checks the oldest at
// the front.
void CurlPool::put(CURL* handle) {
    {
        MutexLock lock(_mutex);
        _used.push_back({handle, Clock::now()});
    }
    _cond.notify_all();
}

void CurlPool::put_fresh(CURL* handle) {
    {
        MutexLock lock(_mutex);
        _fresh.push_back(handle);
    }
    _cond.notify_all();
}

// Blocks until a handle is available or the pool is shut down. A used handle, which may still hold
// open connections, is preferred over a fresh one. Null comes back only after shutdown with both
// lists empty.
CURL* CurlPool::take() {
    UniqueLock lock(_mutex);
    _cond.wait(lock, [this]() REQUIRES(_mutex) {
        return !_used.empty() || !_fresh.empty() || _shutdown.load();
    });
    CURL* handle = nullptr;
    if (!_used.empty()) {
        handle = _used.back().handle;
        _used.pop_back();
    } else if (!_fresh.empty()) {
        handle = _fresh.back();
        _fresh.pop_back();
    }
    return handle;
}

// Takes the oldest returned handle only if it has been idle strictly longer than limit. For
// example, with a 30 s limit, a handle returned 31 s ago is taken and one returned 30 s ago is
// not.
CURL* CurlPool::take_idle_since(Clock::duration limit) {
    MutexLock lock(_mutex);
    if (_used.empty() || Clock::now() - _used.front().since <= limit) return nullptr;
    CURL* handle = _used.front().handle;
    _used.pop_front();
    return handle;
}

bool CurlPool::empty() {
    MutexLock lock(_mutex);
    return _used.empty() && _fresh.empty();
}

size_t CurlPool::size() {
    MutexLock lock(_mutex);
    return _used.size() + _fresh.size();
}

// The flag is stored under the mutex, so a waiter between its predicate check and its wait cannot
// miss the notify that follows.
void CurlPool::shutdown() {
    {
        MutexLock lock(_mutex);
        _shutdown.store(true);
    }
    _cond.notify_all();
}

void CurlPool::wait_for_size(size_t n) {
    UniqueLock lock(_mutex);
    _cond.wait(lock,
               [this, n]() REQUIRES(_mutex) { return _used.size() + _fresh.size() >= n; });
}

// The maximum is at least 1: a size of 0 or a negative size gives a pool of one handle.
EasyCurlPool::EasyCurlPool(int max_pool_size, std::chrono::milliseconds idle_limit)
    : _max_pool_size(std::max(1, max_pool_size)), _idle_limit(idle_limit) {
    // libcurl's global state must exist before the first handle and outlive the last one.
    process_share();
}

// Blocks until every handle counted in _pool_size has come back, so each take() below returns one
// without waiting. Evicted handles were already subtracted from the count.
EasyCurlPool::~EasyCurlPool() {
    _pool.shutdown();
    size_t made = static_cast<size_t>(pool_size());
    _pool.wait_for_size(made);
    for (size_t i = 0; i < made; ++i) curl_easy_cleanup(_pool.take());
}

int EasyCurlPool::pool_size() {
    MutexLock lock(_grow_mutex);
    return _pool_size;
}

// Creates handles up to the maximum, stopping early if curl_easy_init fails, and returns how many
// exist.
int EasyCurlPool::fill() {
    MutexLock lock(_grow_mutex);
    while (_pool_size < _max_pool_size) {
        CURL* handle = curl_easy_init();
        if (handle == nullptr) break;
        _pool.put_fresh(handle);
        ++_pool_size;
    }
    return _pool_size;
}

void EasyCurlPool::grow() {
    MutexLock lock(_grow_mutex);
    if (_pool_size >= _max_pool_size) return;
    // Adds up to twice the current count. From 0 it adds 2; with 3 handles and a maximum of 16 it
    // adds min(13, 6) = 6, for 9 in all.
    int want = std::min(_max_pool_size - _pool_size, 2 * std::max(1, _pool_size));
    for (int i = 0; i < want; ++i) {
        CURL* handle = curl_easy_init();
        if (handle == nullptr) break;
        _pool.put_fresh(handle);
        ++_pool_size;
    }
}

// When no handle is free and the pool is at its maximum, grow() adds nothing and take() waits for
// a release.
CURL* EasyCurlPool::get() {
    if (_pool.empty() || _pool.is_shutdown()) grow();
    // With every handle in use, wait for one to come back; a shut-down pool hands out none.
    if (_pool.is_shutdown() && _pool.empty()) return nullptr;
    return _pool.take();
}

// The reset clears the options of the last transfer before the handle is pooled. The handle just
// put has the newest time stamp, so with a non-negative limit only older handles are evicted. Each
// eviction lowers _pool_size, so grow() can later replace it.
void EasyCurlPool::release(CURL* handle) {
    if (handle == nullptr) return;
    curl_easy_reset(handle);
    _pool.put(handle);
    while (CURL* idle = _pool.take_idle_since(_idle_limit)) {
        curl_easy_cleanup(idle);
        MutexLock lock(_grow_mutex);
        --_pool_size;
    }
}

}  // namespace zarvo::tov::sdk
