#include "maint/sys_maint.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "common/sys_util.h"
#include "config/cfg.h"
#include "mem/mem_pool.h"
#include "tov/tov_client_impl.h"

namespace zarvo::tov::tovfs2 {

SysMaint* g_sys_maint = nullptr;

namespace {

using std::chrono::seconds;

constexpr auto kCycle = seconds(1);
constexpr auto kHotLoadingInterval = seconds(1);
constexpr auto kCleanLogInterval = seconds(10);
constexpr auto kReadaheadRetryInterval = seconds(1);
// The kernel applies the read-ahead of the INIT reply after Fs::init has returned, lowering
// the device's value to it; the first cycle waits that long so that its attempt is not undone.
// A fresh mount then reads with 1 MiB requests almost at once instead of after two cycles.
constexpr auto kFirstCycleDelay = std::chrono::milliseconds(100);

}  // namespace

SysMaint::~SysMaint() { stop(); }

void SysMaint::start() {
    MutexLock ctl(_ctl_mtx);
    if (_thread) return;
    {
        MutexLock lock(_mtx);
        _is_running = true;
    }
    _thread = std::make_unique<std::thread>([this] {
        pthread_setname_np(pthread_self(), "maint");
        run_loop();
    });
}

void SysMaint::stop() {
    MutexLock ctl(_ctl_mtx);
    if (!_thread) return;
    {
        // Cleared under _mtx: the loop tests the flag under it before sleeping,
        // so the notification cannot fall between its test and its wait.
        MutexLock lock(_mtx);
        _is_running = false;
    }
    _wake.notify_all();
    _thread->join();
    _thread.reset();
}

void SysMaint::set_hot_loading_hook(HotLoadingFn reload, RebuildClientFn rebuild_client) {
    MutexLock lock(_mtx);
    _reload = std::move(reload);
    _rebuild_client = std::move(rebuild_client);
}

void SysMaint::run_loop() {
    {
        UniqueLock lock(_mtx);
        _wake.wait_for(lock, kFirstCycleDelay, [this] { return !_is_running; });
    }
    const Clock::time_point start = Clock::now();
    JobTimes times{start, start, start};
    while (_is_running) {
        run_cycle(Clock::now(), times);
        UniqueLock lock(_mtx);
        // wait_for goes back to sleep for the remaining time after a spurious wake-up.
        _wake.wait_for(lock, kCycle, [this] { return !_is_running; });
    }
}

void SysMaint::run_cycle(Clock::time_point now, JobTimes& times) {
    if (now - times.hot_loading_tp >= kHotLoadingInterval) {
        hot_loading();
        times.hot_loading_tp = now;
    }
    if (now - times.clean_log_tp >= kCleanLogInterval) {
        cfg.clean_log_file();
        times.clean_log_tp = now;
    }
    if (now - times.mem_shrink_tp >= seconds(cfg._mem_shrink_interval.load())) {
        mem_shrink();
        times.mem_shrink_tp = now;
    }
    release_idle_memory(now);
    set_fs_readahead();
}

void SysMaint::hot_loading() {
    HotLoadingFn reload;
    RebuildClientFn rebuild;
    {
        MutexLock lock(_mtx);
        reload = _reload;
        rebuild = _rebuild_client;
    }
    if (!reload || !reload()) return;
    if (rebuild) {
        rebuild();
    } else if (g_tov_impl != nullptr) {
        (void)g_tov_impl->recreate_client();
    }
}

namespace {

// Hands free heap memory back to the system after pool buffers were freed.
void trim_heap() {
    int ret = malloc_trim(0);
    if (ret == 1) {
        LOG_DEBUG("malloc_trim success, released memory to OS");
    } else if (ret == 0) {
        LOG_DEBUG("malloc_trim no memory to release");
    } else {
        LOG_WARN("malloc_trim failed ret={}", ret);
    }
}

}  // namespace

void SysMaint::mem_shrink() {
    bool freed = false;
    // With periodic shrinking off the bounded pools keep their idle buffers here; those that
    // stay idle long go in release_idle_memory.
    if (cfg._mem_shrink_interval.load() != 0) {
        for (MemPool* pool :
             {g_read_mem_pool.get(), g_write_mem_pool.get(), g_append_mem_pool.get()}) {
            if (pool != nullptr && pool->shrink()) freed = true;
        }
    }
    if (g_work_mem_pool && g_work_mem_pool->shrink()) freed = true;
    if (freed) trim_heap();
}

size_t SysMaint::release_idle_memory(Clock::time_point now) {
    size_t freed = 0;
    for (MemPool* pool : {g_read_mem_pool.get(), g_write_mem_pool.get(), g_append_mem_pool.get()}) {
        if (pool != nullptr) freed += pool->release_idle(now - kIdleBufferLifetime);
    }
    if (freed > 0) trim_heap();
    return freed;
}

namespace {

// Shared by the maintenance loop and the first opens of a fresh mount; once the value is
// confirmed it is never tried again, even after a restart of the thread.
std::atomic<bool> g_readahead_confirmed{false};
Mutex g_readahead_mtx;  // one attempt at a time
std::atomic<int> g_readahead_open_tries{0};
// Two attempts are enough on a mount whose device accepts the value: the first writes it, the
// second reads it back. Beyond that, opens leave the retries to the maintenance loop.
constexpr int kReadaheadOpenTries = 2;

void try_fs_readahead() {
    MutexLock lock(g_readahead_mtx);
    if (g_readahead_confirmed.load()) return;
    if (set_bdi_readahead_1024kb(cfg._mountpoint, cfg._program_name)) {
        g_readahead_confirmed.store(true);
    }
}

}  // namespace

void SysMaint::set_fs_readahead() {
    // Maintenance thread only.
    static Clock::time_point set_readahead_tp = Clock::now() - kReadaheadRetryInterval;
    const Clock::time_point now = Clock::now();
    if (g_readahead_confirmed.load() || now - set_readahead_tp < kReadaheadRetryInterval) return;
    try_fs_readahead();
    set_readahead_tp = now;
}

void SysMaint::raise_fs_readahead_on_open() {
    if (g_readahead_confirmed.load(std::memory_order_relaxed)) return;
    if (g_readahead_open_tries.fetch_add(1) >= kReadaheadOpenTries) return;
    try_fs_readahead();
}

}  // namespace zarvo::tov::tovfs2
