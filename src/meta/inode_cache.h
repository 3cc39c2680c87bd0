// InodeCache: the index of every inode the kernel may name, by number and by object key. It hands
// out inode numbers, counts the kernel's lookup references and drops an inode when they reach
// zero. Called from FUSE workers, task workers, rename and maintenance threads; one instance,
// g_inode_cache, lives for the whole process.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "meta/tovfs_inode.h"
#include "tov/tov_client.h"

namespace zarvo::tov::tovfs2 {

using TovfsInodePtr = std::shared_ptr<TovfsInode>;

// How long a close waits at most for directory renames covering its key to settle.
inline constexpr int kRenameSettleMaxMsDefault = 5000;
extern std::atomic<int> g_rename_settle_max_ms;

// Finished renames stay this long, and at most this many, in the history that open files
// consult to find where their object went.
inline constexpr std::chrono::milliseconds kCommittedRenameHistoryWindow{10000};
inline constexpr size_t kCommittedRenameHistoryCap = 64;
// How long a negative store answer spares the creation of that name another request.
inline constexpr std::chrono::milliseconds kRecentAbsenceMs{1000};
// A retiring rename that releases at least this many waiting closes is reported.
inline constexpr int kRenameSettleWaiterWarn = 4;
// Above this many cached keys a directory re-key moves only the open children in the key index.
inline constexpr size_t kRenameDirScanEntryLimit = 200000;
// A directory re-keying scan slower than this is reported.
inline constexpr int64_t kRenameDirScanWarnMs = 200;

// Forgotten names. When the kernel forgets an inode (its lookup count reaches zero), the cache
// keeps what the inode knew (TovfsInode::Kept: number, attributes, entity tag, when they were
// fetched) under its key, unless the inode is open, deleted or unlinked, or a new file not
// stored yet. A later lookup, listing or create of the name brings the inode back with the same
// number, and its attributes answer without a request until they are cfg._meta_expires old, as
// if the kernel had never let go. At most cfg._meta_forgotten_max names are kept; beyond that the
// least recently forgotten goes first. A kept name is never also in the key index.
//
// Lock order: _mtx before any inode's _rw_mtx or _rw_key_mtx. An inode's _file_mtx is never
// taken while _mtx is held, and no store request is made under _mtx.
class InodeCache {
  public:
    InodeCache() = default;
    ~InodeCache();
    InodeCache(const InodeCache&) = delete;
    InodeCache& operator=(const InodeCache&) = delete;

    TovfsInodePtr get(uint64_t ino) const;
    TovfsInodePtr get(const std::string& key) const;
    bool is_valid(uint64_t ino) const;
    // The inode's key, or "unknown" when the number is not cached.
    std::string key_of(uint64_t ino) const;
    uint64_t alloc_ino() { return _next_ino.fetch_add(1); }

    // Each successful call below adds one reference that the caller gives back with unref.
    // Cached entries only, refreshed when expired: (inode, 0), (empty, 0) when absent, or
    // (empty, error) when the refresh failed.
    std::pair<TovfsInodePtr, int> ref_cache(const std::string& key);
    // Cached or fetched with a HEAD; *err is written only on failure.
    TovfsInodePtr ref(const std::string& key, int* err, bool refresh);
    // For create: err = -ENOENT when the key was not cached (a new regular file gets an inode
    // owned by uid and gid).
    TovfsInodePtr ref_create(const std::string& key, int mode, uid_t uid, gid_t gid, int& err);
    // For a directory this mount has just created (its marker written with mode, uid and gid):
    // a cached entry as it is, else a new inode made from what was written, with no request.
    TovfsInodePtr ref_new_dir(const std::string& key, mode_t mode, uid_t uid, gid_t gid);
    // For an entry of a directory listing, created or refreshed from the listing's stat (and
    // its entity tag, when the listing has one).
    TovfsInodePtr ref_from_read_dir(const std::string& key, const struct stat& st,
                                    TovfsInode::Clock::time_point listed_at, int* err,
                                    const std::string& etag = std::string());
    void unref(uint64_t ino, int64_t count);
    void unref(const TovfsInodePtr& inode);

    // Whether the store answered within the last kRecentAbsenceMs that key does not exist (the
    // kernel's lookup just before a mkdir); such a name need not be asked for again to be
    // created. Lookups always ask.
    bool absent_just_now(const std::string& key);
    // Records such an answer (of the store, or of a complete listing of the parent).
    void note_absent(const std::string& key);
    // An object was just stored at key: its parent directory exists, so its cached attributes
    // need not be asked for again within their cache time.
    void child_stored(const std::string& key);
    // The object of a file created through this mount was stored.
    void file_stored(TovfsInode& inode);
    // The close of a file created through this mount failed to store it, and nothing will: the
    // name is gone, for listings and lookups, even before the kernel releases the file.
    void file_not_stored(TovfsInode& inode);
    // Open files created through this mount, not stored yet, whose key lies below prefix (which
    // ends in "/"); with direct_only just prefix's own entries. Not hidden by an unlink.
    std::vector<TovfsInodePtr> open_unstored_below(const std::string& prefix, bool direct_only);
    // Keys below prefix of files unlinked while open whose objects are still in the store.
    std::vector<std::string> unlinked_below(const std::string& prefix) const;
    // Deletes a file's object and drops its key entry (restored when the delete fails). A file
    // open meanwhile keeps its object until its last close; its name is gone at once.
    int unlink(const std::string& key);
    // Whether key names a file unlinked while open whose object is still in the store, which
    // lookups and listings must not show.
    bool is_unlinked_name(const std::string& key) const;
    // A new object takes key: a file unlinked under that name no longer hides it, and with
    // keep_object (the new object replaces the old one) its last close leaves the object alone.
    void forget_unlinked(const std::string& key, bool keep_object);
    // The file unlinked while open whose last close is still to delete key's object, or null.
    TovfsInodePtr unlinked_file(const std::string& key) const;
    // Drops an unreferenced inode from both maps, keeping it as a forgotten name when it may be
    // kept; returns it so it dies after _mtx is released.
    TovfsInodePtr delete_inode(uint64_t ino);
    // Erases the key entry when it points at expect (any inode, and a forgotten name, when
    // expect is null).
    void remove_path(const std::string& key, TovfsInode* expect);
    // Erases the key entry unless its inode has an open file handle, and a forgotten name.
    void remove_idle_path(const std::string& key);

    // Rename bookkeeping. Keys are cache keys; trailing "/" are stripped where noted.
    enum class RenameOutcome { kUnknown = 0, kCommitted = 1, kErrored = 2 };
    struct ActiveRename {
        uint64_t token = 0;
        std::string src_prefix;
        std::string dst_prefix;
        RenameOutcome state = RenameOutcome::kUnknown;
    };
    struct CommittedRename {
        std::string src_prefix;
        std::string dst_prefix;
        std::chrono::steady_clock::time_point retired_at;
        RenameOutcome state = RenameOutcome::kCommitted;
    };
    struct RenameSettleOutcome {
        bool covered = false;
        bool committed = false;
        bool errored = false;
    };
    // Registers a directory rename in progress (source and destination prefixes ending in
    // "/") for as long as it lives; closing files wait on it in wait_rename_settle.
    class ActiveRenameGuard {
      public:
        ActiveRenameGuard(const std::string& src_prefix, const std::string& dst_prefix,
                          InodeCache& cache);
        ~ActiveRenameGuard();
        ActiveRenameGuard(const ActiveRenameGuard&) = delete;
        ActiveRenameGuard& operator=(const ActiveRenameGuard&) = delete;
        void mark_committed() { mark_state(RenameOutcome::kCommitted); }
        void mark_errored() { mark_state(RenameOutcome::kErrored); }
        void mark_state(RenameOutcome state);

      private:
        InodeCache& _cache;
        std::string _prefix;  // empty: nothing registered
        uint64_t _token = 0;
    };

    uint64_t begin_rename_round() { return _commit_round.fetch_add(1) + 1; }
    // Moves one file on the store through its inode, then re-keys it. 0 or a negative errno
    // (-EBUSY when the destination is open).
    int rename_file(const std::string& old_key, const std::string& new_key);
    // Re-keys a directory inode (and with move_children every cached entry below it) after the
    // store moved it; returns whether src was cached.
    bool rename_dir(const std::string& src, const std::string& dst, bool move_children,
                    uint64_t round);
    // Marks pending pairs whose destination is open with -EBUSY; returns how many.
    int mark_busy_renames(std::vector<RenamePair>* pairs);
    // Re-keys the inodes of the pairs with err 0; round 0 takes a fresh round.
    void commit_renames(const std::vector<RenamePair>& pairs, uint64_t round);
    // Waits until no registered rename covers key, at most until deadline (steady clock).
    bool wait_rename_settle(const std::string& key, std::chrono::steady_clock::time_point deadline,
                            RenameSettleOutcome* out);
    // (source prefix, destination prefix) of active then recent renames covering key.
    std::vector<std::pair<std::string, std::string>> committed_renames_covering(
        const std::string& key, bool committed_only);
    int rename_settle_waiters() const { return _rename_settle_waiters.load(); }
    // The clock that stamps and ages the rename history (not the settle deadlines); tests
    // replace it to age entries without sleeping.
    using RenameClockFn = std::chrono::steady_clock::time_point (*)();
    void set_rename_clock(RenameClockFn fn);

    TovfsInodePtr add_inode_unlocked(TovfsInodePtr inode) REQUIRES(_mtx);
    bool is_open_locked(const std::string& path) const REQUIRES_SHARED(_mtx);

    // Lets go of forgotten names beyond the `keep` most recently forgotten (all with 0).
    void trim_forgotten(size_t keep) EXCLUDES(_mtx);

    // Counts for diagnostics and tests.
    size_t ino_count() const;
    size_t path_count() const;
    size_t forgotten_count() const;

  private:
    // A forgotten name: what its inode knew, in a list from the most to the least recently
    // forgotten, linked through the entries (which the map never moves).
    struct Forgotten {
        uint64_t ino = 0;
        TovfsInode::Kept kept;
        const std::string* key = nullptr;  // the map's key of this entry
        Forgotten* newer = nullptr;
        Forgotten* older = nullptr;
    };
    // A reference to the inode of key: cached, or brought back from a forgotten name (then
    // *revived is set).
    TovfsInodePtr take_ref(const std::string& key, bool* revived = nullptr) EXCLUDES(_mtx);
    // The inode of a forgotten name, back in both maps with one reference; null when key is not
    // a forgotten name.
    TovfsInodePtr revive_locked(const std::string& key) REQUIRES(_mtx);
    void keep_forgotten_locked(const std::string& key, uint64_t ino, TovfsInode::Kept&& kept)
        REQUIRES(_mtx);
    void drop_forgotten_locked(const std::string& key) REQUIRES(_mtx);
    void trim_forgotten_locked(size_t keep) REQUIRES(_mtx);
    void unlink_forgotten_locked(Forgotten* f) REQUIRES(_mtx);
    // The forgotten name src becomes dst (a rename through this mount); with subtree, every
    // forgotten name below it moves below dst too. A forgotten name a move lands on goes.
    void move_forgotten_locked(const std::string& src, const std::string& dst, bool subtree)
        REQUIRES(_mtx);
    // A name left the cache although it may exist: a complete listing of its directory no
    // longer tells which names do not exist.
    void expire_parent_listing_locked(const std::string& key) REQUIRES(_mtx);

    mutable SharedMutex _mtx;
    std::unordered_map<std::string, TovfsInodePtr> _path_cache_map GUARDED_BY(_mtx);
    std::unordered_map<uint64_t, TovfsInodePtr> _ino_cache_map GUARDED_BY(_mtx);
    std::unordered_map<std::string, Forgotten> _forgotten GUARDED_BY(_mtx);
    Forgotten* _forgotten_newest GUARDED_BY(_mtx) = nullptr;
    Forgotten* _forgotten_oldest GUARDED_BY(_mtx) = nullptr;
    // Negative store answers of the last kRecentAbsenceMs, by key.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> _absent GUARDED_BY(_mtx);
    // Names of files unlinked while open, until their last close deletes the object, and for
    // kUnlinkedGrace after it: a listing begun before that delete may still name the object.
    static constexpr std::chrono::seconds kUnlinkedGrace{60};
    std::unordered_map<std::string, TovfsInodePtr> _unlinked GUARDED_BY(_mtx);
    // With listed_at, whether a listing begun then must leave the name out.
    bool is_unlinked_name_locked(const std::string& key,
                                 const TovfsInode::Clock::time_point* listed_at = nullptr) const
        REQUIRES_SHARED(_mtx);
    // Files created through this mount whose object is not stored yet, by inode number.
    std::unordered_map<uint64_t, std::weak_ptr<TovfsInode>> _unstored GUARDED_BY(_mtx);
    std::atomic<uint64_t> _next_ino{2};
    std::atomic<uint64_t> _commit_round{0};

    // Never held together with _mtx.
    Mutex _active_rename_mtx;
    CondVar _active_rename_cv;  // on _active_rename_mtx
    std::vector<ActiveRename> _active_renames GUARDED_BY(_active_rename_mtx);
    std::atomic<int> _rename_settle_waiters{0};
    uint64_t _active_rename_token GUARDED_BY(_active_rename_mtx) = 0;
    std::deque<CommittedRename> _committed_rename_history GUARDED_BY(_active_rename_mtx);
    RenameClockFn _rename_clock GUARDED_BY(_active_rename_mtx) = &std::chrono::steady_clock::now;
};

extern InodeCache g_inode_cache;

}  // namespace zarvo::tov::tovfs2
