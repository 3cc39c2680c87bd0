// The store client of a mount with a disk cache: forwards every request to the real client and,
// for each one that changes an object (a write, an append, a completed upload, a delete, a
// rename), drops the disk cache's blocks of the keys it touched, so that nothing this mount
// replaced is served again. Called from any thread, like the client it wraps.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "data/disk_cache.h"
#include "tov/tov_client.h"

namespace zarvo::tov::tovfs2 {

class DiskCacheClient : public ITovClient {
  public:
    DiskCacheClient(ITovClient* inner, DiskCache* cache) : _inner(inner), _cache(cache) {}

    int head_bucket(int* bucket_type) override { return _inner->head_bucket(bucket_type); }
    int create_bucket() override { return _inner->create_bucket(); }
    int get_bucket_location(std::string* location) override {
        return _inner->get_bucket_location(location);
    }
    Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) override {
        return _inner->head_object(key, meta, is_dir_obj, is_prefix);
    }
    int list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                     const char* delimiter, ListResult* result) override {
        return _inner->list_objects(prefix, max_keys, marker, delimiter, result);
    }
    int get_object(const std::string& key, uint64_t offset, uint64_t length,
                   std::string* data) override {
        return _inner->get_object(key, offset, length, data);
    }
    int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                   ObjectMetaData* meta) override {
        return _inner->get_object(key, offset, length, buffer, meta);
    }
    int abort_multipart_upload(const std::string& key, const std::string& upload_id) override {
        return _inner->abort_multipart_upload(key, upload_id);
    }
    int init_multipart_upload(const std::string& key, const ObjectMetaData* meta,
                              std::string* upload_id) override {
        return _inner->init_multipart_upload(key, meta, upload_id);
    }
    int upload_part(const std::string& key, const std::string& upload_id, int part_number,
                    const char* data, uint64_t size, std::string* etag) override {
        return _inner->upload_part(key, upload_id, part_number, data, size, etag);
    }

    // The changing requests. A failed one may still have changed the object (its answer was
    // lost), so the blocks go either way.
    int put_object(const std::string& key, const std::string& content, unsigned mode, unsigned uid,
                   unsigned gid) override;
    int put_object(const std::string& key, const char* data, uint64_t size,
                   const ObjectMetaData* meta) override;
    int append_object(const std::string& key, const char* data, uint64_t size, int64_t offset,
                      int64_t* next_offset, const ObjectMetaData* meta) override;
    int delete_object(const std::string& key) override;
    int complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                  const std::vector<std::pair<int, std::string>>& parts,
                                  const ObjectMetaData* meta = nullptr) override;
    int rename_object(const std::string& src, const std::string& dst) override;
    int rename_batch(std::vector<RenamePair>* pairs, const std::atomic<bool>* cancel) override;

  private:
    ITovClient* const _inner;
    DiskCache* const _cache;
};

}  // namespace zarvo::tov::tovfs2
