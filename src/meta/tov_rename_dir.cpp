// Directory rename on flat buckets, where a directory is only a prefix of keys (and perhaps a
// marker object): every object below it is renamed on its own.
//
// A lister thread walks the source subtree page by page (no delimiter) and appends object pairs
// to a bounded queue, noting on the way the directories that exist only as prefixes. The calling
// thread drains whatever is queued as one batch, has the store adapter send it as pipelined,
// rate-limited renames, re-keys the cache's inodes of the batch, and goes on until the listing
// is done; then it re-keys the source directory itself and deletes its marker. Before the first
// object moves, the destination's marker is written with the source marker's attributes and a
// record of the unfinished rename, which goes once the source marker is gone. A watcher thread
// turns an interrupt of the FUSE request into cancellation of both sides. The rename is registered
// as active for its whole run, so that files closing below the source wait for it to settle and
// then follow it: a file open for writing that was never uploaded is in no listing, and only the
// final re-keying of everything cached below the source carries it over. Nothing is rolled back:
// what moved stays moved, and running the same rename again moves the rest (a replayed rename of
// a moved key answers 404 and counts as done).
#include "meta/tov_rename_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/log.h"
#include "config/cfg.h"
#include "meta/inode_cache.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

bool starts_with(const std::string& s, const std::string& head) {
    return s.size() >= head.size() && s.compare(0, head.size(), head) == 0;
}

// Wakes both sides of the channel so that they notice a change of cancel or list_done.
void wake_all(RenameChannel* ch) {
    MutexLock lock(ch->mtx);
    ch->not_empty.notify_all();
    ch->not_full.notify_all();
}

}  // namespace

std::string dir_prefix_of(const std::string& key) { return dir_key_of(key) + "/"; }

std::string dir_key_of(std::string key) {
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

void RenameThreadGuard::stop() {
    _ch.cancel = true;
    _ch.watcher_stop = true;
    wake_all(&_ch);
    if (_lister.joinable()) _lister.join();
    if (_watcher.joinable()) _watcher.join();
}

std::thread start_interrupt_watcher(RenameChannel* ch, const std::function<bool()>& interrupted,
                                    const std::string& prefix) {
    return std::thread([ch, interrupted, prefix] {
        try {
            UniqueLock lock(ch->mtx);
            while (!ch->watcher_stop) {
                lock.unlock();
                if (interrupted()) {
                    ch->cancel = true;
                    wake_all(ch);
                    return;
                }
                lock.lock();
                // The poll pause ends early when the rename stops (the guard wakes not_full), so
                // that a finished rename does not wait up to a whole period to join the watcher.
                ch->not_full.wait_for(lock, std::chrono::milliseconds(kRenameInterruptPollMs),
                                      [ch] { return ch->watcher_stop.load(); });
            }
        } catch (...) {
            LOG_ERROR("rename_dir interrupt watcher exception: prefix={}", prefix);
        }
    });
}

int TovRenameOps::flush_rename_batch(std::vector<RenamePair>* batch, int64_t* failed,
                                     const std::atomic<bool>* cancel, bool* committed,
                                     uint64_t round) {
    if (committed != nullptr) *committed = false;
    if (batch->empty()) return 0;
    const int busy = _cache.mark_busy_renames(batch);

    // A client without a pipelined path renames the pairs one by one (ITovClient's default).
    int rc = _ops.client()->rename_batch(batch, cancel);
    if (rc < 0) {
        batch->clear();
        return rc;
    }
    _cache.commit_renames(*batch, round);
    if (committed != nullptr) *committed = true;

    int first = 0;
    int64_t batch_failed = 0;
    for (const auto& pair : *batch) {
        if (pair.err == 0) continue;
        ++batch_failed;
        if (first == 0) first = pair.err;
    }
    *failed += batch_failed;
    LOG_INFO("rename batch flushed: count={} busy={} failed={} total_failed={}", batch->size(),
             busy, batch_failed, *failed);
    batch->clear();
    return first;
}

void TovRenameOps::list_rename_pages(const std::string& src_prefix, const std::string& dst_prefix,
                                     RenameChannel* ch, const std::function<bool()>& interrupted) {
    int result = 0;
    try {
        std::string marker;
        std::string last = src_prefix;  // deepest directory seen so far, with its "/"
        bool complete = false;
        while (!ch->cancel) {
            if (interrupted && interrupted()) {
                result = -EINTR;
                break;
            }
            std::vector<std::string> keys;
            if (_ops.list_objects(src_prefix, kRenameListPageKeys, marker, nullptr, &keys, nullptr,
                                  nullptr) != 0) {
                result = -EIO;
                break;
            }
            std::vector<RenamePair> objects;
            std::vector<RenamePair> dirs;
            objects.reserve(keys.size());
            for (const std::string& key : keys) {
                if (key == src_prefix) continue;  // the source's own marker goes last
                const std::string bare = key.back() == '/' ? key.substr(0, key.size() - 1) : key;
                const std::string parent = bare.substr(0, bare.rfind('/') + 1);
                if (parent != last) {
                    // Directories between the common part and the parent are seen for the first
                    // time; those without a marker exist only through keys like this one.
                    size_t common = 0;
                    while (common < parent.size() && common < last.size() &&
                           parent[common] == last[common]) {
                        ++common;
                    }
                    common = parent.rfind('/', common == 0 ? 0 : common - 1);
                    for (size_t i = parent.find('/', common + 1); i != std::string::npos;
                         i = parent.find('/', i + 1)) {
                        if (i < src_prefix.size()) continue;
                        dirs.push_back(
                            {parent.substr(0, i),
                             dst_prefix + parent.substr(src_prefix.size(), i - src_prefix.size()),
                             0});
                    }
                }
                last = bare + "/";
                objects.push_back({key, dst_prefix + key.substr(src_prefix.size()), 0});
            }
            {
                UniqueLock lock(ch->mtx);
                ch->not_full.wait(lock, [ch]() REQUIRES(ch->mtx) {
                    return ch->cancel || ch->queue.size() < ch->queue_limit;
                });
                if (ch->cancel) {
                    result = -EINTR;
                    break;
                }
                for (auto& pair : objects) ch->queue.push_back(std::move(pair));
                for (auto& pair : dirs) ch->pending_dirs.push_back(std::move(pair));
                ch->not_empty.notify_all();
            }
            if (marker.empty()) {
                complete = true;
                break;
            }
        }
        // Cancelled before the last page: the drainer must not take the listing for complete.
        if (result == 0 && !complete) result = -EINTR;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("rename_dir list producer out of memory: prefix={}", src_prefix);
        result = -ENOMEM;
    } catch (const std::exception& e) {
        LOG_ERROR("rename_dir list producer exception: prefix={} what={}", src_prefix, e.what());
        result = -EIO;
    } catch (...) {
        LOG_ERROR("rename_dir list producer unknown exception: prefix={}", src_prefix);
        result = -EIO;
    }
    MutexLock lock(ch->mtx);
    ch->list_done = true;
    ch->list_err = result;
    ch->not_empty.notify_all();
}

int TovRenameOps::drain_rename_queue(RenameChannel* ch, const std::function<bool()>& interrupted,
                                     int64_t* total, int64_t* failed) {
    for (;;) {
        std::vector<RenamePair> batch;
        std::vector<RenamePair> dirs;
        {
            UniqueLock lock(ch->mtx);
            ch->not_empty.wait(lock, [ch]() REQUIRES(ch->mtx) {
                return !ch->queue.empty() || ch->cancel || ch->list_done;
            });
            if (ch->queue.empty()) {
                if (ch->list_err != 0) return ch->list_err;
                return ch->list_done ? 0 : -EINTR;
            }
            batch.assign(std::make_move_iterator(ch->queue.begin()),
                         std::make_move_iterator(ch->queue.end()));
            ch->queue.clear();
            dirs.swap(ch->pending_dirs);
            ch->not_full.notify_all();
        }
        *total += static_cast<int64_t>(batch.size());
        bool committed = false;
        int first = flush_rename_batch(&batch, failed, &ch->cancel, &committed, ch->commit_round);
        if (first != 0) {
            if (committed && !dirs.empty()) _cache.commit_renames(dirs, ch->commit_round);
            return first;
        }
        if (!dirs.empty()) _cache.commit_renames(dirs, ch->commit_round);
        if (interrupted && interrupted()) return -EINTR;
    }
}

int TovRenameOps::finish_rename_dir(const std::string& src, const std::string& dst,
                                    const std::string& src_prefix) {
    int err = 0;
    const std::string src_key = dir_key_of(src);
    TovfsInodePtr inode = _cache.ref(src_key, &err, false);
    if (!inode) {
        if (err == -ENOENT) {
            _cache.rename_dir(src_key, dir_key_of(dst), true, 0);
            return 0;
        }
        LOG_ERROR("rename_dir: ref src failed: src={} err={} ({})", src, err, std::strerror(-err));
        return -EIO;
    }
    if (!inode->is_dir()) {
        LOG_WARN("rename_dir: src is not a dir: src={}", src);
        _cache.unref(inode);
        return 0;
    }
    // The batches re-keyed every child the listing found; what is still cached below the source
    // (a file open for writing that was never uploaded) follows the directory too.
    _cache.rename_dir(src_key, dir_key_of(dst), true, 0);
    _cache.unref(inode);
    int rc = _ops.delete_object(src_prefix);
    return rc == -ENOENT ? 0 : rc;
}

int TovRenameOps::rename_dir(const std::string& src, const std::string& dst,
                             const std::function<bool()>& interrupted) {
    const std::string src_prefix = dir_prefix_of(src);
    const std::string dst_prefix = dir_prefix_of(dst);
    if (src_prefix == dst_prefix) return 0;
    if (starts_with(dst_prefix, src_prefix)) {
        LOG_ERROR("dst is inside src: src={} dst={}", src, dst);
        return -EINVAL;
    }
    // The destination takes the source's attributes and the record of the unfinished rename
    // before the first object moves.
    ObjectMetaData attrs;
    if (int rc = open_rename_record(dir_key_of(src), dir_key_of(dst), &attrs); rc != 0) return rc;

    // Files closing below the source meanwhile wait until the cache has followed the rename,
    // and then find where their objects went.
    InodeCache::ActiveRenameGuard registration(src_prefix, dst_prefix, _cache);
    RenameChannel ch;
    ch.queue_limit = static_cast<size_t>(std::max(1, cfg._rename_batch_size.load()));
    ch.commit_round = _cache.begin_rename_round();
    std::thread lister;
    std::thread watcher;
    RenameThreadGuard guard(ch, lister, watcher);
    try {
        lister = std::thread([&] { list_rename_pages(src_prefix, dst_prefix, &ch, interrupted); });
        if (interrupted) watcher = start_interrupt_watcher(&ch, interrupted, src_prefix);
    } catch (const std::system_error& e) {
        LOG_ERROR("rename_dir failed: src={} dst={} total=0 failed=0 err={} ({})", src, dst,
                  -EAGAIN, e.what());
        return -EAGAIN;
    }

    int64_t total = 0;
    int64_t failed = 0;
    int rc = drain_rename_queue(&ch, interrupted, &total, &failed);
    guard.stop();

    int list_err = 0;
    std::vector<RenamePair> dirs;
    {
        MutexLock lock(ch.mtx);
        list_err = ch.list_err;
        dirs.swap(ch.pending_dirs);
    }
    if (rc == 0) rc = list_err;
    if (rc == 0) {
        if (!dirs.empty()) _cache.commit_renames(dirs, ch.commit_round);
        LOG_INFO("rename_dir done: src={} dst={} total={}", src, dst, total);
        rc = finish_rename_dir(src, dst, src_prefix);
        registration.mark_state(rc == 0 ? InodeCache::RenameOutcome::kCommitted
                                        : InodeCache::RenameOutcome::kErrored);
        if (rc == 0) {
            close_rename_record(dir_key_of(src), dir_key_of(dst), attrs);
        } else {
            note_unfinished_rename(dir_key_of(src), dir_key_of(dst));
        }
        return rc;
    }
    registration.mark_errored();
    note_unfinished_rename(dir_key_of(src), dir_key_of(dst));
    if (rc == -EINTR) {
        LOG_WARN("interrupted: src={} dst={} total={}", src, dst, total);
    } else {
        LOG_ERROR("rename_dir failed: src={} dst={} total={} failed={} err={} ({})", src, dst,
                  total, failed, rc, std::strerror(-rc));
    }
    return rc;
}

}  // namespace zarvo::tov::tovfs2
