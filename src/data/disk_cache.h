// DiskCache: object data kept in a local directory (tov.fs.cache_dir), so that data read again
// after the page cache and the block cache let go of it, or after a remount, come from the local
// disk instead of the store. File handles and their read tasks call it from any thread; the
// store client wrapper (DiskCacheClient) drops what this mount changes.
//
// Entries are blocks of one object version: block n of the object (bucket, key, entity tag,
// size) is the file data/XX/ID.n, where ID is a digest of the version and XX its first two
// digits. A block file holds a header (magic, the version it belongs to, the block's length and
// one CRC-32 per 64 KiB chunk, itself checked by a CRC) and the block's bytes. It is written
// under a temporary name, synced and renamed, so a name is only ever seen complete; a header,
// size or chunk sum found wrong when read drops the block, which is then read from the store.
// The index of the blocks (their sizes and use order) lives in memory and is rebuilt from the
// directory when the cache opens; temporary files a killed daemon left are removed then.
//
// Space: every block is counted at its size on disk, and room is reserved (the least recently
// used blocks evicted) before a block is written, so the directory stays within the capacity.
// A lock file (flock) keeps a second daemon out of the directory. A block being filled from the
// store is filled once: other readers of it wait for that fill and then read it from the disk.
// Any failure of the disk (ENOSPC, EIO) makes that read or store a miss, logged once until the
// disk works again; it never fails a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace zarvo::tov::tovfs2 {

// An object version whose blocks the cache may hold.
struct CachedObject {
    std::string key;    // object key in the mounted bucket
    std::string etag;   // entity tag; empty: the version is unknown and nothing is cached
    int64_t size = -1;  // object size in bytes
};

class DiskCache {
  public:
    struct Options {
        std::string dir;  // must exist
        std::string bucket;
        int64_t capacity = 10LL << 30;
        int64_t block_size = 4LL << 20;
    };
    struct Stats {
        int64_t bytes = 0;   // held, at their size on disk
        int64_t blocks = 0;  // held
        int64_t capacity = 0;
    };

    // Takes the directory's lock, removes half-written files, rebuilds the index and caps the
    // capacity at the free space of the directory's filesystem (with what the cache holds
    // already) less 5 %. Null with a message in *error when another process holds the lock or
    // the directory cannot be used.
    static std::unique_ptr<DiskCache> open(const Options& options, std::string* error);
    ~DiskCache();
    DiskCache(const DiskCache&) = delete;
    DiskCache& operator=(const DiskCache&) = delete;

    int64_t block_size() const { return _block_size; }
    // The length of block `block` (counted from 1) of obj; 0 past its end.
    int64_t block_length(const CachedObject& obj, int64_t block) const;
    Stats stats() const EXCLUDES(_mtx);

    // Copies `len` bytes at `offset` within block `block` of obj into dst: true on a hit. A miss,
    // a damaged block (dropped) and a failing disk give false.
    bool read(const CachedObject& obj, int64_t block, int64_t offset, int64_t len, char* dst)
        EXCLUDES(_mtx);
    // Whether any block of the object at `key` with `size` bytes is held, of whatever version:
    // learning the version may then save reading from the store.
    bool holds(const std::string& key, int64_t size) const EXCLUDES(_mtx);

    // One reader's fill of one block from the store. The first reader of a block owns its fill;
    // later ones wait in begin_fill until it ended and then read the block from the cache. A
    // block held already (kept since the caller's read missed it) is not filled either.
    class Fill {
      public:
        Fill() = default;
        Fill(Fill&& other) noexcept;
        Fill& operator=(Fill&& other) noexcept;
        ~Fill();
        // This reader fetches the block; false: another fill of it ended meanwhile.
        bool owner() const { return _state != nullptr; }

      private:
        friend class DiskCache;
        struct State;
        void end();

        DiskCache* _cache = nullptr;
        std::shared_ptr<State> _state;
    };
    Fill begin_fill(const CachedObject& obj, int64_t block) EXCLUDES(_mtx);

    // Keeps block `block` of obj: `len` bytes, the block's whole length. obj is the version the
    // store's answer named. With `fill`, nothing is kept when the key changed since the fill
    // began (its blocks were dropped meanwhile). Never fails a caller: a refusal or a disk error
    // only means the block is not kept.
    void store(const CachedObject& obj, int64_t block, const char* data, int64_t len,
               const Fill* fill = nullptr) EXCLUDES(_mtx);

    // Drops every block of the key, of every version; a key ending in "/" drops every key below
    // it as well (a directory renamed or removed as a whole).
    void drop(const std::string& key) EXCLUDES(_mtx);

    // The file name of a block, relative to the cache directory (tests).
    std::string block_path(const CachedObject& obj, int64_t block) const;

    // Chunk the block sums cover.
    static constexpr int64_t kChunk = 64 << 10;
    // Sizes are counted in units of the filesystem's usual block.
    static constexpr int64_t kDiskUnit = 4096;

  private:
    struct Entry {
        std::string object;  // bucket '\0' key: the index of blocks by key
        int64_t object_size = 0;
        int64_t disk_bytes = 0;
        std::list<std::string>::iterator lru;
    };

    DiskCache(const Options& options, int lock_fd);
    // Scans the directory at open; removes temporary and damaged files.
    void rebuild() EXCLUDES(_mtx);
    std::string object_name(const std::string& key) const;
    std::string entry_name(const CachedObject& obj, int64_t block) const;
    std::string path_of(const std::string& name) const;
    void add_entry(const std::string& name, Entry entry) REQUIRES(_mtx);
    // Removes the entry from the index; the caller unlinks its file.
    void forget(const std::string& name) REQUIRES(_mtx);
    // Evicts least recently used blocks until `need` more bytes fit; false when they cannot.
    bool make_room(int64_t need, std::vector<std::string>* victims) REQUIRES(_mtx);
    void remove_files(const std::vector<std::string>& names);
    // Drops a block found damaged or unreadable.
    void drop_entry(const std::string& name, const char* why) EXCLUDES(_mtx);
    // Log a failure to store the first time after a success (quieter afterwards), and a
    // failure to read the first time.
    void note_store_failure(int err) EXCLUDES(_mtx);
    void note_read_failure(int err);

    const std::string _dir;
    const std::string _bucket;
    const int64_t _block_size;
    int64_t _capacity;  // set at open
    const int _lock_fd;

    mutable Mutex _mtx;
    CondVar _fill_cv;  // on _mtx: a fill ended
    std::unordered_map<std::string, Entry> _entries GUARDED_BY(_mtx);
    std::list<std::string> _lru GUARDED_BY(_mtx);  // most recently used first
    // bucket '\0' key -> names of its blocks; ordered, so that a prefix is one range.
    std::map<std::string, std::set<std::string>> _by_object GUARDED_BY(_mtx);
    int64_t _held GUARDED_BY(_mtx) = 0;      // bytes of the indexed blocks
    int64_t _reserved GUARDED_BY(_mtx) = 0;  // bytes of blocks being written
    std::unordered_map<std::string, std::shared_ptr<Fill::State>> _fills GUARDED_BY(_mtx);
    bool _store_failing GUARDED_BY(_mtx) = false;
    uint64_t _temp_serial GUARDED_BY(_mtx) = 0;
    std::atomic<bool> _read_failing{false};
};

// The disk cache of the process, opened at start-up when tov.fs.cache_dir is set; null otherwise.
extern DiskCache* g_disk_cache;

}  // namespace zarvo::tov::tovfs2
