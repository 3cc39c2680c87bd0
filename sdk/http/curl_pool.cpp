// libcurl's process-wide set-up and the per-thread share objects, plus the easy-handle pool.
#include "kucsdk/http/curl_pool.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kucsdk/util/log_util.h"

namespace zarvo::tov::sdk {

namespace {

// Owns libcurl's global state and every share object; destroyed at process exit.
class CurlGlobal {
  public:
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
    }
    ~CurlGlobal() {
        MutexLock lock(_mutex);
        for (CURLSH* share : _shares) curl_share_cleanup(share);
        _shares.clear();
        curl_global_cleanup();
    }
    void add(CURLSH* share) {
        MutexLock lock(_mutex);
        _shares.push_back(share);
    }

  private:
    Mutex _mutex;
    std::vector<CURLSH*> _shares GUARDED_BY(_mutex);
};

CurlGlobal& curl_global() {
    static CurlGlobal g;
    return g;
}

// The calling thread's share object; only that thread ever uses it, so no lock callbacks.
thread_local CURLSH* t_share = nullptr;
thread_local bool t_share_tried = false;

}  // namespace

CURLSH* thread_local_share() {
    CurlGlobal& global = curl_global();
    if (t_share_tried) return t_share;
    t_share_tried = true;
    CURLSH* share = curl_share_init();
    if (share != nullptr &&
        (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
        curl_share_cleanup(share);
        share = nullptr;
    }
    if (share == nullptr) {
        SDK_LOG(SDK_LOG_ERROR) << "curl init share failed!";
        return nullptr;
    }
    global.add(share);
    t_share = share;
    return share;
}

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

EasyCurlPool::EasyCurlPool(int max_pool_size, std::chrono::milliseconds idle_limit)
    : _max_pool_size(std::max(1, max_pool_size)), _idle_limit(idle_limit) {
    // libcurl's global state must exist before the first handle and outlive the last one.
    thread_local_share();
}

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
    int want = std::min(_max_pool_size - _pool_size, 2 * std::max(1, _pool_size));
    for (int i = 0; i < want; ++i) {
        CURL* handle = curl_easy_init();
        if (handle == nullptr) break;
        _pool.put_fresh(handle);
        ++_pool_size;
    }
}

CURL* EasyCurlPool::get() {
    if (_pool.empty() || _pool.is_shutdown()) grow();
    // With every handle in use, wait for one to come back; a shut-down pool hands out none.
    if (_pool.is_shutdown() && _pool.empty()) return nullptr;
    return _pool.take();
}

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
