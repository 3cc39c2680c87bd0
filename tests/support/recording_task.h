// A Task for tests of the scheduler and the task manager: counts how often
// each hook ran, remembers the thread that processed it, and can run a
// callback inside process_impl (to block it, or to throw).
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "common/util.h"
#include "sched/task.h"

namespace zarvo::tov::tovfs2 {

class RecordingTask : public Task {
  public:
    explicit RecordingTask(uint64_t ino, int id = 0) : Task(ino), _id(id) {}

    int id() const { return _id; }
    // Set before the task is queued.
    std::function<void()> on_process;
    std::function<void()> on_cleanup;

    std::atomic<int> processed{0};
    std::atomic<int> prepared{0};
    std::atomic<int> cleaned{0};
    std::atomic<int> cancelled{0};

    std::string thread_name() const {
        std::lock_guard<Mutex> lock(_name_mtx);
        return _thread_name;
    }

  protected:
    void process_impl() override {
        char buf[16] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        {
            std::lock_guard<Mutex> lock(_name_mtx);
            _thread_name = buf;
        }
        processed.fetch_add(1);
        if (on_process) on_process();
    }
    void do_self_prepare() override { prepared.fetch_add(1); }
    void do_self_cleanup() override {
        cleaned.fetch_add(1);
        if (on_cleanup) on_cleanup();
    }
    void do_self_cancel() override { cancelled.fetch_add(1); }

  private:
    const int _id;
    mutable Mutex _name_mtx;
    std::string _thread_name;  // guarded by _name_mtx
};

}  // namespace zarvo::tov::tovfs2
