// The directory rename engines: key by key on flat buckets (a lister thread feeding the calling
// thread, which sends pipelined batches and re-keys the inode cache after each; a watcher thread
// turning a kernel interrupt into cancellation), and on hierarchical buckets either one store
// rename of the whole directory or a level-by-level walk. They are store procedures, but they
// re-key the inode cache as they go, so they live above it. Called from FUSE workers; concurrent
// directory renames share only the store's rename rate limiter and the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "tov/tov_client.h"

namespace zarvo::tov::tovfs2 {

class InodeCache;
class TovOps;

// How often the watcher asks whether the request was interrupted.
inline constexpr int kRenameInterruptPollMs = 50;
// Keys per listing page of a directory rename.
inline constexpr int kRenameListPageKeys = 1000;

// Level-by-level rename tunables, read at each use (defaults below).
inline constexpr int kRenameDirLevelRetries = 2;
inline constexpr int kRenameDirLevelBackoffMs = 100;
inline constexpr int kRenameDirMaxTotalRedo = 256;
inline constexpr int kRenameDirSleepSliceMs = 50;
extern std::atomic<int> g_rename_dir_level_retries;
extern std::atomic<int> g_rename_dir_level_backoff_ms;
extern std::atomic<int> g_rename_dir_max_total_redo;
extern std::atomic<int> g_rename_dir_retry_sleep_override_ms;  // >= 0 replaces the sleep budget
// Replaces all four; a negative value of the first three restores its default, the override is
// stored as given.
void set_rename_dir_tunables(int level_retries, int backoff_ms, int max_total_redo,
                             int sleep_override_ms);

// Shared by the three threads of one flat-bucket directory rename.
struct RenameChannel {
    Mutex mtx;
    CondVar not_empty;  // the drainer waits for work or the end of the listing
    CondVar not_full;   // the lister waits while the queue is at its limit;
                        // the watcher pauses on it between polls
    std::deque<RenamePair> queue GUARDED_BY(mtx);  // object renames, in listing order
    // Prefix-only directories to re-key.
    std::vector<RenamePair> pending_dirs GUARDED_BY(mtx);
    size_t queue_limit = 0;  // set before the threads start
    bool list_done GUARDED_BY(mtx) = false;
    int list_err GUARDED_BY(mtx) = 0;
    uint64_t commit_round = 0;              // set before the threads start
    std::atomic<bool> cancel{false};        // stop everything; read by the transport too
    std::atomic<bool> watcher_stop{false};  // tells the watcher to exit
};

// Stops and joins the lister and the watcher on every way out of a flat-bucket rename.
class RenameThreadGuard {
  public:
    RenameThreadGuard(RenameChannel& ch, std::thread& lister, std::thread& watcher)
        : _ch(ch), _lister(lister), _watcher(watcher) {}
    ~RenameThreadGuard() { stop(); }
    RenameThreadGuard(const RenameThreadGuard&) = delete;
    RenameThreadGuard& operator=(const RenameThreadGuard&) = delete;
    // Idempotent.
    void stop();

  private:
    RenameChannel& _ch;
    std::thread& _lister;
    std::thread& _watcher;
};

// One level-by-level rename: redos and back-off sleeps are counted across the whole tree.
struct RenameDirDfsCtx {
    uint64_t round = 0;
    int redo_count = 0;
    int retry_sleep_budget_ms = 0;
    int retry_slept_ms = 0;
    int moved_dirs = 0;
};

// Polls `interrupted` every kRenameInterruptPollMs until watcher_stop; on an interrupt sets
// cancel and wakes both sides of the channel.
std::thread start_interrupt_watcher(RenameChannel* ch, const std::function<bool()>& interrupted,
                                    const std::string& prefix);

// A directory key with exactly one trailing "/", and without any.
std::string dir_prefix_of(const std::string& key);
std::string dir_key_of(std::string key);

// User metadata of a destination directory's marker while a rename into it is unfinished: the
// source key. Written before the first object moves and removed once the source is gone, so that
// running the same rename again may continue into the destination although it is not empty.
inline constexpr const char* kRenameFromMeta = "tovfs-rename-from";

// Directory keys are given without a trailing "/" unless noted; every int result is 0 or a
// negative errno.
class TovRenameOps {
  public:
    TovRenameOps(TovOps& ops, InodeCache& cache) : _ops(ops), _cache(cache) {}

    // Flat buckets: renames every object below src, batch by batch, then removes src's marker.
    int rename_dir(const std::string& src, const std::string& dst,
                   const std::function<bool()>& interrupted);
    // Lister thread body: the whole subtree of src_prefix, page by page, into the channel.
    void list_rename_pages(const std::string& src_prefix, const std::string& dst_prefix,
                           RenameChannel* ch, const std::function<bool()>& interrupted);
    // Drainer, on the calling thread: sends what the lister queued, batch by batch.
    int drain_rename_queue(RenameChannel* ch, const std::function<bool()>& interrupted,
                           int64_t* total, int64_t* failed);
    // Sends one batch (pairs whose destination is open become -EBUSY and stay), re-keys the cache
    // and clears the batch; the first failure of a pair, or -EINTR / -EIO when the whole batch
    // was aborted (then the cache is not touched).
    int flush_rename_batch(std::vector<RenamePair>* batch, int64_t* failed,
                           const std::atomic<bool>* cancel, bool* committed, uint64_t round);
    // Makes sure the destination directory exists: -ENOTDIR for a file; when missing, a new
    // directory object with the attributes of src's.
    int prepare_rename_dst(const std::string& src, const std::string& dst);
    // Before anything moves: a directory may replace only a missing or empty directory
    // (-ENOTDIR for a file, -ENOTEMPTY otherwise), unless the destination records an unfinished
    // rename from src, which this one continues (*resuming is then set, and the engines of this
    // object continue it).
    int check_rename_dst(const std::string& src, const std::string& dst, bool* resuming);
    // The attributes src's directory object gives a new name (the defaults of a directory when
    // it has none): 1 when src has a directory object, 0 when not, -EIO when the store could
    // not say.
    int source_dir_attrs(const std::string& src, ObjectMetaData* attrs);
    // Before the first object moves: dst must be a directory or missing (-ENOTDIR, -EIO), and its
    // directory object is written with src's attributes (into *attrs) and the record of the
    // unfinished rename. A continued rename finds its record there already. A failure moved
    // nothing.
    int open_rename_record(const std::string& src, const std::string& dst, ObjectMetaData* attrs);
    // The move is complete and the source gone: dst keeps the attributes without the record.
    void close_rename_record(const std::string& src, const std::string& dst,
                             const ObjectMetaData& attrs);
    // A rename stopped after its record was written.
    void note_unfinished_rename(const std::string& src, const std::string& dst);
    // Re-keys the source directory's own inode and deletes its marker (src_prefix).
    int finish_rename_dir(const std::string& src, const std::string& dst,
                          const std::string& src_prefix);

    // Hierarchical buckets, fast rename on: one store rename of the directory.
    int rename_nsdir_fast(const std::string& src, const std::string& dst);
    // After a store rename of a directory answered 404: whether an earlier attempt carried it out
    // (the source is gone and the destination is there).
    bool rename_carried_out(const std::string& src, const std::string& dst);
    // Hierarchical buckets, fast rename off: level by level, depth first.
    int rename_dir_dfs(const std::string& src, const std::string& dst,
                       const std::function<bool()>& interrupted);
    int rename_dir_dfs_level(const std::string& src, const std::string& dst, RenameDirDfsCtx* ctx,
                             const std::function<bool()>& interrupted);
    int rename_dir_dfs_level_once(const std::string& src, const std::string& dst,
                                  RenameDirDfsCtx* ctx, const std::function<bool()>& interrupted);
    void move_renamed_src_dir_cache(const std::string& src, const std::string& dst,
                                    RenameDirDfsCtx* ctx);
    // Deletes an emptied source directory (src_prefix ends in "/"); -EINVAL while it still has
    // children, whose counts (one page of at most 10) go to the two counters.
    int delete_renamed_src_dir(const std::string& src_prefix, int* leftover_files,
                               int* leftover_dirs);

  private:
    TovOps& _ops;
    InodeCache& _cache;
    // The attributes of the destination whose unfinished rename check_rename_dst found to
    // continue; set only on the calling thread, before the engine runs.
    std::optional<ObjectMetaData> _resumed;
};

}  // namespace zarvo::tov::tovfs2
