/*
 * Each changing request goes to the wrapped client first; its keys' blocks are then dropped
 * whatever the result code, and that code is returned unchanged. Dropping after the request, not
 * before, also removes any block a concurrent read stored while the request was under way.
 */
#include "data/disk_cache_client.h"

namespace zarvo::tov::tovfs2 {

int DiskCacheClient::put_object(const std::string& key, const std::string& content, unsigned mode,
                                unsigned uid, unsigned gid) {
    const int rc = _inner->put_object(key, content, mode, uid, gid);
    _cache->drop(key);
    return rc;
}

int DiskCacheClient::put_object(const std::string& key, const char* data, uint64_t size,
                                const ObjectMetaData* meta) {
    const int rc = _inner->put_object(key, data, size, meta);
    _cache->drop(key);
    return rc;
}

int DiskCacheClient::append_object(const std::string& key, const char* data, uint64_t size,
                                   int64_t offset, int64_t* next_offset,
                                   const ObjectMetaData* meta) {
    const int rc = _inner->append_object(key, data, size, offset, next_offset, meta);
    _cache->drop(key);
    return rc;
}

int DiskCacheClient::delete_object(const std::string& key) {
    const int rc = _inner->delete_object(key);
    _cache->drop(key);
    return rc;
}

int DiskCacheClient::complete_multipart_upload(
    const std::string& key, const std::string& upload_id,
    const std::vector<std::pair<int, std::string>>& parts, const ObjectMetaData* meta) {
    const int rc = _inner->complete_multipart_upload(key, upload_id, parts, meta);
    _cache->drop(key);
    return rc;
}

int DiskCacheClient::rename_object(const std::string& src, const std::string& dst) {
    // A key ending in "/" renames a whole directory on hierarchical buckets.
    const int rc = _inner->rename_object(src, dst);
    // Both names go: the source no longer holds that object and the destination was replaced. A
    // key ending in "/" drops everything below it.
    _cache->drop(src);
    _cache->drop(dst);
    return rc;
}

int DiskCacheClient::rename_batch(std::vector<RenamePair>* pairs, const std::atomic<bool>* cancel) {
    const int rc = _inner->rename_batch(pairs, cancel);
    // Walks *pairs as the inner call left it, dropping every pair whether or not its own rename
    // succeeded.
    for (const RenamePair& p : *pairs) {
        _cache->drop(p.src);
        _cache->drop(p.dst);
    }
    return rc;
}

}  // namespace zarvo::tov::tovfs2
