// TovfsFileHandle: the data object behind an open regular file, shared by every open of one
// inode. FUSE workers call read/write/flush/close; task workers call back into it from ReadTask,
// WriteTask and friends; the read-cache collector trims its block cache.
//
// Read path. Blocks of cfg._block_size bytes are numbered from 1. Each read is classified: one
// that starts at or after the furthest offset of the current run and at most the sequential gap
// beyond it extends the run; a jump back by more than the gap starts a new one. Once the run is
// long enough, ReadTasks are queued for a window of blocks ahead of the reader (fixed, or growing
// with the run's length); before that the handle caches the blocks around the read (point
// preload) or the whole of a small file, or schedules nothing and reads directly. Scheduling
// visits blocks nearest to the reader first, never waits for memory, and stops at the first
// refusal; when the read pool is empty it evicts its own idle blocks, then asks for a global
// collection, then gives up. Cached blocks go into the reply without copying; a block still
// queued is loaded by the reader itself; a missing block is read directly into scratch memory.
// Every store answer is checked against the object version the cache holds (entity tag, then
// last-modified time), so a changed object drops the cache and a stale answer is discarded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/util.h"
#include "data/disk_cache.h"
#include "data/ops_append.h"
#include "data/ops_write.h"
#include "data/write_wait.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "mem/buffer.h"
#include "mem/mem_pool.h"
#include "mem/read_buffer_ctx.h"
#include "mem/wait_counter.h"
#include "meta/inode_cache.h"
#include "sched/task.h"
#include "sched/task_mgr.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

class ReadTask;

enum class TovfsFileOpType : int { Invalid = 0, Read = 1, Write = 2, MemFile = 3 };

// Lets inodes reach the members of their file handles (TovfsInode::FileHandleHooks). Called
// once by the entry point before the mount, and by tests that open files through inodes.
void install_file_handle_hooks();

// "Write", "MemFile", "Read", and "Unknown" for Invalid.
const char* op_type_to_str(TovfsFileOpType type);

// What a handle works with. Null members mean the process-wide objects (g_tov_ops,
// g_inode_cache, g_task_mgr and the pools), resolved when the handle is constructed.
struct FileHandleEnv {
    TovOps* tov_ops = nullptr;
    InodeCache* inode_cache = nullptr;
    TaskMgr* task_mgr = nullptr;
    MemPool* read_pool = nullptr;
    MemPool* write_pool = nullptr;
    WorkMemPool* work_pool = nullptr;
    MemPool* append_pool = nullptr;   // g_append_mem_pool, which is null for unbuffered appends
    WriteMemoryGate* gate = nullptr;  // g_deferred_writes, which may be null (no gate)
    DiskCache* disk_cache = nullptr;  // g_disk_cache, which is null without tov.fs.cache_dir
};

// An answer of an appendable object: it grows under one entity tag.
bool is_appendable_meta(const ObjectMetaData& meta);

// Lock order: _write_mtx, then _mtx, then the inode's locks; pool and task-manager mutexes are
// taken under _mtx. The fields below are grouped by the job they serve, each group with the
// lock that guards it.
class TovfsFileHandle : public std::enable_shared_from_this<TovfsFileHandle> {
  public:
    using Clock = std::chrono::steady_clock;

    TovfsFileHandle(uint64_t ino, TovfsFileOpType op_type, int64_t file_size,
                    const FileHandleEnv& env = {});
    virtual ~TovfsFileHandle();
    TovfsFileHandle(const TovfsFileHandle&) = delete;
    TovfsFileHandle& operator=(const TovfsFileHandle&) = delete;

    // What a task holds of its file: the owning pointer, so that the handle outlives every
    // task made for it. Only the close run by the destructor gets a pointer that does not own
    // (none is left to take), and it waits for its tasks before it returns.
    std::shared_ptr<TovfsFileHandle> self();

    // Virtual slots the writers call back through.
    virtual bool is_closing() const { return _is_closing.load(); }
    // Marks the handle dirty and raises the size to committed_size + pending.
    virtual void update_append_file_size(int64_t committed_size, int64_t pending);
    // Size 0 and the read cache dropped (the appendable object was re-created).
    virtual void reset_append_file_size();
    // The inode of _ino, or null when the cache let it go.
    virtual TovfsInodePtr get_inode() const;
    // Appends to the private queue that close and flush run themselves.
    virtual void push_task(TaskPtr task);
    // Starts the multipart upload when none exists; 0 or a negative errno.
    virtual int ensure_upload_id();
    // Queues a task on the task manager as urgent.
    virtual void submit_flush_task(TaskPtr task);

    // Bytes placed in ctx, 0 at or beyond the end, or a negative errno. fh is the FUSE file
    // handle value, for messages only.
    int64_t read(ReadBufferCtx& ctx, size_t size, off_t offset, uint64_t fh) EXCLUDES(_mtx);
    // True when data of the object version in meta may be cached. Takes _mtx.
    bool check_read_meta(const ObjectMetaData& meta) EXCLUDES(_mtx);
    // A HEAD found the object `size` bytes long. A handle holding no writes of its own follows
    // it, so that the open file of a replaced object neither stops at the old size nor asks
    // for bytes past the new end. Takes _mtx.
    void follow_store_size(int64_t size) EXCLUDES(_mtx);
    // Write path. Bytes written or a negative errno. With `wait` the write never waits for
    // memory (nor for its window): it stops where it would, returns the bytes written so far
    // and says why in `wait`, and the caller sends the rest again later; a write that stops
    // for want of memory changes nothing else.
    int64_t write(const char* buf, size_t size, off_t offset, WriteWait* wait = nullptr)
        EXCLUDES(_mtx);
    int64_t write_legacy(const char* buf, size_t size, off_t offset, WriteWait* wait = nullptr)
        EXCLUDES(_mtx);
    // Writers of this file waiting (for memory, or for room in the window) and the time one
    // last waited: the window's timer leaves their parts alone meanwhile. Lock-free.
    void begin_writer_wait();
    void end_writer_wait();
    void note_writer_waiting();
    bool writer_waited_since(Clock::time_point line) const;
    // Whether a write of this file at place `rank` must leave free memory to writes waiting
    // before it (WriteMemoryGate). Takes no lock of the handle.
    bool must_yield_memory(uint64_t rank) const {
        return _gate && _gate->must_yield(_ino, _file_size.load(), rank);
    }
    // A write of an appendable object, which only grows at its end. An O_APPEND write goes to
    // the end whatever its offset; any other write must start at the file's current end and is
    // refused with -ESPIPE elsewhere (the store cannot place bytes inside the object).
    int64_t append_write(const char* buf, size_t size, off_t offset, bool o_append);
    // An open truncates the file: the handle starts over as an empty memory file. 0, -EINVAL
    // for a Read handle, or kClosedMeanwhile (below).
    int truncate_zero() EXCLUDES(_mtx);
    int append_truncate_zero();
    // Sends the appends buffered so far and waits for those in flight, so that the object holds
    // what the handle says it does. 0 or the handle's error.
    int append_flush();
    // A size change of an open file (ftruncate): 0 goes through truncate_zero; any other size
    // is applied to a file that fits in memory. 0, kClosedMeanwhile when the handle's last close
    // has begun (the change belongs to the stored file then), or a negative errno.
    static constexpr int kClosedMeanwhile = 1;
    int truncate_to(int64_t size) EXCLUDES(_mtx);

    // One close(2) of a descriptor. upload is set when this open is the handle's last: the
    // staged data are then uploaded now, so that close(2) reports the outcome. 0 or the
    // handle's error.
    int flush(bool upload = false) EXCLUDES(_mtx);
    // The last release: uploads what is still pending, releases every buffer. 0 or a negative
    // errno; a second non-final close gets -EBADF.
    int close(bool is_final) EXCLUDES(_mtx);

    // Read cache, used by ReadTask and the collector; each takes _mtx unless told otherwise.
    void update_read_buffer(int64_t part_number, BufferPtr& buffer) EXCLUDES(_mtx);
    void release_read_buffer(int64_t part_number, bool need_notify) EXCLUDES(_mtx);
    // Cancels queued loads and releases the blocks; unless no_wait, waits (with _mtx released)
    // for running tasks and then releases what they left. Caller holds _mtx through lock.
    void drop_all_read_cache(UniqueLock& lock, bool no_wait) REQUIRES(_mtx);
    // Releases blocks not used since gc_line; gives up at once when _mtx is busy.
    void gc_long_term_unused_buffer(Clock::time_point gc_line) EXCLUDES(_mtx);
    // The collector's decision for this handle: drop the whole cache of an idle reader,
    // otherwise only the blocks not used since gc_line.
    void gc_read_cache(Clock::time_point gc_line) EXCLUDES(_mtx);

    // Runs `apply` under _mtx when this handle is still to store the file and has not yet taken
    // the inode's attributes for that (dirty, not closing, no failure): what `apply` changes in
    // them is then stored with that upload. Whether it ran.
    bool with_pending_upload(const std::function<void()>& apply) EXCLUDES(_mtx);

    // Under _mtx: sets the flag and decides an undecided type (MemFile when the file fits in
    // cfg._max_mem_file_size, else Write).
    void set_is_dirty(bool flag) EXCLUDES(_mtx);
    // The same for a handle no other thread can reach yet (its op type is set): no lock, so
    // that an opening inode may call it under its own lock.
    void set_new_handle_dirty() { _is_dirty = true; }
    bool is_dirty() const { return _is_dirty.load(); }
    // Dirty, or uploaded by a flush since the open: the file changed.
    bool modified() const { return _is_dirty.load() || _flush_uploaded.load(); }
    // The size the handle shows while attached when it holds writes, else -1. Lock-free.
    int64_t live_size() const;
    int get_errno() const { return _errno.load(); }
    // A read-ahead load failed (reads then go to the store directly; the next direct read
    // that succeeds clears it). Kept apart from write failures, which only the writer's next
    // write, flush or close may clear by reporting them.
    int get_read_errno() const { return _read_errno.load(); }
    void set_read_errno(int code);
    // Records a background failure; a non-zero code also logs the stack.
    void set_errno(int code);
    Clock::time_point last_read_time() const EXCLUDES(_mtx);
    TovfsFileOpType op_type() const { return _op_type.load(); }
    int64_t file_size() const { return _file_size.load(); }
    // End of the previous read or write; -1 before the first.
    int64_t file_offset() const { return _file_offset.load(); }
    OpsAppend* ops_append() const { return _ops_append.get(); }
    OpsWrite* ops_write() const { return _ops_write.get(); }
    std::string upload_id() const EXCLUDES(_mtx);
    std::string upload_key() const EXCLUDES(_mtx);
    int64_t file_version() const { return _file_version.load(); }
    uint64_t ino() const { return _ino; }
    const char* last_stale_reason() const EXCLUDES(_mtx);

    // For tasks of this handle.
    TovOps* tov_ops() const { return _tov_ops; }
    MemPool* read_pool() const { return _read_pool; }
    MemPool* write_pool() const { return _write_pool; }
    TaskMgr* task_mgr() const { return _task_mgr; }
    DiskCache* disk_cache() const { return _disk_cache; }
    // ReadTask: block `part` of the version this handle reads, from the disk cache into data.
    // On a miss *fill may become the block's fill, which this task then owns and stores.
    bool disk_load(int64_t part, Buffer& data, DiskCache::Fill* fill) EXCLUDES(_mtx);
    // Keeps `len` bytes of block `part` read from `key` in the disk cache, under the version
    // the store's answer named.
    void disk_keep(const std::string& key, const ObjectMetaData& meta, int64_t part,
                   const char* data, int64_t len, const DiskCache::Fill* fill);
    // Runs the oldest task of the private queue that no worker has taken yet, on this thread;
    // false when there was none. Takes _mtx, not held while the task runs.
    bool run_one_queued_task() EXCLUDES(_mtx);
    WaitCounter& counter() { return _counter; }
    // A task finished: wakes all waiters of a Read handle, one of a Write handle.
    void notify_task_done();
    // (upload key, upload id) under _mtx.
    std::pair<std::string, std::string> upload_target() const EXCLUDES(_mtx);
    // Stores a part's entity tag unless the file was truncated since the task was made.
    void record_part_etag(int64_t task_file_version, int part_number, const std::string& etag);

    // Cache state, for diagnostics and tests.
    size_t read_cache_block_count() const EXCLUDES(_mtx);
    // Block number -> loaded (true) or loading (false).
    std::map<int64_t, bool> read_cache_state() const EXCLUDES(_mtx);
    int64_t seq_read_count() const EXCLUDES(_mtx);
    int64_t max_cached_part_number() const EXCLUDES(_mtx);

  private:
    using BufferMap = std::map<int64_t, BufferPtr>;

    // Read-ahead and copy loop of read(); _mtx held through lock. copy_blocks copies cached
    // blocks up to the first miss and returns the bytes copied; read() fetches the rest.
    void choose_read_ahead(UniqueLock& lock, off_t offset, int64_t len, const std::string& key)
        REQUIRES(_mtx);
    int64_t copy_blocks(UniqueLock& lock, ReadBufferCtx& ctx, size_t size, off_t offset,
                        int64_t len, const TovfsInodePtr& inode, const std::string& key,
                        int64_t gap) REQUIRES(_mtx);
    // Reads [pos, pos + remain) with one ranged GET into a scratch buffer; _mtx not held.
    int64_t direct_read(ReadBufferCtx& ctx, int64_t copied, off_t pos, int64_t remain,
                        const std::string& key);
    // The reply's scratch buffer (ctx's own) for `len` bytes; null, logged, when none is free.
    BufferPtr reply_scratch(ReadBufferCtx& ctx, off_t pos, int64_t len, const std::string& key);
    // One ranged GET of the object, unless its key went to another file since it was unlinked
    // (kObjectTaken then). Bytes read or a negative errno.
    int get_range(const std::string& key, char* dst, int64_t pos, int64_t len,
                  ObjectMetaData* meta);
    // A direct read succeeded: a failed read-ahead is forgotten. Takes _mtx.
    void direct_read_succeeded() EXCLUDES(_mtx);

    // Disk cache (data_cache_disk.cpp). The object version the disk cache serves this handle's
    // reads from: the one its reads met, else the one the inode knows; none while the handle
    // holds writes, or for an appendable object.
    std::optional<CachedObject> disk_object() EXCLUDES(_mtx);
    // Before a read: when the version is unknown but the disk cache holds blocks of the key at
    // this size, one HEAD (once per handle) may save the GETs.
    void probe_disk_version(const TovfsInodePtr& inode, const std::string& key) EXCLUDES(_mtx);
    // direct_read through the disk cache: block by block, each from the cache or fetched whole
    // from the store and kept.
    int64_t disk_read(ReadBufferCtx& ctx, int64_t copied, off_t pos, int64_t remain,
                      const std::string& key) EXCLUDES(_mtx);
    // Bytes [within, within + want) of block `part` into dst; fewer when the object ends
    // earlier, or a negative errno.
    int64_t disk_read_piece(int64_t part, int64_t within, int64_t want, char* dst,
                            const std::string& key) EXCLUDES(_mtx);
    bool in_seq_mode() const REQUIRES(_mtx);
    void cache_range_around(int64_t start, int64_t end, int64_t prio_block) REQUIRES(_mtx);
    bool preload_one_buffer(int64_t part_number, int& gc_level, Clock::time_point now,
                            size_t& pending_count) REQUIRES(_mtx);
    bool lru_gc_self(Clock::time_point cache_time) REQUIRES(_mtx);
    void drop_out_of_range_read_cache(off_t offset, int64_t size) REQUIRES(_mtx);
    BufferMap::iterator release_read_buffer(BufferMap::iterator it) REQUIRES(_mtx);
    // Loaded image only: copies the bytes into a scratch buffer.
    int64_t memory_file_read(ReadBufferCtx& ctx, size_t size, off_t offset) REQUIRES(_mtx);
    // Cancels the private queue, waits for running tasks, aborts the multipart upload.
    int abort(UniqueLock& lock, const std::string& key) REQUIRES(_mtx);
    int init_upload_id(const std::string& key, const ObjectMetaData* meta) REQUIRES(_mtx);

    // Write staging; _mtx held through lock where a lock is passed.
    int check_writable(int64_t offset, size_t size, TovfsInodePtr& inode) REQUIRES(_mtx);
    void update_seq_write(int64_t offset, size_t size) REQUIRES(_mtx);
    bool check_seq_write() const REQUIRES(_mtx);
    int init_memory_file(UniqueLock& lock, WriteWait* wait = nullptr) REQUIRES(_mtx);
    // Makes the memory image able to hold `end` bytes: every part but the last at its full size,
    // the last one only as large as it needs (in powers of two, or whole for a sequential
    // `run`), so that a small file takes little memory. Without `wait` waits a bounded time for
    // memory; 0 or -ENOMEM.
    int reserve_memory_file(UniqueLock& lock, int64_t end, WriteWait* wait, bool run)
        REQUIRES(_mtx);
    // Gives the image's last part its full size, as a stream or the windowed writer fills it.
    int widen_memory_file(UniqueLock& lock, WriteWait* wait = nullptr) REQUIRES(_mtx);
    int64_t memory_file_write(UniqueLock& lock, const char* buf, size_t size, int64_t offset,
                              WriteWait* wait = nullptr) REQUIRES(_mtx);
    // Whether a write ending at `end` keeps (or makes) the file a memory file.
    bool stays_in_memory(int64_t end) const REQUIRES(_mtx);
    // A write-pool buffer of `cap` bytes (a whole part, or less for a memory file). With `wait`
    // only one that can be had at once and that no earlier waiting write needs; without, waits
    // with _mtx released as the retry budget allows. Null when none came.
    BufferPtr take_write_memory(UniqueLock& lock, int64_t cap, WriteWait* wait, int retries,
                                int64_t backoff_ms) REQUIRES(_mtx);
    bool memory_file_switch_seq_write(int64_t offset, const std::string& key) REQUIRES(_mtx);
    // Streams [offset, offset + size) into part buffers; the classic path's step 4.
    int64_t stream_write(UniqueLock& lock, const char* buf, size_t size, int64_t offset,
                         int64_t version, const std::string& key, WriteWait* wait)
        REQUIRES(_mtx);
    // A buffer of the write pool, running this handle's own queued uploads while none is free
    // (without `wait` only: a caller that must not block leaves them to the workers).
    BufferPtr acquire_write_buffer(UniqueLock& lock, WriteWait* wait) REQUIRES(_mtx);
    // Cancels queued tasks and returns every staging buffer.
    void drop_staging() REQUIRES(_mtx);

    // Upload. upload_staged turns what is staged into the object (keep_open: a flush of the
    // last open, which keeps a memory image for later writes).
    int upload_staged(UniqueLock& lock, const TovfsInodePtr& inode, bool keep_open) REQUIRES(_mtx);
    int memory_file_upload(UniqueLock& lock, const TovfsInodePtr& inode, bool keep_image)
        REQUIRES(_mtx);
    int stream_upload(UniqueLock& lock, const TovfsInodePtr& inode, const std::string& key)
        REQUIRES(_mtx);
    // The windowed writer's file: one PUT below a part, else its parts completed.
    int window_upload(UniqueLock& lock, const TovfsInodePtr& inode) REQUIRES(_mtx);
    void wait_queue(UniqueLock& lock) REQUIRES(_mtx);
    // The upload helpers below run inside an upload, with _mtx held.
    // 0, kCompleteFailed (the upload is not complete: abort it) or kCompleteFixupFailed (the
    // object is stored, but not where the file now is).
    static constexpr int kCompleteFailed = -1;
    static constexpr int kCompleteFixupFailed = 1;
    int complete_upload(const TovfsInodePtr& inode, const std::vector<sdk::part_t>& parts)
        REQUIRES(_mtx);
    // A completion refused for a missing upload: whether the object at _upload_key is the one
    // these parts make (an earlier attempt completed it).
    bool completed_before_lost_answer(const std::vector<sdk::part_t>& parts) REQUIRES(_mtx);
    int put_object_with_fixup(const TovfsInodePtr& inode, const char* data, int64_t size)
        REQUIRES(_mtx);
    // Follows a rename of the file since the upload began. hold keeps the keys of the upload
    // (see KeyGate); it is let go before any wait for renames in flight.
    void fixup_renamed_key(const TovfsInodePtr& inode, KeyGate::Hold& hold) REQUIRES(_mtx);
    // An object renamed out of the way of a completion, and back when this goes out of scope.
    struct AsideObject {
        TovOps* tov_ops = nullptr;
        std::string key;    // where it belongs
        std::string aside;  // where it waits; empty when nothing was moved
        AsideObject() = default;
        AsideObject(AsideObject&& o) noexcept
            : tov_ops(o.tov_ops), key(std::move(o.key)), aside(std::exchange(o.aside, {})) {}
        AsideObject& operator=(AsideObject&& o) noexcept {
            std::swap(tov_ops, o.tov_ops);
            std::swap(key, o.key);
            std::swap(aside, o.aside);
            return *this;
        }
        ~AsideObject();
    };
    // Moves the file at key (if any) aside.
    AsideObject move_aside(const std::string& key);
    bool enoent_means_carried(const TovfsInodePtr& inode, const std::string& key) REQUIRES(_mtx);
    void log_stale_object(const TovfsInodePtr& inode, const char* reason, int err) REQUIRES(_mtx);
    std::string derive_expect_key() const REQUIRES(_mtx);
    // Returns every buffer the handle holds to its pool.
    void release_buffer() REQUIRES(_mtx);

    // Fixed at construction.
    const uint64_t _ino;
    TovOps* const _tov_ops;
    InodeCache* const _inode_cache;
    TaskMgr* const _task_mgr;
    MemPool* const _read_pool;
    MemPool* const _write_pool;
    WorkMemPool* const _work_pool;
    MemPool* const _append_pool;
    DiskCache* const _disk_cache;
    WriteMemoryGate* const _gate;

    // Serialises writes, truncations and uploads of the staged data, so that no write changes
    // a buffer an upload is sending.
    Mutex _write_mtx ACQUIRED_BEFORE(_mtx);
    mutable Mutex _mtx;
    CondVar _cv;  // on _mtx; broadcast when a block arrives or goes

    // State every job reads. Written under _mtx; atomic so that stat, metadata refreshes and
    // the writers read them without waiting for an upload that holds the handle's lock.
    std::atomic<TovfsFileOpType> _op_type;
    std::atomic<int64_t> _file_size;
    std::atomic<int64_t> _file_offset{-1};
    std::atomic<bool> _is_dirty{false};
    std::atomic<bool> _is_closing{false};
    std::atomic<int> _errno{0};  // background write failures; written under _mtx or atomically
    std::atomic<int64_t> _file_version{0};
    WaitCounter _counter;  // tasks of this handle currently running; has its own lock
    std::atomic<int> _writers_waiting{0};
    std::atomic<Clock::rep> _writer_wait_tp{0};  // steady-clock ticks of the last wait

    // Reader: the block cache, the read-ahead state and the object version it was read from.
    int64_t _seq_read_count GUARDED_BY(_mtx) = 0;
    int64_t _seq_read_bytes GUARDED_BY(_mtx) = 0;
    int64_t _max_read_offset GUARDED_BY(_mtx) = 0;
    int64_t _max_cached_part_number GUARDED_BY(_mtx) = 0;
    BufferMap _read_buffer_map GUARDED_BY(_mtx);  // null value: loading
    // Loaded blocks no read has used yet; one dropped from here unread was loaded for nothing.
    std::set<int64_t> _unread_blocks GUARDED_BY(_mtx);
    std::map<int64_t, std::shared_ptr<ReadTask>> _read_task_map GUARDED_BY(_mtx);
    std::string _read_etag GUARDED_BY(_mtx);
    time_t _read_last_modified GUARDED_BY(_mtx) = 0;
    Clock::time_point _last_read_time GUARDED_BY(_mtx){};  // zero: never read
    const char* _last_stale_reason GUARDED_BY(_mtx) = "";
    std::atomic<int> _read_errno{0};  // read-ahead failures
    // The entity tag of the version the disk cache serves reads from; unlike _read_etag it
    // survives drops of the block cache, so that the handle never goes back to an older one.
    std::string _disk_etag GUARDED_BY(_mtx);
    std::atomic<bool> _disk_probed{false};  // probe_disk_version ran

    // Staging and upload: the memory image or the streamed parts, the multipart upload they go
    // to, and the private task queue that close and flush run themselves. Changed with
    // _write_mtx held as well, where a write or an upload is under way.
    std::string _upload_id GUARDED_BY(_mtx);
    std::string _upload_key GUARDED_BY(_mtx);
    int64_t _upload_size GUARDED_BY(_mtx) = 0;
    time_t _upload_started_at GUARDED_BY(_mtx) = 0;
    BufferPtr _write_buffer GUARDED_BY(_mtx);
    // A streaming upload was completed by a flush while descriptors stayed open: later writes
    // cannot join it and are refused.
    bool _sealed GUARDED_BY(_mtx) = false;
    // Data were written (or the size set) since the open or the last upload by a flush. A flush
    // without it leaves the upload to the release: a descriptor closed before any write (the
    // shell's copy after a redirection, dd's after dup2) must not store an empty object that a
    // crash would leave behind.
    bool _written GUARDED_BY(_mtx) = false;
    int64_t _seq_write_count GUARDED_BY(_mtx) = 0;
    int64_t _seq_write_bytes GUARDED_BY(_mtx) = 0;
    bool _memory_file_inited GUARDED_BY(_mtx) = false;
    std::vector<BufferPtr> _memory_file GUARDED_BY(_mtx);
    std::vector<sdk::part_t> _part_etags GUARDED_BY(_mtx);
    std::deque<TaskPtr> _task_queue GUARDED_BY(_mtx);
    // A flush of the last open uploaded the file (written under _mtx).
    std::atomic<bool> _flush_uploaded{false};

    // Append: the appendable object's writer, made with the handle; has its own lock.
    std::unique_ptr<OpsAppend> _ops_append;

    // Window: the windowed part writer, made with the handle and active once a write stream
    // with cfg._write_ahead_window > 0 reaches it; has its own lock. Called without _mtx held,
    // except import, release and the single-part query.
    std::unique_ptr<OpsWrite> _ops_write;
};

}  // namespace zarvo::tov::tovfs2
