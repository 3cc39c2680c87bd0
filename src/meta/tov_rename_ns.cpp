// Directory rename on hierarchical buckets, where directories are objects of their own and the
// store refuses to delete one that still has children.
//
// With fast rename on, one store rename moves the whole directory; it is registered as an active
// rename so that files closing inside it wait until the cache has been re-keyed. A repeat of that
// rename (its first answer lost) that finds the source gone and the destination there was
// carried out by the first. Otherwise the
// rename walks the tree level by level, depth first: list one level (with a delimiter), send its
// files as one pipelined batch, recurse into its sub-directories, re-key the level's directory
// inode, then delete the emptied source directory. When the store still finds children there
// (something was created meanwhile), the level is done again after a doubling back-off; redos
// are bounded per level, per whole rename, and by a sleep budget shared by the whole rename. Each
// new directory takes the attributes of the one it replaces; the top one also carries the record
// of the unfinished rename from before the first file moves until the source is gone.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "config/cfg.h"
#include "meta/inode_cache.h"
#include "meta/tov_rename_dir.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

std::atomic<int> g_rename_dir_level_retries{kRenameDirLevelRetries};
std::atomic<int> g_rename_dir_level_backoff_ms{kRenameDirLevelBackoffMs};
std::atomic<int> g_rename_dir_max_total_redo{kRenameDirMaxTotalRedo};
std::atomic<int> g_rename_dir_retry_sleep_override_ms{-1};

void set_rename_dir_tunables(int level_retries, int backoff_ms, int max_total_redo,
                             int sleep_override_ms) {
    g_rename_dir_level_retries = level_retries < 0 ? kRenameDirLevelRetries : level_retries;
    g_rename_dir_level_backoff_ms = backoff_ms < 0 ? kRenameDirLevelBackoffMs : backoff_ms;
    g_rename_dir_max_total_redo = max_total_redo < 0 ? kRenameDirMaxTotalRedo : max_total_redo;
    g_rename_dir_retry_sleep_override_ms = sleep_override_ms;
}

namespace {

const char* err_text(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps ms, resuming after signals.
void sleep_ms(int64_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

bool TovRenameOps::rename_carried_out(const std::string& src, const std::string& dst) {
    bool is_dir_obj = false;
    bool is_prefix = false;
    Err source = _ops.head_object(dir_key_of(src), nullptr, is_dir_obj, is_prefix);
    if (source.code != -ENOENT) return false;
    Err moved = _ops.head_object(dir_key_of(dst), nullptr, is_dir_obj, is_prefix);
    if (!moved.ok() || !(is_dir_obj || is_prefix)) return false;
    LOG_WARN("rename dir was carried out before its answer was lost: src={} dst={}", src, dst);
    return true;
}

int TovRenameOps::rename_nsdir_fast(const std::string& src, const std::string& dst) {
    const std::string src_prefix = dir_prefix_of(src);
    const std::string dst_prefix = dir_prefix_of(dst);
    const std::string dst_key = dir_key_of(dst);
    bool is_dir_obj = false;
    bool is_prefix = false;
    Err head = _ops.head_object(dst_key, nullptr, is_dir_obj, is_prefix);
    if (head.ok()) {
        if (!is_dir_obj && !is_prefix) {
            LOG_WARN("fast rename dir: dst is not a dir: src={} dst={}", src, dst);
            return -ENOTDIR;
        }
    } else if (head.code == -EACCES || head.code == -EPERM) {
        LOG_WARN("fast rename dir: head dst denied, skip type check: dst={} err={} reason={}", dst,
                 head.code, head.msg);
    } else if (head.code != -ENOENT) {
        return head.code;
    }

    LOG_INFO("fast rename dir: src={} dst={}", src, dst);
    InodeCache::ActiveRenameGuard guard(src_prefix, dst_prefix, _cache);
    int rc = _ops.rename(src_prefix, dst_prefix);
    if (rc == -ENOENT && rename_carried_out(src, dst)) rc = 0;
    if (rc != 0) {
        LOG_ERROR("fast rename dir failed: src={} dst={} err={} ({})", src, dst, rc, err_text(rc));
        guard.mark_errored();
        return rc;
    }
    guard.mark_committed();
    // Re-keyed before the guard retires, so that waiting closes find their new keys.
    _cache.rename_dir(dir_key_of(src), dst_key, true, 0);
    return 0;
}

int TovRenameOps::rename_dir_dfs(const std::string& src, const std::string& dst,
                                 const std::function<bool()>& interrupted) {
    RenameDirDfsCtx ctx;
    ctx.round = _cache.begin_rename_round();
    const int override_ms = g_rename_dir_retry_sleep_override_ms.load();
    ctx.retry_sleep_budget_ms = override_ms >= 0 ? override_ms : cfg._rename_retry_sleep_ms.load();

    // The destination takes the source's attributes and the record of the unfinished rename
    // before the first object moves.
    ObjectMetaData attrs;
    if (int rc = open_rename_record(dir_key_of(src), dir_key_of(dst), &attrs); rc != 0) return rc;
    int rc = rename_dir_dfs_level(src, dst, &ctx, interrupted);
    if (rc == 0) {
        close_rename_record(dir_key_of(src), dir_key_of(dst), attrs);
    } else {
        note_unfinished_rename(dir_key_of(src), dir_key_of(dst));
    }
    if (rc == -EINTR) {
        LOG_WARN("rename dir interrupted: src={} dst={} redo={} slept_ms={} moved_dirs={}", src,
                 dst, ctx.redo_count, ctx.retry_slept_ms, ctx.moved_dirs);
    } else if (rc == 0 && ctx.redo_count > 0) {
        LOG_WARN("rename dir done with redo: src={} dst={} redo={} slept_ms={}/{} moved_dirs={}",
                 src, dst, ctx.redo_count, ctx.retry_slept_ms, ctx.retry_sleep_budget_ms,
                 ctx.moved_dirs);
    } else if (rc != 0) {
        LOG_ERROR("rename dir failed: src={} dst={} err={} ({}) redo={} slept_ms={} moved_dirs={}",
                  src, dst, rc, err_text(rc), ctx.redo_count, ctx.retry_slept_ms, ctx.moved_dirs);
    }
    return rc;
}

int TovRenameOps::rename_dir_dfs_level(const std::string& src, const std::string& dst,
                                       RenameDirDfsCtx* ctx,
                                       const std::function<bool()>& interrupted) {
    if (int rc = rename_dir_dfs_level_once(src, dst, ctx, interrupted); rc != 0) return rc;
    move_renamed_src_dir_cache(src, dst, ctx);

    const std::string src_prefix = dir_prefix_of(src);
    const int base = g_rename_dir_level_backoff_ms.load();
    const int retries = g_rename_dir_level_retries.load();
    for (int attempt = 0;; ++attempt) {
        int files = -1;
        int dirs = -1;
        int rc = delete_renamed_src_dir(src_prefix, &files, &dirs);
        if (rc == 0 || rc == -ENOENT) return 0;
        if (rc != -EINVAL) {
            LOG_ERROR("delete src dir failed, not retryable: round={} src={} dst={} err={} ({})",
                      ctx->round, src, dst, rc, err_text(rc));
            return rc;
        }
        const int limit = g_rename_dir_max_total_redo.load();
        const int budget = ctx->retry_sleep_budget_ms;
        const int64_t remain = static_cast<int64_t>(budget) - ctx->retry_slept_ms;
        const bool timed_out = remain < 1;
        if (attempt >= retries || (attempt > 0 && timed_out) || ctx->redo_count >= limit) {
            LOG_ERROR(
                "src dir still not empty, give up: round={} src={} dst={} err={} ({}) "
                "redo={}/{} total_redo={}/{} timed_out={} slept_ms={}/{} leftover_files={} "
                "leftover_dirs={}",
                ctx->round, src, dst, -EINVAL, err_text(EINVAL), attempt, retries, ctx->redo_count,
                limit, timed_out, ctx->retry_slept_ms, budget, files, dirs);
            return -EBUSY;
        }
        int64_t backoff =
            std::min<int64_t>(static_cast<int64_t>(base) << std::min(attempt, 20), INT_MAX);
        if (remain < backoff) backoff = std::max<int64_t>(remain, base);
        ++ctx->redo_count;
        LOG_WARN(
            "src dir not empty after moving children, redo this level in {}ms: round={} src={} "
            "dst={} err={} ({}) redo={}/{} total_redo={}/{} slept_ms={}/{}",
            backoff, ctx->round, src, dst, -EINVAL, err_text(EINVAL), attempt + 1, retries,
            ctx->redo_count, limit, ctx->retry_slept_ms + backoff, budget);
        if (interrupted && interrupted()) {
            LOG_WARN("interrupted while backing off: src={} dst={}", src, dst);
            return -EINTR;
        }
        const int64_t start = now_ms();
        for (int64_t left = backoff; left > 0;) {
            if (interrupted && interrupted()) {
                ctx->retry_slept_ms += static_cast<int>(now_ms() - start);
                LOG_WARN("interrupted while backing off: src={} dst={}", src, dst);
                return -EINTR;
            }
            const int64_t slice = std::min<int64_t>(left, kRenameDirSleepSliceMs);
            sleep_ms(slice);
            left -= slice;
        }
        ctx->retry_slept_ms += static_cast<int>(now_ms() - start);
        // Children that appeared meanwhile are moved too.
        if (int redo = rename_dir_dfs_level_once(src, dst, ctx, interrupted); redo != 0) {
            return redo;
        }
    }
}

int TovRenameOps::rename_dir_dfs_level_once(const std::string& src, const std::string& dst,
                                            RenameDirDfsCtx* ctx,
                                            const std::function<bool()>& interrupted) {
    if (interrupted && interrupted()) {
        LOG_WARN("interrupted: src={} dst={}", src, dst);
        return -EINTR;
    }
    const std::string src_prefix = dir_prefix_of(src);
    const std::string dst_prefix = dir_prefix_of(dst);
    if (int rc = prepare_rename_dst(dir_key_of(src), dir_key_of(dst)); rc != 0) return rc;

    std::string marker;
    do {
        std::vector<std::string> files;
        std::vector<std::string> subdirs;
        if (_ops.list_objects(src_prefix, kRenameListPageKeys, marker, "/", &files, &subdirs,
                              nullptr) != 0) {
            return -EIO;
        }
        std::vector<RenamePair> pairs;
        pairs.reserve(files.size());
        for (const std::string& key : files) {
            pairs.push_back({key, dst_prefix + key.substr(src_prefix.size()), 0});
        }
        int64_t failed = 0;
        int rc = flush_rename_batch(&pairs, &failed, nullptr, nullptr, ctx->round);
        if (rc != 0) {
            LOG_ERROR("flush batch failed: src={} dst={} err={} ({})", src, dst, rc, err_text(rc));
            return -EIO;
        }
        for (const std::string& sub : subdirs) {
            rc = rename_dir_dfs_level(sub, dst_prefix + sub.substr(src_prefix.size()), ctx,
                                      interrupted);
            if (rc != 0) return rc;
        }
        if (interrupted && interrupted()) {
            LOG_WARN("interrupted: src={} dst={}", src, dst);
            return -EINTR;
        }
    } while (!marker.empty());
    return 0;
}

void TovRenameOps::move_renamed_src_dir_cache(const std::string& src, const std::string& dst,
                                              RenameDirDfsCtx* ctx) {
    const std::string src_key = dir_key_of(src);
    const std::string dst_key = dir_key_of(dst);
    TovfsInodePtr target = _cache.get(dst_key);
    const bool target_dir = target && target->is_dir();
    if (target_dir && target->renamed_round() == ctx->round) {
        // A redo of this level already re-keyed it.
        _cache.remove_idle_path(src_key);
        return;
    }
    TovfsInodePtr source = _cache.get(src_key);
    if (source && source->is_dir()) {
        if (_cache.rename_dir(src_key, dst_key, false, ctx->round)) {
            ++ctx->moved_dirs;
        } else if (target_dir) {
            target->set_renamed_round(ctx->round);
        }
        return;
    }
    if (source) {
        LOG_WARN("cached src disagrees with list, dropping stale entry: src={}", src_key);
        _cache.remove_idle_path(src_key);
    }
    if (target_dir) target->set_renamed_round(ctx->round);
}

int TovRenameOps::delete_renamed_src_dir(const std::string& src_prefix, int* leftover_files,
                                         int* leftover_dirs) {
    int rc = _ops.delete_object(src_prefix);
    if (rc == 0 || rc == -ENOENT) return rc;
    if (rc != -EINVAL) {
        LOG_ERROR("delete src dir failed: key={} err={} ({})", src_prefix, rc, err_text(rc));
        return rc;
    }
    ListResult page;
    if (_ops.client()->list_objects(src_prefix, 10, std::string(), "/", &page) != 0) {
        LOG_ERROR("delete src dir failed: key={} err={} ({}) (list leftover failed)", src_prefix,
                  rc, err_text(rc));
        return -EINVAL;
    }
    *leftover_files = static_cast<int>(page.keys.size());
    *leftover_dirs = static_cast<int>(page.common_prefixes.size());
    LOG_WARN(
        "delete src dir failed: key={} err={} ({}) leftover_files={} leftover_dirs={} "
        "first_file={} first_dir={}",
        src_prefix, rc, err_text(rc), *leftover_files, *leftover_dirs,
        page.keys.empty() ? "-" : page.keys.front(),
        page.common_prefixes.empty() ? "-" : page.common_prefixes.front());
    return -EINVAL;
}

}  // namespace zarvo::tov::tovfs2
