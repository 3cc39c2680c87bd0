// The kernel's page cache of files whose object changed. Inodes ask, under their own locks, for
// their cached pages to be dropped; one thread ("pg-drop") tells the kernel with
// fuse_lowlevel_notify_inval_inode, holding no lock of the daemon. The kernel waits for reads
// in flight of that inode before it lets go of their pages, and those reads need FUSE workers
// and the daemon's locks, so the request is never sent by a thread that might hold them.
// A handler that learnt of the change waits (bounded) for its requests to be carried out before
// it replies, so that what the caller does next does not read the old pages.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "common/log.h"
#include "common/mutex.h"
#include "fuse/fs.h"
#include "meta/tovfs_inode.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Long enough for the reads in flight of the inode to end on a busy machine; a reply is late by
// at most this much when the kernel keeps the pages locked longer (a single-threaded loop whose
// only thread waits here while a read of the inode is queued behind it).
constexpr auto kSettleLimit = std::chrono::seconds(1);

class PageDropper {
  public:
    void start(fuse_session* se) EXCLUDES(_mtx) {
        {
            MutexLock lk(_mtx);
            _se = se;
            _stop = false;
        }
        _thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "pg-drop");
            run();
        });
    }

    void stop() EXCLUDES(_mtx) {
        {
            MutexLock lk(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        if (_thread.joinable()) _thread.join();
        MutexLock lk(_mtx);
        _queue.clear();
        _done = _next - 1;
        _done_cv.notify_all();
    }

    void request(uint64_t ino) EXCLUDES(_mtx) {
        {
            MutexLock lk(_mtx);
            if (_stop || _se == nullptr) return;
            t_last = _next++;
            _queue.push_back({t_last, ino});
        }
        _cv.notify_one();
    }

    void settle() EXCLUDES(_mtx) {
        if (t_last == 0) return;
        const uint64_t mine = t_last;
        t_last = 0;
        UniqueLock lk(_mtx);
        const auto until = std::chrono::steady_clock::now() + kSettleLimit;
        while (_done < mine && !_stop) {
            if (_done_cv.wait_until(lk, until) == std::cv_status::timeout) {
                LOG_WARN("page cache drop still waiting for reads in flight: request={} done={}",
                         mine, _done);
                return;
            }
        }
    }

  private:
    struct Request {
        uint64_t seq;
        uint64_t ino;
    };

    void run() EXCLUDES(_mtx) {
        UniqueLock lk(_mtx);
        for (;;) {
            while (_queue.empty() && !_stop) _cv.wait(lk);
            if (_stop) return;
            const Request r = _queue.front();
            _queue.pop_front();
            fuse_session* se = _se;
            lk.unlock();
            // 0 and a length of 0: every page of the file, and its attributes. An inode the
            // kernel no longer has answers ENOENT: it holds no pages then.
            const int rc = fuse_lowlevel_notify_inval_inode(se, r.ino, 0, 0);
            if (rc != 0 && rc != -ENOENT) {
                LOG_WARN("page cache drop failed: ino={} err={}", r.ino, rc);
            } else {
                LOG_DEBUG("page cache dropped: ino={} rc={}", r.ino, rc);
            }
            lk.lock();
            _done = r.seq;
            _done_cv.notify_all();
        }
    }

    // The last request this thread made and has not waited for.
    static thread_local uint64_t t_last;

    Mutex _mtx;
    CondVar _cv;       // on _mtx: a request came, or stop
    CondVar _done_cv;  // on _mtx: _done moved
    fuse_session* _se GUARDED_BY(_mtx) = nullptr;
    bool _stop GUARDED_BY(_mtx) = true;
    std::deque<Request> _queue GUARDED_BY(_mtx);
    uint64_t _next GUARDED_BY(_mtx) = 1;  // requests are numbered from 1, carried out in order
    uint64_t _done GUARDED_BY(_mtx) = 0;
    std::thread _thread;
};

thread_local uint64_t PageDropper::t_last = 0;

PageDropper g_page_dropper;
fuse_session* g_session = nullptr;  // set before the session loop starts, read by Fs::init

}  // namespace

void Fs::set_session(fuse_session* se) { g_session = se; }

void Fs::start_page_drops() {
    if (g_session == nullptr) return;
    g_page_dropper.start(g_session);
    TovfsInode::set_page_drop_hook([](uint64_t ino) { g_page_dropper.request(ino); });
}

void Fs::stop_page_drops() {
    TovfsInode::set_page_drop_hook(nullptr);
    g_page_dropper.stop();
}

void Fs::settle_page_drops() { g_page_dropper.settle(); }

}  // namespace zarvo::tov::tovfs2
