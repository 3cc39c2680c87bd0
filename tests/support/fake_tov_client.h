// An in-memory ITovClient with the semantics of a flat bucket, for unit tests of everything above
// the store adapter: objects with user metadata, "dir/" markers, prefix-only directories, paged
// listings with a delimiter, multipart uploads (parts checked by entity tag at completion, the
// uploads in progress counted), per-operation request counters and injected failures. Thread-safe.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/cfg.h"
#include "tov/tov_client.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::test {

using tovfs2::Err;
using tovfs2::ListResult;

class FakeTovClient : public tovfs2::ITovClient {
  public:
    enum Op {
        kHead,
        kList,
        kGet,
        kPut,
        kDelete,
        kRename,
        kInitMultipart,
        kUploadPart,
        kCompleteMultipart,
        kAbortMultipart,
        kAppend,
        kOpCount
    };

    struct Object {
        std::string data;
        std::map<std::string, std::string> user_meta;
        time_t mtime = 1700000000;
        std::string object_type;  // empty: absent
    };

    // Test set-up; keys ending in "/" are directory markers.
    void add(const std::string& key, Object obj);
    void add(const std::string& key, const std::string& data = "",
             std::map<std::string, std::string> user_meta = {});
    bool exists(const std::string& key) const;
    size_t object_count() const;
    // The object's bytes, or nothing when it does not exist.
    std::optional<std::string> data(const std::string& key) const;
    // Multipart uploads started and neither completed nor aborted.
    size_t uploads_in_progress() const;

    // Requests made so far, by operation.
    int count(Op op) const { return _counts[op].load(); }
    void reset_counts();
    // The next `times` calls of op fail with `err` (a negative errno).
    void fail(Op op, int err, int times = 1);
    // Runs at the start of every head_object, outside the fake's lock.
    void set_head_hook(std::function<void()> hook);

    int head_bucket(int* bucket_type) override;
    int create_bucket() override { return 0; }
    int get_bucket_location(std::string* location) override;
    Err head_object(const std::string& key, tovfs2::ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) override;
    int list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                     const char* delimiter, ListResult* result) override;
    int get_object(const std::string& key, uint64_t offset, uint64_t length,
                   std::string* data) override;
    int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                   tovfs2::ObjectMetaData* meta) override;
    int put_object(const std::string& key, const std::string& content, unsigned mode, unsigned uid,
                   unsigned gid) override;
    int put_object(const std::string& key, const char* data, uint64_t size,
                   const tovfs2::ObjectMetaData* meta) override;
    // offset <= 0 creates the object anew; any other offset must be its length, else -EAGAIN
    // (the store's offset mismatch). Counted as kAppend.
    int append_object(const std::string& key, const char* data, uint64_t size, int64_t offset,
                      int64_t* next_offset, const tovfs2::ObjectMetaData* meta) override;
    int delete_object(const std::string& key) override;
    // Unknown upload ids (or an id used with another key) fail with -ENOENT; a completion
    // listing a part out of order, not uploaded, or with another entity tag fails with -EINVAL.
    int abort_multipart_upload(const std::string& key, const std::string& upload_id) override;
    int init_multipart_upload(const std::string& key, const tovfs2::ObjectMetaData* meta,
                              std::string* upload_id) override;
    int upload_part(const std::string& key, const std::string& upload_id, int part_number,
                    const char* data, uint64_t size, std::string* etag) override;
    // The user metadata of the object comes with the completion, as the store takes it.
    int complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                  const std::vector<std::pair<int, std::string>>& parts,
                                  const tovfs2::ObjectMetaData* meta = nullptr) override;
    int rename_object(const std::string& src, const std::string& dst) override;

  private:
    // Counts the request and returns an injected failure, or 0.
    int begin(Op op);
    void fill_meta(const Object& obj, tovfs2::ObjectMetaData* meta) const;

    struct Upload {
        std::string key;
        std::map<int, std::pair<std::string, std::string>> parts;  // number -> (etag, data)
    };

    mutable std::mutex _mtx;
    std::map<std::string, Object> _objects;  // guarded by _mtx
    std::map<std::string, Upload> _uploads;  // guarded by _mtx; by upload id
    uint64_t _next_upload_id = 1;            // guarded by _mtx
    int _fail_err[kOpCount] = {};            // guarded by _mtx
    int _fail_times[kOpCount] = {};          // guarded by _mtx
    std::function<void()> _head_hook;        // guarded by _mtx
    std::atomic<int> _counts[kOpCount] = {};
};

// Points g_tov_ops at a fresh fake store and restores g_tov_ops and the configuration values that
// tests change (expiry times, read-only flag, mount mode) when it goes out of scope.
class FakeStoreScope {
  public:
    FakeStoreScope();
    ~FakeStoreScope();
    FakeStoreScope(const FakeStoreScope&) = delete;
    FakeStoreScope& operator=(const FakeStoreScope&) = delete;

    FakeTovClient client;

  private:
    tovfs2::TovOps _ops{&client};
    tovfs2::TovOps* _saved_ops;
    int _meta_expires;
    int _dir_expires;
    bool _read_only;
    mode_t _mount_mode;
    std::string _bucket_prefix;
};

}  // namespace zarvo::tov::test
