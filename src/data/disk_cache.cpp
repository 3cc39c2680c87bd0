// DiskCache: the index, reads, stores and eviction. Opening and the rebuild of the index from the
// directory are in disk_cache_open.cpp.
#include "data/disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/metrics.h"
#include "common/util.h"
#include "data/disk_cache_block.h"
#include "data/disk_cache_io.h"

namespace zarvo::tov::tovfs2 {

DiskCache* g_disk_cache = nullptr;

namespace {

// A reader waits this long for another reader's fill of a block before it fetches the block
// itself.
constexpr auto kFillWait = std::chrono::seconds(60);
// Bytes of a block file read at once to find its header.
constexpr size_t kHeaderProbe = 4096;
// Chunks read with one call and then summed.
constexpr int64_t kChunksPerRead = 4;

}  // namespace

// Shared by the Fill and the cache's _fills map, so drop can mark a fill cancelled while its
// reader still holds it, and end can tell whether the map still points at this same fill.
struct DiskCache::Fill::State {
    std::string name;        // the block's entry
    std::string object;      // bucket '\0' key
    bool cancelled = false;  // guarded by the cache's _mtx: the key's blocks were dropped
};

DiskCache::DiskCache(const Options& options, int lock_fd)
    : _dir(options.dir),
      _bucket(options.bucket),
      _block_size(options.block_size),
      _capacity(options.capacity),
      _lock_fd(lock_fd) {}

DiskCache::~DiskCache() {
    if (_lock_fd >= 0) ::close(_lock_fd);  // releases the directory to the next mount
}

// Blocks count from 1. Example: block_size 4 MiB and size 10 MiB gives block 3 from 8 MiB, length
// 2 MiB, and block 4 length 0. Block 0 or a negative size also give 0.
int64_t DiskCache::block_length(const CachedObject& obj, int64_t block) const {
    if (block < 1 || obj.size < 0) return 0;
    const int64_t from = (block - 1) * _block_size;
    return from >= obj.size ? 0 : std::min(_block_size, obj.size - from);
}

DiskCache::Stats DiskCache::stats() const {
    MutexLock lock(_mtx);
    // Taken under _mtx so held bytes and entry count describe the same moment.
    return {_held, static_cast<int64_t>(_entries.size()), _capacity};
}

// The same bucket, NUL, key form as Entry::object and Fill::State::object, so _by_object lookups
// and drop's prefix test compare like with like.
std::string DiskCache::object_name(const std::string& key) const {
    std::string name = _bucket;
    name.push_back('\0');
    return name + key;
}

std::string DiskCache::entry_name(const CachedObject& obj, int64_t block) const {
    return cache_entry_name(_bucket, obj.key, obj.etag, obj.size, block);
}

std::string DiskCache::block_path(const CachedObject& obj, int64_t block) const {
    return std::string(kCacheDataDir) + "/" + entry_name(obj, block);
}

std::string DiskCache::path_of(const std::string& name) const {
    return _dir + "/" + kCacheDataDir + "/" + name;
}

// Caller holds _mtx and has checked that name is absent. The entry becomes most recently used, and
// its stored list iterator lets read and forget move or erase it without a search.
void DiskCache::add_entry(const std::string& name, Entry entry) {
    _lru.push_front(name);
    entry.lru = _lru.begin();
    _held += entry.disk_bytes;
    _by_object[entry.object].insert(name);
    _entries.emplace(name, std::move(entry));
}

// Undoes add_entry and leaves the file alone; an unknown name is a no-op.
void DiskCache::forget(const std::string& name) {
    auto it = _entries.find(name);
    if (it == _entries.end()) return;
    _held -= it->second.disk_bytes;
    _lru.erase(it->second.lru);
    if (auto obj = _by_object.find(it->second.object); obj != _by_object.end()) {
        obj->second.erase(name);
        if (obj->second.empty()) _by_object.erase(obj);
    }
    _entries.erase(it);
}

// Evicts from the least recently used end until held + reserved + need fits. Example: capacity
// 100, held 90, reserved 5, need 10 evicts until held is at most 85. It can still fail after
// emptying the list if reserved bytes leave too little. Callers unlink the victims after
// unlocking.
bool DiskCache::make_room(int64_t need, std::vector<std::string>* victims) {
    if (need > _capacity) return false;
    while (_held + _reserved + need > _capacity && !_lru.empty()) {
        const std::string victim = _lru.back();
        forget(victim);
        victims->push_back(victim);
    }
    return _held + _reserved + need <= _capacity;
}

void DiskCache::remove_files(const std::vector<std::string>& names) {
    for (const std::string& name : names) ::unlink(path_of(name).c_str());
}

// The index entry goes first; if another thread already forgot the name, nothing is logged or
// unlinked.
void DiskCache::drop_entry(const std::string& name, const char* why) {
    {
        MutexLock lock(_mtx);
        if (!_entries.count(name)) return;
        forget(name);
    }
    LOG_WARN("[DISK_CACHE] block {} dropped, read from the store instead: {}", name, why);
    ::unlink(path_of(name).c_str());
}

// Any indexed block of the key with this object size counts; the etag is not compared.
bool DiskCache::holds(const std::string& key, int64_t size) const {
    MutexLock lock(_mtx);
    auto it = _by_object.find(object_name(key));
    if (it == _by_object.end()) return false;
    for (const std::string& name : it->second) {
        auto e = _entries.find(name);
        if (e != _entries.end() && e->second.object_size == size) return true;
    }
    return false;
}

bool DiskCache::read(const CachedObject& obj, int64_t block, int64_t offset, int64_t len,
                     char* dst) {
    const int64_t length = block_length(obj, block);
    // Untagged objects, empty ranges and ranges past the block's length never reach the disk.
    if (obj.etag.empty() || offset < 0 || len <= 0 || offset + len > length) return false;
    const std::string name = entry_name(obj, block);
    {
        MutexLock lock(_mtx);
        auto it = _entries.find(name);
        if (it == _entries.end()) {
            g_metrics.disk_cache_misses.inc();
            return false;
        }
        // The block becomes most recently used before the file is read without the lock. An
        // eviction meanwhile shows up below as a failed open, which is counted as a miss.
        _lru.splice(_lru.begin(), _lru, it->second.lru);
    }
    // Every failure from here drops the entry and its file, so later reads of this block go to the
    // store.
    auto miss = [&](const std::string& why) {
        drop_entry(name, why.c_str());
        g_metrics.disk_cache_misses.inc();
        return false;
    };
    const int fd = ::open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return miss(std::strerror(errno));
    ScopeGuard close_fd([fd] { ::close(fd); });

    // The header: usually within the first bytes read, else read again whole.
    std::vector<char> head(kHeaderProbe);
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) return miss(std::strerror(errno));
    // The header states its own length; when that exceeds the probe, the whole header is read
    // again.
    const uint32_t header_len = block_header_length(head.data(), static_cast<size_t>(got));
    if (header_len > static_cast<size_t>(got)) {
        head.resize(header_len);
        if (!pread_all(fd, head.data(), header_len, 0)) return miss("short header");
    }
    BlockHeader h;
    if (header_len == 0 || !decode_block_header(head.data(), header_len, &h)) {
        return miss("damaged header");
    }
    // Every identity field must match, so a file holding another object, version or block under
    // this name is never served.
    if (h.bucket != _bucket || h.key != obj.key || h.etag != obj.etag ||
        h.object_size != obj.size || h.block != block || h.length != length) {
        return miss("header of another block");
    }
    struct stat st {};
    // The file must be exactly header plus block data; anything longer or shorter is treated as
    // damaged.
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(header_len + length)) {
        return miss("size wrong");
    }

    // Whole chunks around the range, so that their sums can be checked; straight into dst
    // when the range is made of whole chunks.
    const int64_t chunk = h.chunk;
    // Example: chunk 65536, offset 100000, len 50000 gives chunks 1 to 2, from 65536, to 196608.
    // That range is unaligned, so a 131072-byte bounce buffer is used and the copy starts 34464
    // bytes in.
    const int64_t first = offset / chunk;
    const int64_t last = (offset + len - 1) / chunk;
    const int64_t from = first * chunk;
    const int64_t to = std::min((last + 1) * chunk, length);
    std::vector<char> bounce;
    char* buf = dst;
    if (from != offset || to != offset + len) {
        bounce.resize(static_cast<size_t>(to - from));
        buf = bounce.data();
    }
    // The whole range is asked of the disk at once; then a few chunks at a time are read, each
    // summed while it is still in the processor's cache.
    if (to - from > kChunksPerRead * chunk) {
        ::posix_fadvise(fd, header_len + from, to - from, POSIX_FADV_WILLNEED);
    }
    for (int64_t c = first; c <= last;) {
        // One pread per group of up to kChunksPerRead chunks; the block's last chunk may be
        // shorter, hence the min with length.
        const int64_t group_end = std::min(last + 1, c + kChunksPerRead);
        const int64_t at = c * chunk - from;
        const int64_t n = std::min(group_end * chunk, length) - c * chunk;
        if (!pread_all(fd, buf + at, static_cast<size_t>(n), header_len + c * chunk)) {
            const int err = errno;
            note_read_failure(err);
            return miss(err != 0 ? std::strerror(err) : "short read");
        }
        for (; c < group_end; ++c) {
            const int64_t piece = std::min(chunk, length - c * chunk);
            if (block_sum(buf + (c * chunk - from), static_cast<size_t>(piece)) !=
                h.sums[static_cast<size_t>(c)]) {
                return miss("checksum wrong");
            }
        }
    }
    if (buf != dst) std::memcpy(dst, buf + (offset - from), static_cast<size_t>(len));
    g_metrics.disk_cache_hits.inc();
    g_metrics.disk_cache_read_bytes.inc(static_cast<uint64_t>(len));
    return true;
}

// Allows one fill per block name. A later reader waits on _fill_cv up to kFillWait and then gets
// an empty Fill, as do untagged objects and blocks already indexed. Otherwise a new State is
// registered in _fills, and the returned Fill holds it until end.
DiskCache::Fill DiskCache::begin_fill(const CachedObject& obj, int64_t block) {
    Fill fill;
    if (obj.etag.empty()) return fill;
    const std::string name = entry_name(obj, block);
    UniqueLock lock(_mtx);
    const auto until = std::chrono::steady_clock::now() + kFillWait;
    bool waited = false;
    while (_fills.count(name)) {
        waited = true;
        if (_fill_cv.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    // Read it again when another fill ended meanwhile or kept it just before: a fill that found
    // nothing to wait for may have missed the block by a moment.
    if (waited || _entries.count(name)) return fill;
    auto state = std::make_shared<Fill::State>();
    state->name = name;
    state->object = object_name(obj.key);
    _fills[name] = state;
    fill._cache = this;
    fill._state = std::move(state);
    return fill;
}

// The moved-from Fill keeps no state, so its end is a no-op.
DiskCache::Fill::Fill(Fill&& other) noexcept
    : _cache(std::exchange(other._cache, nullptr)), _state(std::move(other._state)) {}

DiskCache::Fill& DiskCache::Fill::operator=(Fill&& other) noexcept {
    if (this != &other) {
        // Any fill this object still holds is released before taking the other's.
        end();
        _cache = std::exchange(other._cache, nullptr);
        _state = std::move(other._state);
    }
    return *this;
}

DiskCache::Fill::~Fill() { end(); }

// The map entry is erased only if it is still this fill's state. Every waiter in begin_fill is
// woken to check again.
void DiskCache::Fill::end() {
    if (!_state) return;
    {
        MutexLock lock(_cache->_mtx);
        auto it = _cache->_fills.find(_state->name);
        if (it != _cache->_fills.end() && it->second == _state) _cache->_fills.erase(it);
    }
    _cache->_fill_cv.notify_all();
    _state.reset();
    _cache = nullptr;
}

void DiskCache::store(const CachedObject& obj, int64_t block, const char* data, int64_t len,
                      const Fill* fill) {
    // Only whole blocks are kept: len must equal the block's full length.
    if (obj.etag.empty() || obj.size < 0 || len <= 0 || len != block_length(obj, block)) return;
    BlockHeader h;
    h.bucket = _bucket;
    h.key = obj.key;
    h.etag = obj.etag;
    h.object_size = obj.size;
    h.block = block;
    h.length = len;
    // The header carries sums over kChunk pieces of data, which read later checks; an empty header
    // means encoding failed.
    const std::string header = encode_block_header(std::move(h), data, kChunk);
    if (header.empty()) return;
    const int64_t need = cache_disk_bytes(static_cast<int64_t>(header.size()) + len);
    const std::string name = entry_name(obj, block);
    std::vector<std::string> victims;
    std::string temp;
    {
        MutexLock lock(_mtx);
        // A fill cancelled by drop, or a block already indexed, is not written.
        if (fill != nullptr && fill->_state && fill->_state->cancelled) return;
        if (_entries.count(name)) return;  // kept by another reader meanwhile
        const bool room = make_room(need, &victims);
        g_metrics.disk_cache_evictions.inc(victims.size());
        if (room) {
            // Reserved bytes count in make_room for other stores while this file is written
            // outside the lock; pid and serial make the temporary name unique.
            _reserved += need;
            temp = fmt::format("{}{}.{}.{}", name, kCacheTempMark, ::getpid(), ++_temp_serial);
        }
    }
    // Victims are removed even when no room was found.
    remove_files(victims);
    if (temp.empty()) return;

    const std::string temp_path = path_of(temp);
    const std::string final_path = path_of(name);
    const int err = write_block_file(temp_path, final_path, header, data, len);
    bool keep = err == 0;
    {
        MutexLock lock(_mtx);
        // The reservation is released whatever the outcome.
        _reserved -= need;
        if (keep && fill != nullptr && fill->_state && fill->_state->cancelled) keep = false;
        // If another store indexed this name meanwhile, keep stays true and the file written here
        // is left in place for that entry.
        if (keep && !_entries.count(name)) {
            Entry entry;
            entry.object = object_name(obj.key);
            entry.object_size = obj.size;
            entry.disk_bytes = need;
            add_entry(name, std::move(entry));
            if (_store_failing) {
                _store_failing = false;
                LOG_INFO("[DISK_CACHE] blocks are kept again in {}", _dir);
            }
        }
    }
    if (err != 0) {
        note_store_failure(err);
    } else if (!keep) {
        ::unlink(final_path.c_str());  // the key changed while it was written
    }
}

// Warns at the first failure of a run and logs later ones at debug, until a successful store
// clears the flag.
void DiskCache::note_store_failure(int err) {
    bool first;
    {
        MutexLock lock(_mtx);
        first = !_store_failing;
        _store_failing = true;
    }
    if (first) {
        LOG_WARN("[DISK_CACHE] cannot keep blocks in {}: {}; reads go to the store until it works",
                 _dir, std::strerror(err));
    } else {
        LOG_DEBUG("[DISK_CACHE] cannot keep a block in {}: {}", _dir, std::strerror(err));
    }
}

void DiskCache::note_read_failure(int err) {
    // The atomic exchange lets only the caller that first sets the flag log the warning.
    if (!_read_failing.exchange(true)) {
        LOG_WARN("[DISK_CACHE] cannot read blocks in {}: {}; such reads go to the store", _dir,
                 std::strerror(err));
    }
}

// A key ending in '/' drops every object whose name starts with it; for example "a/" drops "a/b"
// and "a/c/d". Any other key drops only that exact object. Fills of matching objects are marked
// cancelled, so their store discards the block.
void DiskCache::drop(const std::string& key) {
    const std::string object = object_name(key);
    const bool below = !key.empty() && key.back() == '/';
    auto matches = [&](const std::string& o) {
        return below ? o.compare(0, object.size(), object) == 0 : o == object;
    };
    std::vector<std::string> victims;
    {
        MutexLock lock(_mtx);
        // The loop seeks again after each object because forget erases the _by_object node once
        // its set empties; the names are copied for the same reason.
        for (auto it = _by_object.lower_bound(object); it != _by_object.end() && matches(it->first);
             it = _by_object.lower_bound(object)) {
            const std::set<std::string> names = it->second;
            for (const std::string& name : names) {
                forget(name);
                victims.push_back(name);
            }
        }
        for (auto& [name, state] : _fills) {
            if (matches(state->object)) state->cancelled = true;
        }
    }
    if (!victims.empty()) LOG_DEBUG("[DISK_CACHE] {} blocks of {} dropped", victims.size(), key);
    remove_files(victims);
}

}  // namespace zarvo::tov::tovfs2
