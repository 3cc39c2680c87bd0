// TovfsFileHandle and the disk cache (tov.fs.cache_dir): which object version the handle's reads
// may be served from, the direct reads that go through the cache block by block, and the blocks
// read from the store that the cache keeps.
//
// The version: the entity tag the handle's reads met (a GET's or a HEAD's answer), else the one
// the inode knows from a HEAD or a listing within the metadata lifetime. When none is known (a
// file this mount stored) but the cache holds blocks of the key at the handle's size, one HEAD
// (once per handle) learns it. Blocks read from the store are kept under the version their
// answer names, so the cache never holds bytes under another version than their own.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

std::optional<CachedObject> TovfsFileHandle::disk_object() {
    if (!_disk_cache) return std::nullopt;
    auto inode = get_inode();
    if (!inode || inode->is_unlinked() || inode->object_type() == ObjectType::APPEND) {
        return std::nullopt;
    }
    std::string key = inode->get_key();
    const std::string known = inode->version_etag();
    MutexLock lock(_mtx);
    const TovfsFileOpType type = _op_type.load();
    if (_is_dirty || type == TovfsFileOpType::Write ||
        (type == TovfsFileOpType::MemFile && _memory_file_inited)) {
        return std::nullopt;
    }
    if (_disk_etag.empty()) _disk_etag = known;
    if (_disk_etag.empty()) return std::nullopt;
    // Blocks served from the disk are of this version: a store answer of another one must be
    // seen as a change, which drops the block cache.
    if (_read_etag.empty()) _read_etag = _disk_etag;
    return CachedObject{std::move(key), _disk_etag, _file_size.load()};
}

void TovfsFileHandle::probe_disk_version(const TovfsInodePtr& inode, const std::string& key) {
    if (_disk_probed.exchange(true)) return;
    if (inode->is_unlinked() || inode->object_type() == ObjectType::APPEND ||
        !inode->version_etag().empty()) {
        return;
    }
    int64_t size;
    {
        MutexLock lock(_mtx);
        if (!_disk_etag.empty() || _is_dirty) return;
        size = _file_size;
    }
    if (!_disk_cache->holds(key, size)) return;
    LOG_DEBUG("[DISK_CACHE] version of {} unknown, blocks of its size held: HEAD", key);
    // The answer reaches this handle through the inode's check of its open handle.
    inode->refresh_attr(true);
}

bool TovfsFileHandle::disk_load(int64_t part, Buffer& data, DiskCache::Fill* fill) {
    auto obj = disk_object();
    if (!obj) return false;
    const int64_t len = _disk_cache->block_length(*obj, part);
    if (len <= 0 || len > static_cast<int64_t>(data.max_size())) return false;
    if (!_disk_cache->read(*obj, part, 0, len, data.data())) {
        *fill = _disk_cache->begin_fill(*obj, part);
        // Another reader filled it meanwhile, or failed to.
        if (fill->owner() || !_disk_cache->read(*obj, part, 0, len, data.data())) return false;
    }
    data.update_eof(static_cast<size_t>(len));
    return true;
}

void TovfsFileHandle::disk_keep(const std::string& key, const ObjectMetaData& meta, int64_t part,
                                const char* data, int64_t len, const DiskCache::Fill* fill) {
    if (!_disk_cache || len <= 0 || is_appendable_meta(meta) || !meta.has_etag()) return;
    // The answer's range names the object's size: "bytes FROM-TO/SIZE".
    if (meta.etag().empty() || meta.instance_length() < 0) return;
    _disk_cache->store({key, meta.etag(), meta.instance_length()}, part, data, len, fill);
}

int64_t TovfsFileHandle::disk_read(ReadBufferCtx& ctx, int64_t copied, off_t pos, int64_t remain,
                                   const std::string& key) {
    BufferPtr scratch = reply_scratch(ctx, pos, remain, key);
    if (!scratch) return -ENOMEM;
    const int64_t block = cfg._block_size;
    int64_t done = 0;
    while (done < remain) {
        const int64_t at = pos + done;
        const int64_t within = at % block;
        const int64_t want = std::min(remain - done, block - within);
        const int64_t got =
            disk_read_piece(at / block + 1, within, want, scratch->data() + done, key);
        if (got < 0) {
            LOG_WARN("failed to read object key={} offset={} length={} err={}", key, at, want, got);
            return got;
        }
        done += got;
        if (got < want) break;  // the object ends before the size the handle knows
    }
    scratch->update_eof(static_cast<size_t>(done));
    if (done > 0 || copied == 0) ctx.add_buffer(scratch, scratch->data(), done);
    direct_read_succeeded();
    return copied + done;
}

int64_t TovfsFileHandle::disk_read_piece(int64_t part, int64_t within, int64_t want, char* dst,
                                         const std::string& key) {
    DiskCache::Fill fill;
    if (auto obj = disk_object(); obj && within + want <= _disk_cache->block_length(*obj, part)) {
        if (_disk_cache->read(*obj, part, within, want, dst)) return want;
        fill = _disk_cache->begin_fill(*obj, part);
        if (!fill.owner() && _disk_cache->read(*obj, part, within, want, dst)) return want;
    }

    // The whole block, which the cache keeps: straight into dst when that is what was asked.
    const int64_t block = cfg._block_size;
    const int64_t from = (part - 1) * block;
    const bool whole = within == 0 && want == std::min(block, _file_size.load() - from);
    BufferPtr staging;
    char* buf = dst;
    if (!whole) {
        staging = _work_pool->get_buffer(block);
        if (!staging) return -ENOMEM;
        buf = staging->data();
    }
    ObjectMetaData meta;
    const int rc = get_range(key, buf, from, whole ? want : block, &meta);
    if (rc < 0) return rc;
    // A stale answer still serves this read, as a direct read's does, but is not kept.
    if (check_read_meta(meta)) disk_keep(key, meta, part, buf, rc, &fill);
    if (whole) return rc;
    const int64_t n = std::clamp<int64_t>(rc - within, 0, want);
    std::memcpy(dst, buf + within, static_cast<size_t>(n));
    _work_pool->release_buffer(staging);
    return n;
}

}  // namespace zarvo::tov::tovfs2
