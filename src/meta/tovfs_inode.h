// TovfsInode: the in-memory record of one file or directory of the mounted tree (number, key,
// attributes, metadata expiry, the shared open-file handle). Created and dropped only by the
// InodeCache; used through shared pointers from FUSE workers, task workers and rename threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "meta/tovfs_flock.h"

namespace zarvo::tov::sdk {
class ObjectMetaData;
}

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;

enum class ObjectType { UNKNOWN = 0, APPEND = 1, NORMAL = 2 };

// Lock order within one inode: _file_mtx, then _refresh_mtx, then _rw_mtx, then _rw_key_mtx.
// Store requests are made under _file_mtx (file operations: open, close, unlink, rename) or
// _refresh_mtx (attribute refresh) only, never under _rw_mtx or _rw_key_mtx, which the inode
// cache takes under its own lock. A lookup takes _refresh_mtx only when the attributes have
// expired, so a slow file operation never holds up lookups. _store_mtx is taken alone.
class TovfsInode {
  public:
    using Clock = std::chrono::steady_clock;

    // What the inode asks of its file handle, whose type belongs to a layer above this one (and
    // a library linked after this one, hence pointers rather than calls). The entry point has
    // that layer fill the table (install_file_handle_hooks) before the mount, so an inode with a
    // handle always finds the table filled.
    struct FileHandleHooks {
        bool (*is_dirty)(const TovfsFileHandle&) = nullptr;
        // Dirty, or uploaded by a flush since it was opened: the file changed.
        bool (*modified)(const TovfsFileHandle&) = nullptr;
        // The size the handle shows while it holds writes, else -1; must not block.
        int64_t (*live_size)(const TovfsFileHandle&) = nullptr;
        // The larger of the handle's file size and the end of its last write: the size after a
        // dirty close.
        int64_t (*written_size)(const TovfsFileHandle&) = nullptr;
        // 0 or a negative errno; uploads what is pending.
        int (*close)(TovfsFileHandle&, bool is_final) = nullptr;
        // Sends the buffered appends and waits until none is in flight.
        void (*settle_appends)(TovfsFileHandle&) = nullptr;
        // Fresh metadata from a HEAD, so that the handle can drop cache of an older version.
        void (*check_read_meta)(TovfsFileHandle&, const sdk::ObjectMetaData&) = nullptr;
    };
    static void set_file_handle_hooks(const FileHandleHooks& hooks);

    // Asks the FUSE front end to drop the kernel's cached pages of an inode. It only queues the
    // request (the kernel may wait for reads in flight of that inode before it lets go of their
    // pages), so it may be called under any lock. Installed before the mount; none in tests.
    using PageDropHook = void (*)(uint64_t ino);
    static void set_page_drop_hook(PageDropHook hook);

    // What the inode cache keeps of an inode the kernel forgot: enough to answer lookups of its
    // name with the same number and attributes until they expire. Nothing of an open file.
    struct Kept {
        Clock::time_point last_head;
        Clock::time_point changed_here;
        // Until when the directory's listing was complete: names missing from it still need
        // no request, also after the kernel forgot the directory (memory pressure, say).
        Clock::time_point dir_listed_until;
        int64_t size = 0;
        int64_t atime = 0;
        int64_t mtime = 0;
        int64_t ctime = 0;
        uint32_t mode = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
        ObjectType object_type = ObjectType::UNKNOWN;
        bool special_path = false;
        bool mode_stored = false;
        bool from_listing = false;
        bool expired = false;
        std::string etag;
    };
    // What to keep once forgotten; false for an inode that must go (open, closing, deleted or
    // unlinked, or a new file not stored yet).
    bool keep(Kept* out) const;

    // From a directory listing entry.
    TovfsInode(ino_t ino, const std::string& key, const struct stat& st);
    TovfsInode(ino_t ino, const std::string& key, int mode);
    // A file created through this mount: mode, owner and group are its own and travel with
    // every upload of the object.
    TovfsInode(ino_t ino, const std::string& key, mode_t mode, uid_t uid, gid_t gid);
    TovfsInode(ino_t ino, const std::string& key, const sdk::ObjectMetaData& meta, bool is_dir);
    // Brought back from what the cache kept, with the number the kernel knew it by.
    TovfsInode(ino_t ino, const std::string& key, const Kept& kept);
    ~TovfsInode();

    TovfsInode(const TovfsInode&) = delete;
    TovfsInode& operator=(const TovfsInode&) = delete;

    // Attributes shown to the kernel: permission bits widened unless the object stores its
    // mode, write bits cleared when read-only, no link once unlinked while open.
    void stat(struct stat* st) const;
    // Permission bits, owner, group and modification time given through setattr, each only
    // when given.
    struct AttrChange {
        std::optional<mode_t> mode;
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
        std::optional<time_t> mtime;
        bool empty() const { return !mode && !uid && !gid && !mtime; }
    };
    // Shows `change` at once, for a store about to carry it (the upload of the file still to
    // come, the rewrite of a directory marker): mode, owner and group become the object's own,
    // the time is carried by the stores of the file until its last close.
    void apply_attrs(const AttrChange& change);
    // The "tovfs-" entries an upload of this object carries (mode, owner, group and the time
    // now) when its mode is known; nothing for objects that never stored one.
    void upload_meta(sdk::ObjectMetaData& meta) const;
    // The attributes came from a directory listing, which has no stored mode or owner. With
    // the kernel checking permissions they must be asked of the store before use.
    bool needs_stored_attrs() const;
    // The object key; directories (other than special paths) get their trailing "/".
    std::string get_key() const;
    bool is_expired() const;
    // Seconds until is_expired() turns true; 0 when it is already.
    double fresh_for() const;

    // The store just showed the entry exists (an object was stored below this directory):
    // its attributes count as fresh again, unless something forced them stale.
    void confirm_exists();

    bool dir_cache_is_expired() const;
    void set_dir_cache_expired();
    // t is when the listing being cached was started.
    void update_dir_cache_expire_time(Clock::time_point t);

    // From a directory listing started at `listed_at`: size, mtime and blocks only (and the
    // entity tag when the listing has one). A listing started before this mount last changed
    // the file (a release storing it, a truncating open), or while it holds changes the store
    // has not got yet, is older than what the inode shows and changes nothing.
    void update_meta(const struct stat& st, Clock::time_point listed_at = Clock::time_point::max(),
                     const std::string& etag = std::string());
    // From a HEAD answer.
    void update_meta(const sdk::ObjectMetaData& meta, bool is_dir);
    // Re-HEADs the key when forced or expired; 0 or a negative errno.
    int refresh_attr(bool force) EXCLUDES(_refresh_mtx, _rw_mtx);

    // Page cache. An open lets the kernel keep the pages it holds of this file when they are of
    // the object version the inode shows now (entity tag and size), or what this mount wrote and
    // stored while the store named no version since; never when cacheable is false (direct
    // I/O, an open that may write, a file being written) or for an appendable object. The
    // answer is the open's FOPEN_KEEP_CACHE. Pages of another version are dropped: by the open
    // itself, or, once a HEAD, a listing or a read shows another version, through the page drop
    // hook.
    bool open_keeps_pages(bool cacheable) EXCLUDES(_rw_mtx);
    // A read from the store got the object with this entity tag.
    void saw_store_etag(const std::string& etag) EXCLUDES(_rw_mtx);

    // Store operations; each runs under _file_mtx. The two open members are defined with the
    // file handle (data/inode_file.cpp), which they create.
    int do_file_open(int oflag, sdk::ObjectMetaData* meta) EXCLUDES(_file_mtx);
    // Called from do_file_open with _file_mtx and, through lk, _rw_mtx held; lets go of _rw_mtx
    // across its store request.
    int do_append_file_open(int oflag, WriteLock& lk) REQUIRES(_file_mtx, _rw_mtx);
    int do_close(std::shared_ptr<TovfsFileHandle> fh) EXCLUDES(_file_mtx);
    // Returns once the file operation in progress (a close storing the file, say) has ended.
    void wait_file_ops() EXCLUDES(_file_mtx) { MutexLock flk(_file_mtx); }
    // A close(2) storing the file (the flush of its last open) for as long as it lives, until
    // that close is noted: removals of the file wait for it (wait_stores) as they wait for a
    // release storing it, which runs under _file_mtx.
    class FlushStore {
      public:
        explicit FlushStore(TovfsInode* inode);  // null: nothing to mark
        ~FlushStore();
        FlushStore(const FlushStore&) = delete;
        FlushStore& operator=(const FlushStore&) = delete;

      private:
        TovfsInode* const _inode;
    };
    // Returns once no close(2) or release is storing the file. A removal calls it after it made
    // sure no new store of the file begins (the file is unlinked, or its object is to be
    // replaced): what a store under way puts in the store is then there to be removed.
    void wait_stores() EXCLUDES(_file_mtx, _store_mtx);
    // Deletes the object, or, while the file is open, only marks the inode unlinked: the
    // descriptors keep the file and the last close deletes the object (kUnlinkDeferred).
    static constexpr int kUnlinkDeferred = 1;
    int do_file_unlink() EXCLUDES(_file_mtx);
    int do_rename(std::string new_key) EXCLUDES(_file_mtx);

    bool is_dir() const;
    ino_t ino() const { return _ino; }
    std::string key() const;
    void set_key(const std::string& key);
    std::shared_ptr<TovfsFileHandle> fh() const;
    // True when fh is the attached handle and no other open shares it: closing this open
    // ends the writing of the file.
    bool is_sole_open(const TovfsFileHandle* fh) const;
    // An open whose opener closed it (close(2) returned) is counted until its release, which the
    // kernel sends later.
    void note_open_closed() { _opens_closed.fetch_add(1); }
    void note_closed_open_released() { _opens_closed.fetch_sub(1); }
    // Open, but every open was closed by its opener: only the kernel's releases are to come.
    bool only_releases_pending() const;
    // Waits up to `limit` for those releases; true once the file has no open left.
    bool wait_releases(std::chrono::milliseconds limit) const;
    TovfsFlock& flock() { return _flock; }
    bool has_fh() const { return _has_fh.load(); }
    int64_t inc_ref_count(int64_t n = 1);
    int64_t dec_ref_count(int64_t n = 1);
    int64_t ref_count() const;
    bool is_deleted() const { return _is_deleted.load(); }
    void mark_deleted() { _is_deleted.store(true); }
    // Unlinked while open: the name is gone, the open descriptors still use the file, and
    // nothing is uploaded for it.
    bool is_unlinked() const { return _unlink_state.load() != kLinked; }
    // The last close of a file unlinked while open has removed its object.
    bool unlink_finished() const { return _unlink_state.load() == kUnlinkDone; }
    // When that close was done with the object; meaningful once unlink_finished().
    Clock::time_point unlink_done_at() const {
        return Clock::time_point(Clock::duration(_unlink_done_at.load()));
    }
    // Another file took the unlinked name: the last close must leave the object alone.
    void keep_object_at_close(bool keep = true) { _keep_object.store(keep); }
    // The object is to go or be replaced now: later appends are dropped, and a store of the
    // file under way ends first (an upload at close(2) or release, an append already sent: one
    // landing after the object went would bring it back).
    void stop_storing();
    // Unlinked, and its key belongs to another object now: nothing of this file goes there.
    bool object_taken() const { return is_unlinked() && _keep_object.load(); }
    // Created through this mount and not stored yet: listings and rmdir must count the file
    // while it is open, as the store does not know it.
    bool is_unstored() const { return _unstored.load(); }
    // The last close is storing the file: it has no handle any more, but is not in the store yet.
    bool is_closing() const { return _closing.load(); }
    void set_unstored(bool unstored) { _unstored.store(unstored); }
    bool special_path() const;
    ObjectType object_type() const;
    void set_object_type(ObjectType t);
    uint64_t renamed_round() const { return _renamed_round.load(); }
    void set_renamed_round(uint64_t r) { _renamed_round.store(r); }
    Clock::time_point last_head_time() const;
    // The entity tag of the object version the attributes describe: that of the last HEAD or
    // listing, as long as no change made through this mount came after it; empty otherwise, and
    // for appendable objects, which grow under one tag.
    std::string version_etag() const;

  private:
    // Constructors only: nobody else sees the inode yet.
    void init_default() REQUIRES(_rw_mtx);
    void update_meta_locked(const sdk::ObjectMetaData& meta, bool is_dir) REQUIRES(_rw_mtx);
    void upload_meta_locked(sdk::ObjectMetaData& meta) const REQUIRES_SHARED(_rw_mtx);
    // The store showed this version of the object: pages of another one are dropped.
    void note_version_locked(const std::string& etag, int64_t size, bool compare_etag)
        REQUIRES(_rw_mtx);
    void drop_pages_locked() REQUIRES(_rw_mtx);

    const ino_t _ino;
    std::string _key GUARDED_BY(_rw_key_mtx);
    std::atomic<int64_t> _ref_count{1};  // changed under _rw_mtx
    std::atomic<bool> _is_deleted{false};
    std::shared_ptr<TovfsFileHandle> _fh GUARDED_BY(_rw_mtx);
    std::atomic<bool> _has_fh{false};      // mirrors _fh for lock-free busy tests
    int _open_count GUARDED_BY(_rw_mtx) = 0;
    std::atomic<int> _opens_closed{0};  // opens closed by their openers, not released yet
    struct stat _stat GUARDED_BY(_rw_mtx) {};
    // Serialises file operations and their store requests.
    Mutex _file_mtx ACQUIRED_BEFORE(_refresh_mtx);
    // One attribute refresh (HEAD) at a time.
    Mutex _refresh_mtx ACQUIRED_BEFORE(_rw_mtx);
    mutable SharedMutex _rw_mtx ACQUIRED_BEFORE(_rw_key_mtx);
    mutable SharedMutex _rw_key_mtx;
    Clock::time_point _last_head_time GUARDED_BY(_rw_mtx);
    Clock::time_point _changed_here_at GUARDED_BY(_rw_mtx);  // last change made through this mount
    Clock::time_point _dir_cache_expire_time GUARDED_BY(_rw_mtx);
    TovfsFlock _flock;                         // has its own lock
    std::atomic<bool> _is_expired{false};
    bool _special_path GUARDED_BY(_rw_mtx) = false;
    ObjectType _object_type GUARDED_BY(_rw_mtx) = ObjectType::UNKNOWN;
    std::atomic<uint64_t> _renamed_round{0};
    // Mode, owner and group are the object's own.
    bool _mode_stored GUARDED_BY(_rw_mtx) = false;
    // A modification time set through setattr while an upload was to come: the uploads store it
    // instead of the time of the upload, until the last close.
    std::optional<time_t> _set_mtime GUARDED_BY(_rw_mtx);
    std::string _etag GUARDED_BY(_rw_mtx);  // the entity tag of the last HEAD or listing, if any
    // Which pages the kernel may hold: none yet (a new or revived inode, whose number the kernel
    // had forgotten, pages and all), those of the version below, those this mount wrote and
    // stored (the store has not named their version since), or stale ones (another version, or
    // unknown) that the next open drops.
    enum class Pages : uint8_t { kNone, kVersion, kOwn, kStale };
    Pages _pages GUARDED_BY(_rw_mtx) = Pages::kNone;
    std::string _pages_etag GUARDED_BY(_rw_mtx);
    int64_t _pages_size GUARDED_BY(_rw_mtx) = -1;
    std::atomic<bool> _attr_from_listing{false};
    enum UnlinkState { kLinked = 0, kUnlinkedOpen = 1, kUnlinkDone = 2 };
    std::atomic<int> _unlink_state{kLinked};
    std::atomic<Clock::rep> _unlink_done_at{0};  // set before _unlink_state turns kUnlinkDone
    std::atomic<bool> _keep_object{false};
    std::atomic<bool> _unstored{false};
    std::atomic<bool> _closing{false};
    // Flushes of the last open storing the file now (FlushStore).
    Mutex _store_mtx;
    CondVar _store_cv;  // on _store_mtx; notified when the last of them ends
    int _flush_stores GUARDED_BY(_store_mtx) = 0;
};

}  // namespace zarvo::tov::tovfs2
