// The maintenance thread "maint": once a second it applies the hot-loading
// file, cleans old log archives, gives idle pool memory back to the system and
// raises the mount's read-ahead. The entry point creates `g_sys_maint`, Fs::init
// starts it, Fs::destroy stops it; the jobs run one after another on the maintenance thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/util.h"

namespace zarvo::tov::tovfs2 {

class SysMaint {
  public:
    using Clock = std::chrono::steady_clock;

    // Re-reads the hot-loading file; true when a changed value needs a new
    // store client.
    using HotLoadingFn = std::function<bool()>;
    // Rebuilds the store client; its result is not looked at.
    using RebuildClientFn = std::function<void()>;

    // When each periodic job last ran; all start at the loop's start time.
    struct JobTimes {
        Clock::time_point hot_loading_tp;
        Clock::time_point clean_log_tp;
        Clock::time_point mem_shrink_tp;
    };

    SysMaint() = default;
    ~SysMaint();
    SysMaint(const SysMaint&) = delete;
    SysMaint& operator=(const SysMaint&) = delete;

    // Starts the thread unless it is running.
    void start();
    // Ends the thread and waits for it; nothing when it is not running. Wakes
    // the loop from its sleep, so it returns within one job's time.
    void stop();
    bool is_running() const { return _is_running.load(); }

    // The thread's body: one cycle a second while running.
    void run_loop();
    // One cycle at time `now`: the jobs whose interval has passed since
    // `times`, then the read-ahead step. run_loop calls it; tests drive it
    // with chosen times.
    void run_cycle(Clock::time_point now, JobTimes& times);

    // Without a hook the hot-loading job is skipped. Without a rebuild hook a
    // requested rebuild goes to g_tov_impl->recreate_client().
    void set_hot_loading_hook(HotLoadingFn reload, RebuildClientFn rebuild_client = {});

    // One memory shrink pass over the pools, then malloc_trim when anything
    // was freed.
    static void mem_shrink();
    // Frees the pool buffers that lay idle for kIdleBufferLifetime before `now`, whatever the
    // shrink interval, then malloc_trim when anything was freed; run every cycle. The number of
    // buffers freed.
    static size_t release_idle_memory(Clock::time_point now);
    static constexpr std::chrono::seconds kIdleBufferLifetime{30};
    // One step of raising the mount's read-ahead to 1024 KiB; retried every
    // second until a read confirms the value, then never again.
    static void set_fs_readahead();
    // The same step for an open of a file, made at most twice per process and only until the
    // value is confirmed. The kernel takes a file's read-ahead from the device when the open
    // completes, so the first files opened on a fresh mount, before the maintenance loop has
    // raised the value, would otherwise read with 128 KiB requests for as long as they stay
    // open. Any thread.
    static void raise_fs_readahead_on_open();

  private:
    void hot_loading();

    std::unique_ptr<std::thread> _thread GUARDED_BY(_ctl_mtx);
    std::atomic<bool> _is_running{false};  // written under _mtx so the sleeping loop sees it
    Mutex _ctl_mtx ACQUIRED_BEFORE(_mtx);  // serialises start and stop
    Mutex _mtx;                            // the loop's sleep and the hooks
    CondVar _wake;                         // waits on _mtx; signalled by stop
    HotLoadingFn _reload GUARDED_BY(_mtx);
    RebuildClientFn _rebuild_client GUARDED_BY(_mtx);
};

// The process's maintenance thread: created by the entry point before the mount, never
// destroyed.
extern SysMaint* g_sys_maint;

}  // namespace zarvo::tov::tovfs2
