// Tasks (run once, cancel), the per-file round-robin scheduler and the task
// manager's threads (workers, collector, flush timers, restart).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "mem/mem_pool.h"
#include "sched/file_task_scheduler.h"
#include "sched/task.h"
#include "sched/task_mgr.h"
#include "support/recording_task.h"

namespace zarvo::tov::tovfs2 {
namespace {

using Clock = std::chrono::steady_clock;

// id labels each task so that tests can read back the order in which they ran.
std::shared_ptr<RecordingTask> make_task(uint64_t ino, int id = 0) {
    return std::make_shared<RecordingTask>(ino, id);
}

// Returns the id of a RecordingTask, or -1 for a null task or any other Task type, since
// dynamic_cast then yields null.
int id_of(const TaskPtr& task) {
    auto* rt = dynamic_cast<RecordingTask*>(task.get());
    return rt ? rt->id() : -1;
}

// Polls until `pred` holds or 10 s have passed (a generous bound for a busy machine).
bool eventually(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition reached during the final sleep still
    // counts.
    return pred();
}

// ---- Task ----------------------------------------------------------------------

TEST(TaskTest, RunsOnceWhoeverComesFirst) {
    // process runs prepare, body and cleanup at most once, so the second call does nothing and the
    // status goes from INIT to DONE.
    auto task = make_task(3);
    EXPECT_EQ(task->status(), TASK_STATUS_INIT);
    task->process();  // e.g. the file's own request thread
    task->process();  // the worker that dequeues it later
    EXPECT_EQ(task->processed.load(), 1);
    EXPECT_EQ(task->prepared.load(), 1);
    EXPECT_EQ(task->cleaned.load(), 1);
    EXPECT_EQ(task->status(), TASK_STATUS_DONE);
    // cancel returns true for a finished task without calling the cancel hook.
    EXPECT_TRUE(task->cancel()) << "a finished task counts as cancelled";
    EXPECT_EQ(task->cancelled.load(), 0);
    EXPECT_EQ(task->task_type(), TASK_TYPE_COMMON);
    EXPECT_STREQ(task->task_type_str(), "Common");
}

TEST(TaskTest, CancelledTaskNeverRuns) {
    // Cancelling from INIT calls the hook once; a repeat cancel returns true without calling it,
    // and a later process runs no stage at all.
    auto task = make_task(3);
    EXPECT_TRUE(task->cancel());
    EXPECT_EQ(task->status(), TASK_STATUS_CANCELLED);
    EXPECT_EQ(task->cancelled.load(), 1);
    EXPECT_TRUE(task->cancel());
    EXPECT_EQ(task->cancelled.load(), 1) << "cancel hook runs once";
    task->process();
    EXPECT_EQ(task->processed.load(), 0);
    EXPECT_EQ(task->prepared.load(), 0);
    EXPECT_EQ(task->cleaned.load(), 0);
}

TEST(TaskTest, ExceptionIsSwallowedAndTaskStillFinishes) {
    auto task = make_task(3);
    // The body's exception is caught inside process, yet the status still becomes DONE and cleanup
    // still runs.
    task->on_process = [] { throw std::runtime_error("boom"); };
    EXPECT_NO_THROW(task->process());
    EXPECT_EQ(task->status(), TASK_STATUS_DONE);
    EXPECT_EQ(task->cleaned.load(), 1);
}

TEST(TaskThreads, RunningTaskCannotBeCancelled) {
    auto task = make_task(3);
    std::promise<void> started;
    std::promise<void> go;
    std::shared_future<void> go_f = go.get_future().share();
    // The body signals that it started and then blocks on go, so the status can be read while the
    // task is inside process.
    task->on_process = [&] {
        started.set_value();
        go_f.wait();
    };
    std::thread runner([&] { task->process(); });
    // Waiting for started ensures the status is read mid-run rather than before the runner begins.
    started.get_future().wait();
    EXPECT_EQ(task->status(), TASK_STATUS_RUNNING);
    EXPECT_FALSE(task->cancel());
    go.set_value();
    runner.join();
    EXPECT_EQ(task->status(), TASK_STATUS_DONE);
    EXPECT_EQ(task->cancelled.load(), 0);
    EXPECT_EQ(task->cleaned.load(), 1);
}

// ---- FileTaskScheduler ---------------------------------------------------------

// Inodes 1 and 6 share shard 1.
constexpr uint64_t kFileA = 1;
constexpr uint64_t kFileB = 6;

// get_task takes one task from a file and then moves to the next file in the shard, and each
// file's tasks come out in insertion order, giving 1, 11, 2, 3.
TEST(FileTaskSchedulerTest, RoundRobinBetweenFilesOfOneShard) {
    ASSERT_EQ(FileTaskScheduler::shard_index(kFileA), FileTaskScheduler::shard_index(kFileB));
    FileTaskScheduler sched;
    sched.add_task(make_task(kFileA, 1), false);
    sched.add_task(make_task(kFileA, 2), false);
    sched.add_task(make_task(kFileA, 3), false);
    sched.add_task(make_task(kFileB, 11), false);
    EXPECT_EQ(sched.pending_count(), 4u);
    EXPECT_EQ(sched.pending_task_count(kFileA), 3u);
    EXPECT_EQ(sched.pending_task_count(kFileB), 1u);
    EXPECT_EQ(sched.active_file_count(), 2u);

    std::vector<int> order;
    while (TaskPtr t = sched.get_task()) order.push_back(id_of(t));
    EXPECT_EQ(order, (std::vector<int>{1, 11, 2, 3}));
    EXPECT_EQ(sched.pending_count(), 0u);
    // A file whose queue empties leaves the active set, so the active count returns to 0.
    EXPECT_EQ(sched.active_file_count(), 0u);
}

// Urgent tasks go to the front of their file's queue, so the last urgent one added runs first: 92,
// 91, then 1 and 2.
TEST(FileTaskSchedulerTest, UrgentTasksGoFirstNewestUrgentFirst) {
    FileTaskScheduler sched;
    sched.add_task(make_task(kFileA, 1), false);
    sched.add_task(make_task(kFileA, 2), false);
    sched.add_task(make_task(kFileA, 91), true);
    sched.add_task(make_task(kFileA, 92), true);
    std::vector<int> order;
    while (TaskPtr t = sched.get_task()) order.push_back(id_of(t));
    EXPECT_EQ(order, (std::vector<int>{92, 91, 1, 2}));
}

// File A left the active set once emptied; its new task puts it back behind B, so the order is 11
// and then 2.
TEST(FileTaskSchedulerTest, EmptiedFileIsServedAgainAfterNewTask) {
    FileTaskScheduler sched;
    sched.add_task(make_task(kFileA, 1), false);
    sched.add_task(make_task(kFileB, 11), false);
    EXPECT_EQ(id_of(sched.get_task()), 1);
    EXPECT_EQ(sched.pending_task_count(kFileA), 0u);
    EXPECT_EQ(sched.active_file_count(), 1u);
    sched.add_task(make_task(kFileA, 2), false);
    std::vector<int> order;
    while (TaskPtr t = sched.get_task()) order.push_back(id_of(t));
    EXPECT_EQ(order, (std::vector<int>{11, 2}));
    // And once more, after the shard went completely idle.
    sched.add_task(make_task(kFileA, 3), false);
    EXPECT_EQ(id_of(sched.get_task()), 3);
}

// A null task is rejected with false, an empty scheduler returns nullptr, and an unknown inode has
// a count of 0.
TEST(FileTaskSchedulerTest, EmptySchedulerAndNullTask) {
    FileTaskScheduler sched;
    EXPECT_EQ(sched.get_task(), nullptr);
    EXPECT_EQ(sched.pending_task_count(42), 0u);
    EXPECT_FALSE(sched.add_task(nullptr, false));
    EXPECT_EQ(sched.pending_count(), 0u);
}

// Inodes 10 to 14 each hold two tasks, and five calls return five different files, which shows
// each call moves to another shard instead of draining one.
TEST(FileTaskSchedulerTest, ConsecutiveCallsVisitEveryShard) {
    FileTaskScheduler sched;
    for (uint64_t ino = 10; ino < 15; ++ino) {  // one file per shard
        sched.add_task(make_task(ino, static_cast<int>(ino)), false);
        sched.add_task(make_task(ino, static_cast<int>(ino)), false);
    }
    std::set<int> first_round;
    for (int i = 0; i < 5; ++i) first_round.insert(id_of(sched.get_task()));
    EXPECT_EQ(first_round.size(), 5u) << "no file served twice before every file once";
    EXPECT_EQ(sched.pending_count(), 5u);
}

// ---- TaskMgr -------------------------------------------------------------------

// Saves and restores the configuration the manager reads at start.
class TaskMgrThreads : public ::testing::Test {
  protected:
    // Sets three workers and turns off append buffering and write-ahead; the flush intervals are
    // saved because the housekeeping test changes them.
    void SetUp() override {
        _saved_threads = cfg._multi_thread;
        _saved_append = cfg._append_buffer_size;
        _saved_window = cfg._write_ahead_window.load();
        _saved_ap_interval = cfg._append_flush_interval_ms.load();
        _saved_wr_interval = cfg._write_flush_interval_ms.load();
        cfg._multi_thread = 3;
        cfg._append_buffer_size = 0;
        cfg._write_ahead_window = 0;
    }
    void TearDown() override {
        // The manager is stopped before cfg is restored, and the pressure hook is cleared so it
        // cannot reach this manager after the test.
        _mgr.stop();
        set_mem_pressure_hook(nullptr);
        cfg._multi_thread = _saved_threads;
        cfg._append_buffer_size = _saved_append;
        cfg._write_ahead_window = _saved_window;
        cfg._append_flush_interval_ms = _saved_ap_interval;
        cfg._write_flush_interval_ms = _saved_wr_interval;
    }

    TaskMgr _mgr;

  private:
    int _saved_threads = 0;
    int64_t _saved_append = 0;
    int _saved_window = 0;
    int _saved_ap_interval = 0;
    int _saved_wr_interval = 0;
};

// Three producers each add 30 tasks at the same time over inodes p*7 + i%4, which gives twelve
// files, with every fifth task urgent. The test waits for all 90 cleanups, then checks that each
// task ran once on a worker thread.
TEST_F(TaskMgrThreads, WorkersRunEveryTaskOnce) {
    _mgr.start();
    EXPECT_EQ(_mgr.worker_count(), 3u);
    std::vector<std::shared_ptr<RecordingTask>> tasks;
    std::atomic<int> done{0};
    // Several producers at once, over several files.
    std::vector<std::thread> producers;
    // Guards the tasks vector, which all three producers append to.
    Mutex tasks_mtx;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 30; ++i) {
                auto t = make_task(static_cast<uint64_t>(p * 7 + i % 4), i);
                t->on_cleanup = [&] { done.fetch_add(1); };
                {
                    std::lock_guard<Mutex> lock(tasks_mtx);
                    tasks.push_back(t);
                }
                _mgr.add_task(t, i % 5 == 0);
            }
        });
    }
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(eventually([&] { return done.load() == 90; })) << done.load();
    EXPECT_EQ(_mgr.pending_task_count(), 0u);
    for (const auto& t : tasks) {
        EXPECT_EQ(t->processed.load(), 1);
        // rfind with position 0 returns 0 only when the name starts with "w-".
        EXPECT_EQ(t->thread_name().rfind("w-", 0), 0u) << t->thread_name();
    }
}

// A task can be queued before start. Its owner runs it first, and the worker that later dequeues
// it finds process a no-op, so the queue drains with one run and one cleanup.
TEST_F(TaskMgrThreads, TaskRunByItsOwnerIsSkippedByWorker) {
    auto task = make_task(kFileA);
    _mgr.add_task(task);  // queued before any worker exists
    EXPECT_EQ(_mgr.pending_task_count(kFileA), 1u);
    task->process();  // the owner got there first
    _mgr.start();
    ASSERT_TRUE(eventually([&] { return _mgr.pending_task_count() == 0; }));
    _mgr.stop();
    EXPECT_EQ(task->processed.load(), 1);
    EXPECT_EQ(task->cleaned.load(), 1);
}

// cancel on a queued task calls the hook at once. Waiting for other, which is queued behind it on
// the same file, shows the worker got past the cancelled task without running it.
TEST_F(TaskMgrThreads, CancelledQueuedTaskNeverRuns) {
    auto task = make_task(kFileA);
    auto other = make_task(kFileA, 2);
    _mgr.add_task(task);
    _mgr.add_task(other);
    EXPECT_TRUE(task->cancel());
    EXPECT_EQ(task->cancelled.load(), 1);
    _mgr.start();
    ASSERT_TRUE(eventually([&] { return other->cleaned.load() == 1; }));
    _mgr.stop();
    EXPECT_EQ(task->processed.load(), 0);
    EXPECT_EQ(task->cleaned.load(), 0);
    EXPECT_EQ(task->status(), TASK_STATUS_CANCELLED);
}

// With zero threads no workers start, so the task stays queued in INIT until something calls
// process directly.
TEST_F(TaskMgrThreads, NoWorkersWithZeroThreads) {
    cfg._multi_thread = 0;
    _mgr.start();
    EXPECT_EQ(_mgr.worker_count(), 0u);
    auto task = make_task(kFileA);
    _mgr.add_task(task);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(task->status(), TASK_STATUS_INIT);
    EXPECT_EQ(_mgr.pending_task_count(kFileA), 1u);
    task->process();  // only the file's own thread runs it
    EXPECT_EQ(task->processed.load(), 1);
}

// start works again after stop; each round's task runs, and stop leaves no workers.
TEST_F(TaskMgrThreads, RestartsAfterStop) {
    for (int round = 0; round < 2; ++round) {
        _mgr.start();
        auto task = make_task(kFileB, round);
        _mgr.add_task(task);
        ASSERT_TRUE(eventually([&] { return task->cleaned.load() == 1; })) << "round " << round;
        _mgr.stop();
        EXPECT_FALSE(_mgr.is_running());
        EXPECT_EQ(_mgr.worker_count(), 0u);
    }
}

// The collector thread named "unuse" always starts, "ap-flush" starts only with a positive append
// buffer size, and "wr-flush" only with a positive write-ahead window. With 60000 ms intervals,
// each timer makes at most one call before stop.
TEST_F(TaskMgrThreads, HousekeepingThreadsStartOnlyWhenConfigured) {
    struct Case {
        int64_t append_buffer_size;
        int write_ahead_window;
    };
    const Case cases[] = {{0, 0}, {1 << 20, 0}, {0, 4}, {1 << 20, 4}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message()
                     << "append " << tc.append_buffer_size << " window " << tc.write_ahead_window);
        cfg._append_buffer_size = tc.append_buffer_size;
        cfg._write_ahead_window = tc.write_ahead_window;
        // Long intervals: each timer runs its job once, then sleeps until stop.
        cfg._append_flush_interval_ms = 60000;
        cfg._write_flush_interval_ms = 60000;

        Mutex mtx;
        std::set<std::string> names;  // guarded by mtx
        std::atomic<int> gc{0}, ap{0}, wr{0};
        // Records the calling thread's name; 16 bytes holds the Linux limit of 15 name characters
        // plus the terminating NUL.
        auto record = [&](std::atomic<int>& n) {
            char buf[16] = {0};
            pthread_getname_np(pthread_self(), buf, sizeof(buf));
            std::lock_guard<Mutex> lock(mtx);
            names.insert(buf);
            n.fetch_add(1);
        };
        TaskMgrHooks hooks;
        hooks.gc_read_buffers = [&](bool) { record(gc); };
        hooks.flush_expired_append_buffers = [&] { record(ap); };
        hooks.flush_expired_write_buffers = [&] { record(wr); };
        _mgr.set_hooks(hooks);
        _mgr.start();
        const bool want_ap = tc.append_buffer_size > 0;
        const bool want_wr = tc.write_ahead_window > 0;
        // The unwanted timers already satisfy their part of this condition, so their absence is
        // checked again after stop.
        ASSERT_TRUE(eventually([&] {
            return gc.load() > 0 && (ap.load() > 0) == want_ap && (wr.load() > 0) == want_wr;
        }));
        const auto t0 = Clock::now();
        _mgr.stop();
        // The timers sleep 30 s; stop must wake them rather than wait.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
                  5000);
        EXPECT_EQ(ap.load() > 0, want_ap);
        EXPECT_EQ(wr.load() > 0, want_wr);
        EXPECT_LE(ap.load(), 1);
        EXPECT_LE(wr.load(), 1);
        std::set<std::string> want = {"unuse"};
        if (want_ap) want.insert("ap-flush");
        if (want_wr) want.insert("wr-flush");
        std::lock_guard<Mutex> lock(mtx);
        EXPECT_EQ(names, want);
    }
}

// The memory limit is tightened so that, with one buffer held, acquire_with_retry returns nullptr.
// The test expects that failure to call the pressure hook, which sets the manager's force flag, so
// the collector then calls gc_read_buffers with force true.
TEST_F(TaskMgrThreads, PoolPressureForcesReadCacheCollection) {
    const int64_t saved_limit = cfg._mem_limit.load();
    cfg._mem_limit = 2 * 4096;
    std::atomic<int> forced{0};
    TaskMgrHooks hooks;
    hooks.gc_read_buffers = [&](bool force) {
        if (force) forced.fetch_add(1);
    };
    _mgr.set_hooks(hooks);
    _mgr.start();
    // The hook is installed after start so the collector is running to take the request; TearDown
    // clears it again.
    set_mem_pressure_hook([this] { _mgr.set_force_gc_read_buffer(); });
    {
        MemPool pool("read", 4096);
        BufferPtr held = pool.acquire(1, 0);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(pool.acquire_with_retry(1, 0, 0), nullptr);
        pool.release(held, 1);
    }
    EXPECT_TRUE(eventually([&] { return forced.load() >= 1; }));
    // fetch_force_gc_read_buffer reads and clears the flag, so false shows the collector has
    // already consumed the request.
    EXPECT_FALSE(_mgr.fetch_force_gc_read_buffer()) << "the collector took the request";
    cfg._mem_limit = saved_limit;
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
