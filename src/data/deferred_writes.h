// DeferredWrites: writes that cannot go on at once wait here, without the request thread that
// brought them. The FUSE front end submits every write of an ordinary file; the write runs on
// the request thread, and when it finds no memory under the limit (or its file's write-ahead
// window full) what is left of it is copied and queued, and the request is answered later from
// the waiter thread ("wr-wait"), which tries the queued writes again whenever memory goes back
// to a pool, and at least every poll interval.
//
// Order: the writes of one file go in the order they came. Between files, memory goes first to
// the files further along (more bytes staged), then to the writes that came first; a new write
// that needs memory queues behind the waiting ones of files not behind it (the gate). So the
// writers that hold memory finish and give it back, and the rest of the memory is not shared
// out so thin that no writer can fill a part.
//
// Bounds: a write waiting for memory fails with ENOMEM (or reports what it wrote) once no part
// upload has been under way and no write has staged bytes anywhere for `without_progress`, or
// after `in_all`. An interrupted request (the program got a signal) ends with EINTR.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/util.h"
#include "data/write_wait.h"

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;

class DeferredWrites : public WriteMemoryGate {
  public:
    using Clock = std::chrono::steady_clock;
    // Runs (the rest of) the write: what TovfsFileHandle::write returns, with `wait` filled.
    using Attempt =
        std::function<int64_t(const char* buf, size_t size, off_t offset, WriteWait& wait)>;
    // Answers the request: the bytes written, or a negative errno. Called exactly once.
    using Reply = std::function<void(int64_t result)>;
    // Whether the request was interrupted; may be empty.
    using Interrupted = std::function<bool()>;

    struct Limits {
        std::chrono::milliseconds without_progress{3000};
        std::chrono::milliseconds in_all{60000};
        std::chrono::milliseconds poll{50};
    };

    explicit DeferredWrites(Limits limits);
    DeferredWrites() : DeferredWrites(Limits{}) {}
    ~DeferredWrites() override;
    DeferredWrites(const DeferredWrites&) = delete;
    DeferredWrites& operator=(const DeferredWrites&) = delete;

    // Starts the waiter thread; stop() ends it and answers the writes still waiting with EIO.
    void start() EXCLUDES(_mtx);
    void stop() EXCLUDES(_mtx);

    // Runs the write on the calling thread unless writes of the same file wait; when it must
    // wait, or they do, keeps a copy of what is left and answers later. `fh` is the file's
    // handle, for the order and the window timer.
    void submit(std::shared_ptr<TovfsFileHandle> fh, const char* buf, size_t size, off_t offset,
                Attempt attempt, Reply reply, Interrupted interrupted = {}) EXCLUDES(_mtx);

    bool must_yield(uint64_t ino, int64_t staged, uint64_t rank) const override EXCLUDES(_mtx);
    // Memory went back to a pool: the waiting writes are tried again soon. Cheap, lock-free.
    void wake();
    size_t waiting() const EXCLUDES(_mtx);
    // One round over the waiting writes, as the waiter thread makes them (for tests).
    void run_once() EXCLUDES(_mtx);

  private:
    struct Entry {
        uint64_t rank = 0;
        uint64_t ino = 0;
        std::shared_ptr<TovfsFileHandle> fh;
        std::vector<char> data;
        off_t offset = 0;
        size_t done = 0;  // bytes of `data` written
        Attempt attempt;
        Reply reply;
        Interrupted interrupted;
        WriteWait::Reason reason = WriteWait::Reason::kNone;
        int64_t staged = 0;  // the file's staged bytes, as last seen
        Clock::time_point since;
        Clock::time_point last_progress;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    void run() EXCLUDES(_mtx);
    // Tries one entry again: the answer when it is done, nothing while it waits on.
    std::optional<int64_t> retry(Entry& e, bool others_moved, Clock::time_point now)
        EXCLUDES(_mtx);
    void finish(const EntryPtr& e, int64_t result) EXCLUDES(_mtx);

    const Limits _limits;
    mutable Mutex _mtx;
    CondVar _cv;                                   // on _mtx: an entry came, or stop
    std::list<EntryPtr> _entries GUARDED_BY(_mtx);  // in the order they came
    uint64_t _next_rank GUARDED_BY(_mtx) = 0;
    bool _running GUARDED_BY(_mtx) = false;
    std::atomic<bool> _woken{false};
    std::atomic<size_t> _count{0};  // _entries.size(), read without the lock by wake()
    uint64_t _progress_seen = 0;    // waiter thread only
    std::thread _thread;            // started and joined under _ctl_mtx
    Mutex _ctl_mtx ACQUIRED_BEFORE(_mtx);
};

// The daemon's: created by the entry point, started by Fs::init and stopped by Fs::destroy.
extern std::unique_ptr<DeferredWrites> g_deferred_writes;

}  // namespace zarvo::tov::tovfs2
