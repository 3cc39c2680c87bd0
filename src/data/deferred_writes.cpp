/*
 * Holds the unwritten rest of writes that found no memory, or their file's window full, and
 * answers them later from one waiter thread. submit tries a write on the calling thread unless its
 * inode already has queued entries. When the write is asked to wait, the remaining bytes are
 * copied into an Entry and appended to _entries under _mtx. The waiter in run sleeps until an
 * entry arrives, then every poll interval or on wake(), and run_once retries entries by staged
 * size, then arrival rank, finishing each that is done. _count mirrors the list size so wake,
 * must_yield and submit can skip the lock when nothing waits.
 */
#include "data/deferred_writes.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "common/log.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

std::unique_ptr<DeferredWrites> g_deferred_writes;

DeferredWrites::DeferredWrites(Limits limits) : _limits(limits) {}

DeferredWrites::~DeferredWrites() { stop(); }

void DeferredWrites::start() {
    // _ctl_mtx serialises start and stop, so the thread is never started twice or joined while it
    // is being started; a joinable thread means it already runs.
    MutexLock ctl(_ctl_mtx);
    if (_thread.joinable()) return;
    {
        MutexLock lock(_mtx);
        // Set before the thread exists so run's loop does not exit at once.
        _running = true;
    }
    _thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "wr-wait");
        run();
    });
}

void DeferredWrites::stop() {
    MutexLock ctl(_ctl_mtx);
    {
        MutexLock lock(_mtx);
        // Cleared under _mtx so the waiter's wait predicate sees it, then notified and joined.
        _running = false;
    }
    _cv.notify_all();
    if (_thread.joinable()) _thread.join();
    // After the join nothing retries, so leftovers are answered here: bytes this entry wrote if
    // any, else -EIO. The reply wrapper from submit adds what the request thread wrote, and
    // end_writer_wait balances submit's begin_writer_wait.
    std::list<EntryPtr> left;
    {
        MutexLock lock(_mtx);
        left.swap(_entries);
        _count = 0;
    }
    for (const EntryPtr& e : left) {
        e->fh->end_writer_wait();
        e->reply(e->done > 0 ? static_cast<int64_t>(e->done) : -EIO);
    }
}

void DeferredWrites::wake() {
    if (_count.load(std::memory_order_relaxed) == 0) return;
    // The flag is set before the notify and stays set until run clears it, so a notify sent before
    // the waiter sleeps is not lost.
    _woken.store(true, std::memory_order_relaxed);
    _cv.notify_one();
}

size_t DeferredWrites::waiting() const {
    MutexLock lock(_mtx);
    return _entries.size();
}

// True when another file's entry waits for memory and is further along, or equally far and
// earlier. Example: an entry with staged 10 MiB and rank 3 makes a caller with staged 4 MiB yield;
// a caller with staged 10 MiB and rank 2 does not. Window waits and the caller's own inode are
// ignored.
bool DeferredWrites::must_yield(uint64_t ino, int64_t staged, uint64_t rank) const {
    if (_count.load(std::memory_order_relaxed) == 0) return false;
    MutexLock lock(_mtx);
    for (const EntryPtr& e : _entries) {
        if (e->reason != WriteWait::Reason::kMemory || e->ino == ino) continue;
        if (e->staged > staged || (e->staged == staged && e->rank < rank)) return true;
    }
    return false;
}

void DeferredWrites::submit(std::shared_ptr<TovfsFileHandle> fh, const char* buf, size_t size,
                            off_t offset, Attempt attempt, Reply reply, Interrupted interrupted) {
    const uint64_t ino = fh->ino();
    WriteWait wait;
    // Taking the reason of the file's first queued entry makes wait.waiting() true, so this write
    // skips the attempt and queues behind its file's earlier writes.
    if (_count.load(std::memory_order_relaxed) > 0) {
        // Behind the file's waiting writes, in its place, for what they wait for.
        MutexLock lock(_mtx);
        auto first = std::find_if(_entries.begin(), _entries.end(),
                                  [ino](const EntryPtr& e) { return e->ino == ino; });
        if (first != _entries.end()) wait.reason = (*first)->reason;
    }
    size_t done = 0;
    if (!wait.waiting()) {
        const int64_t n = attempt(buf, size, offset, wait);
        // Answered at once on failure, when no wait was asked for, or when every byte went in.
        if (n < 0 || !wait.waiting() || static_cast<size_t>(n) >= size) {
            reply(n);
            return;
        }
        done = static_cast<size_t>(n);
    }
    auto e = std::make_shared<Entry>();
    e->ino = ino;
    e->fh = std::move(fh);
    // The entry keeps its own copy of the bytes from done on, so it does not depend on buf after
    // submit returns.
    e->data.assign(buf + done, buf + size);
    e->offset = offset + static_cast<off_t>(done);
    e->done = 0;
    e->attempt = std::move(attempt);
    // Example: the request thread wrote 4096 bytes; a later 8192 answers 12288 and a failure
    // answers 4096. Only with done 0 does an error pass through.
    e->reply = [reply = std::move(reply), done](int64_t result) {
        // What the request thread wrote counts too.
        reply(result < 0 && done == 0 ? result
                                      : static_cast<int64_t>(done) + std::max<int64_t>(result, 0));
    };
    e->interrupted = std::move(interrupted);
    e->reason = wait.reason;
    e->staged = e->fh->file_size();
    e->since = Clock::now();
    e->last_progress = e->since;
    e->fh->begin_writer_wait();
    {
        MutexLock lock(_mtx);
        // Ranks grow with arrival and break ties in the waiter's order and in must_yield.
        e->rank = _next_rank++;
        _entries.push_back(e);
        _count = _entries.size();
    }
    LOG_DEBUG("[WAIT] write waits ino={} offset={} size={} reason={}", ino, e->offset,
              e->data.size(), e->reason == WriteWait::Reason::kMemory ? "memory" : "window");
    _cv.notify_one();
}

void DeferredWrites::finish(const EntryPtr& e, int64_t result) {
    {
        MutexLock lock(_mtx);
        _entries.remove(e);
        _count = _entries.size();
    }
    e->fh->end_writer_wait();
    e->reply(result);
}

// Returns a value when the entry ends (all written, failed, interrupted or out of time) and
// nullopt while it waits on.
std::optional<int64_t> DeferredWrites::retry(Entry& e, bool others_moved,
                                             Clock::time_point now) {
    const size_t size = e.data.size();
    // A write that ends early reports the bytes it wrote, if any, else the failure.
    const auto ended = [&](int64_t failure) {
        return e.done > 0 ? static_cast<int64_t>(e.done) : failure;
    };
    if (e.interrupted && e.interrupted()) {
        LOG_INFO("[WAIT] interrupted write ino={} offset={} done={}", e.ino, e.offset, e.done);
        return ended(-EINTR);
    }
    WriteWait wait;
    // Carries the entry's own place so the attempt is judged by its arrival, not as a new write.
    wait.rank = e.rank;
    const int64_t n = e.attempt(e.data.data() + e.done, size - e.done,
                                e.offset + static_cast<off_t>(e.done), wait);
    if (n < 0) return ended(n);
    e.done += static_cast<size_t>(n);
    if (!wait.waiting() || e.done >= size) return static_cast<int64_t>(e.done);
    {
        MutexLock lock(_mtx);
        // Updated under _mtx because submit and must_yield read reason there.
        e.reason = wait.reason;
    }
    // Any progress resets the idle timer: bytes of this entry, a change in global write progress
    // since the last round, or uploads in flight.
    if (n > 0 || others_moved || write_uploads_in_flight() > 0) e.last_progress = now;
    // With the default limits, an entry fails after 3000 ms without progress or 60000 ms in all;
    // ended still reports any bytes written.
    if (now - e.last_progress >= _limits.without_progress || now - e.since >= _limits.in_all) {
        LOG_WARN("[WAIT] no memory for a write ino={} offset={} size={} done={} waited={}ms", e.ino,
                 e.offset, size, e.done,
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - e.since).count());
        return ended(-ENOMEM);
    }
    e.fh->note_writer_waiting();
    return std::nullopt;
}

void DeferredWrites::run_once() {
    // Snapshotted under _mtx, then retried without it, since finish and must_yield take _mtx
    // themselves.
    std::vector<EntryPtr> order;
    {
        MutexLock lock(_mtx);
        for (const EntryPtr& e : _entries) {
            e->staged = e->fh->file_size();
            order.push_back(e);
        }
    }
    // Example: A staged 8 rank 5, B staged 8 rank 2, C staged 20 rank 9 gives C, B, A.
    std::stable_sort(order.begin(), order.end(), [](const EntryPtr& a, const EntryPtr& b) {
        return a->staged != b->staged ? a->staged > b->staged : a->rank < b->rank;
    });
    const uint64_t progress = write_progress();
    const bool others_moved = progress != _progress_seen;
    _progress_seen = progress;
    const Clock::time_point now = Clock::now();
    // A file whose first waiting write is still waiting holds its later ones back.
    std::unordered_set<uint64_t> held_back;
    for (const EntryPtr& e : order) {
        // Once an entry of a file waits on, its later entries are skipped this round so the file's
        // writes keep their order.
        if (held_back.count(e->ino) != 0) continue;
        if (std::optional<int64_t> result = retry(*e, others_moved, now)) {
            finish(e, *result);
        } else {
            held_back.insert(e->ino);
        }
    }
}

void DeferredWrites::run() {
    UniqueLock lock(_mtx);
    while (_running) {
        if (_entries.empty()) {
            // With nothing queued the waiter sleeps without a timeout until an entry arrives or
            // stop.
            _cv.wait(lock, [this]() REQUIRES(_mtx) { return !_running || !_entries.empty(); });
        } else {
            _cv.wait_for(lock, _limits.poll, [this]() REQUIRES(_mtx) {
                return !_running || _woken.load(std::memory_order_relaxed);
            });
        }
        // Cleared whatever woke the thread, so each wake() buys one round.
        _woken = false;
        if (!_running) break;
        // The lock is dropped for the round so submit and must_yield are not held up by retries.
        lock.unlock(_mtx);
        run_once();
        lock.lock(_mtx);
    }
}

}  // namespace zarvo::tov::tovfs2
