// Rename bookkeeping of the inode cache: re-keying inodes after the store moved their objects
// (one file, one directory with or without its cached subtree, a batch of pairs), rename rounds,
// and the registry of directory renames in progress with a short history of finished ones.
//
// Open files ("busy" inodes, those with a file handle attached) are never displaced from the key
// index by a rename: a rename refuses a busy destination up front, and a destination that became
// busy after that check keeps its entry while the moved inode stays reachable by number only.
//
// A directory rename registers its source and destination prefixes (ending in "/") with an
// ActiveRenameGuard for as long as it runs. A closing file whose key lies below a registered
// prefix waits in wait_rename_settle until the guard is gone, that is until the cache has been
// re-keyed, and then reads its key again. Guards that reported an outcome leave a history entry
// for kCommittedRenameHistoryWindow, so that a handle can still map an old key to its new one.
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::tovfs2 {

std::atomic<int> g_rename_settle_max_ms{kRenameSettleMaxMsDefault};

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string strip_trailing_slashes(std::string key) {
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

// A registration of prefix P covers K when K lies strictly below P.
bool covers(const std::string& prefix, const std::string& key) {
    return prefix.size() < key.size() && key.compare(0, prefix.size(), prefix) == 0;
}

bool is_busy(const TovfsInodePtr& inode) { return inode && inode->has_fh(); }

// How long a rename waits for the releases of a target its programs have closed.
constexpr std::chrono::milliseconds kReleaseWait{1000};

int64_t ms_since(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

}  // namespace

void InodeCache::set_rename_clock(RenameClockFn fn) {
    MutexLock lk(_active_rename_mtx);
    _rename_clock = fn;
}

int InodeCache::rename_file(const std::string& old_key, const std::string& new_key) {
    const std::string src = strip_trailing_slashes(old_key);
    const std::string dst = strip_trailing_slashes(new_key);
    // The moved object replaces one that a file unlinked while open still keeps.
    forget_unlinked(dst, true);

    // What is left of a target's closed opens goes first: the releases the kernel has yet to
    // send (a file no longer open is not refused), and a last close storing the file right
    // now, which would land on the moved object.
    TovfsInodePtr target;
    {
        SharedLock lk(_mtx);
        if (auto it = _path_cache_map.find(dst); it != _path_cache_map.end()) target = it->second;
    }
    if (target && target->only_releases_pending()) target->wait_releases(kReleaseWait);
    if (target && target->is_closing()) target->wait_file_ops();

    TovfsInodePtr inode;
    bool temporary = false;
    bool revived = false;
    {
        SharedLock lk(_mtx);
        if (is_open_locked(dst)) {
            lk.unlock();
            LOG_WARN("dst is busy: dst={}", dst);
            return -EBUSY;
        }
        auto it = _path_cache_map.find(src);
        if (it != _path_cache_map.end()) inode = it->second;
    }
    if (!inode) {
        // A forgotten source keeps its number, as rename(2) promises.
        WriteLock lk(_mtx);
        inode = revive_locked(src);
        revived = inode != nullptr;
    }
    if (!inode) {
        const int mode =
            !old_key.empty() && old_key.back() == '/' ? (S_IFDIR | 0777) : (S_IFREG | 0666);
        inode = std::make_shared<TovfsInode>(alloc_ino(), src, mode);
        temporary = true;
    }

    int rc = inode->do_rename(dst);
    if (rc != 0) {
        // Both names are looked up afresh from the store.
        if (!is_busy(inode)) remove_path(src, inode.get());
        remove_idle_path(dst);
        if (revived) unref(inode);
        return rc;
    }

    // Nobody holds a reference to an inode made up or brought back here: the next lookup of dst
    // takes the first.
    if (temporary || revived) inode->dec_ref_count(1);

    WriteLock lk(_mtx);
    inode->set_key(dst);
    _ino_cache_map[inode->ino()] = inode;
    drop_forgotten_locked(dst);
    auto dit = _path_cache_map.find(dst);
    if (dit == _path_cache_map.end() || dit->second == inode || !is_busy(dit->second)) {
        _path_cache_map[dst] = inode;
    } else {
        LOG_WARN("dst {} was opened after the busy check, leaving it out of the path index", dst);
    }
    // A name created at src meanwhile belongs to another inode and stays.
    auto sit = _path_cache_map.find(src);
    if (sit != _path_cache_map.end() && sit->second == inode) _path_cache_map.erase(sit);
    return 0;
}

bool InodeCache::rename_dir(const std::string& src, const std::string& dst, bool move_children,
                            uint64_t round) {
    WriteLock lk(_mtx);
    move_forgotten_locked(src, dst, move_children);
    bool cached = false;
    auto it = _path_cache_map.find(src);
    if (it != _path_cache_map.end()) {
        cached = true;
        TovfsInodePtr dir = it->second;
        _path_cache_map.erase(it);
        auto dit = _path_cache_map.find(dst);
        const bool busy =
            dit != _path_cache_map.end() && dit->second != dir && is_busy(dit->second);
        dir->set_key(dst);
        if (round != 0) dir->set_renamed_round(round);
        _ino_cache_map[dir->ino()] = dir;
        if (busy) {
            LOG_WARN("dst {} still open, leaving it out of the path index", dst);
        } else {
            _path_cache_map[dst] = dir;
        }
    }
    const std::string sp = src + "/";
    const std::string dp = dst + "/";
    // Objects of files unlinked while open moved with the directory: their names stay hidden,
    // and their last close deletes them, under the new prefix.
    std::vector<std::pair<std::string, TovfsInodePtr>> unlinked;
    for (auto uit = _unlinked.begin(); uit != _unlinked.end();) {
        if (covers(sp, uit->first)) {
            unlinked.emplace_back(dp + uit->first.substr(sp.size()), std::move(uit->second));
            uit = _unlinked.erase(uit);
        } else {
            ++uit;
        }
    }
    for (auto& [nk, inode] : unlinked) {
        inode->set_key(nk);
        _unlinked[nk] = std::move(inode);
    }
    if (!move_children) return cached;

    const size_t entries = _path_cache_map.size();
    const bool limited = entries > kRenameDirScanEntryLimit;
    const auto start = SteadyClock::now();

    std::vector<std::pair<std::string, TovfsInodePtr>> moved;
    size_t dropped = 0;
    for (auto cit = _path_cache_map.begin(); cit != _path_cache_map.end();) {
        const std::string& k = cit->first;
        if (k.size() <= sp.size() || k.compare(0, sp.size(), sp) != 0) {
            ++cit;
            continue;
        }
        if (!limited || is_busy(cit->second)) {
            moved.emplace_back(k, cit->second);
        } else {
            // Still reachable by number; a lookup of the new path builds a fresh entry.
            cit->second->set_key(dp + k.substr(sp.size()));
            ++dropped;
        }
        cit = _path_cache_map.erase(cit);
    }
    for (auto& [k, inode] : moved) {
        const std::string nk = dp + k.substr(sp.size());
        auto nit = _path_cache_map.find(nk);
        const bool busy =
            nit != _path_cache_map.end() && nit->second != inode && is_busy(nit->second);
        inode->set_key(nk);
        _ino_cache_map[inode->ino()] = inode;
        if (busy) {
            LOG_WARN("dst {} still open, leaving it out of the path index", nk);
        } else {
            _path_cache_map[nk] = inode;
        }
    }

    const int64_t cost = ms_since(start);
    if (limited) {
        LOG_WARN(
            "rename dir cache: too many entries, moved only the opened children: src={} dst={} "
            "entries={} moved_opened={} dropped_idle={} cost={}ms",
            src, dst, entries, moved.size(), dropped, cost);
    } else if (cost < kRenameDirScanWarnMs) {
        LOG_INFO("rename dir cache: src={} dst={} entries={} moved_children={} cost={}ms", src, dst,
                 entries, moved.size(), cost);
    } else {
        LOG_WARN(
            "rename dir cache: scan blocked metadata ops: src={} dst={} entries={} "
            "moved_children={} cost={}ms",
            src, dst, entries, moved.size(), cost);
    }
    return cached;
}

int InodeCache::mark_busy_renames(std::vector<RenamePair>* pairs) {
    int marked = 0;
    SharedLock lk(_mtx);
    for (auto& p : *pairs) {
        if (p.err != 0) continue;
        const std::string dst = strip_trailing_slashes(p.dst);
        if (!is_open_locked(dst)) continue;
        LOG_WARN("rename: dst {} is busy", dst);
        p.err = -EBUSY;
        ++marked;
    }
    return marked;
}

void InodeCache::commit_renames(const std::vector<RenamePair>& pairs, uint64_t round) {
    if (round == 0) round = begin_rename_round();
    WriteLock lk(_mtx);
    for (const auto& p : pairs) {
        if (p.err != 0) continue;
        const std::string src = strip_trailing_slashes(p.src);
        const std::string dst = strip_trailing_slashes(p.dst);
        move_forgotten_locked(src, dst, false);
        auto sit = _path_cache_map.find(src);
        auto dit = _path_cache_map.find(dst);
        if (sit == _path_cache_map.end()) {
            // The overwritten destination's entry is stale, unless this round put it there.
            if (dit != _path_cache_map.end() && !is_busy(dit->second) &&
                dit->second->renamed_round() != round) {
                _path_cache_map.erase(dit);
            }
            continue;
        }
        TovfsInodePtr inode = sit->second;
        const bool busy =
            dit != _path_cache_map.end() && dit->second != inode && is_busy(dit->second);
        if (busy) {
            LOG_WARN("dst {} was opened after the busy check, leaving it out of the path index",
                     dst);
        }
        _path_cache_map.erase(sit);
        inode->set_key(dst);
        inode->set_renamed_round(round);
        _ino_cache_map[inode->ino()] = inode;
        if (!busy) _path_cache_map[dst] = inode;
    }
}

InodeCache::ActiveRenameGuard::ActiveRenameGuard(const std::string& src_prefix,
                                                 const std::string& dst_prefix, InodeCache& cache)
    : _cache(cache) {
    if (src_prefix.empty()) {
        LOG_WARN("active rename guard got empty prefix, skip registering");
        return;
    }
    MutexLock lk(_cache._active_rename_mtx);
    _token = ++_cache._active_rename_token;
    _prefix = src_prefix;
    _cache._active_renames.push_back(
        ActiveRename{_token, src_prefix, dst_prefix, RenameOutcome::kUnknown});
}

void InodeCache::ActiveRenameGuard::mark_state(RenameOutcome state) {
    if (_token == 0) return;
    {
        MutexLock lk(_cache._active_rename_mtx);
        for (auto& r : _cache._active_renames) {
            if (r.token == _token) {
                r.state = state;
                break;
            }
        }
    }
    _cache._active_rename_cv.notify_all();
}

InodeCache::ActiveRenameGuard::~ActiveRenameGuard() {
    if (_token == 0) return;
    int waiters;
    {
        MutexLock lk(_cache._active_rename_mtx);
        auto& active = _cache._active_renames;
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->token != _token) continue;
            if (it->state != RenameOutcome::kUnknown) {
                auto& history = _cache._committed_rename_history;
                const auto now = _cache._rename_clock();
                history.push_back(CommittedRename{it->src_prefix, it->dst_prefix, now, it->state});
                while (!history.empty() &&
                       (now - history.front().retired_at > kCommittedRenameHistoryWindow ||
                        history.size() > kCommittedRenameHistoryCap)) {
                    history.pop_front();
                }
            }
            active.erase(it);
            break;
        }
        waiters = _cache._rename_settle_waiters.load();
    }
    if (waiters >= kRenameSettleWaiterWarn) {
        LOG_WARN("rename settle released {} waiting closes (mountpoint-wide): prefix={}", waiters,
                 _prefix);
    }
    _cache._active_rename_cv.notify_all();
}

bool InodeCache::wait_rename_settle(const std::string& key, SteadyClock::time_point deadline,
                                    RenameSettleOutcome* out) {
    RenameSettleOutcome seen;
    // True while some registration covers key; the flags accumulate over the whole wait.
    auto scan = [&]() REQUIRES(_active_rename_mtx) {
        bool any = false;
        for (const auto& r : _active_renames) {
            if (!covers(r.src_prefix, key)) continue;
            any = true;
            seen.covered = true;
            if (r.state == RenameOutcome::kCommitted) seen.committed = true;
            if (r.state == RenameOutcome::kErrored) seen.errored = true;
        }
        return any;
    };
    bool counted = false;
    UniqueLock lk(_active_rename_mtx);
    bool settled;
    while (true) {
        if (!scan()) {
            settled = true;
            break;
        }
        if (!counted) {
            counted = true;
            ++_rename_settle_waiters;
        }
        if (_active_rename_cv.wait_until(lk, deadline) == std::cv_status::timeout) {
            settled = !scan();
            break;
        }
    }
    if (counted) --_rename_settle_waiters;
    if (out) *out = seen;
    return settled;
}

std::vector<std::pair<std::string, std::string>> InodeCache::committed_renames_covering(
    const std::string& key, bool committed_only) {
    std::vector<std::pair<std::string, std::string>> found;
    MutexLock lk(_active_rename_mtx);
    for (const auto& r : _active_renames) {
        if (committed_only && r.state != RenameOutcome::kCommitted) continue;
        if (covers(r.src_prefix, key)) found.emplace_back(r.src_prefix, r.dst_prefix);
    }
    const auto now = _rename_clock();
    for (const auto& h : _committed_rename_history) {
        if (committed_only && h.state != RenameOutcome::kCommitted) continue;
        if (now - h.retired_at > kCommittedRenameHistoryWindow) continue;
        if (covers(h.src_prefix, key)) found.emplace_back(h.src_prefix, h.dst_prefix);
    }
    return found;
}

}  // namespace zarvo::tov::tovfs2
