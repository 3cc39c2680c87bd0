// Store procedures above one ITovClient: one-line forwarders for single-object calls, the paged
// listing used by directory listing, bring-up and renames, and bucket bring-up itself. Called from
// FUSE workers, task workers and (for bring-up) the FUSE init callback. Its only state is the
// gate that the forwarders writing a key pass (tov/key_gate.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tov/key_gate.h"
#include "tov/tov_client.h"

namespace zarvo::tov::tovfs2 {

class TovClientImpl;

// "FLAT", "HIERARCHY", "HIERARCHY_XH" or "UNKNOWN".
const char* bucket_type_str(int type);

// The endpoint a bucket in region `location` must be reached through when the configured
// endpoint is `endpoint`, or nothing when the endpoint already points there or no region is
// named. `endpoint` must carry the official domain suffix.
std::optional<std::string> relocated_endpoint(const std::string& endpoint,
                                              const std::string& location);

// The bring-up warning about multipart uploads in progress under `prefix` of `bucket` (left by a
// daemon that was killed mid-write, or being written by another client): how many ("at least" when
// the page was `truncated`), the first `max_shown` keys with their upload ids, and how to clean
// them up.
std::string pending_uploads_message(const std::string& bucket, const std::string& prefix,
                                    const std::vector<PendingUpload>& uploads, bool truncated,
                                    size_t max_shown);

class TovOps {
  public:
    explicit TovOps(ITovClient* client) : _client(client) {}

    ITovClient* client() const { return _client; }

    int head_bucket(int* bucket_type) { return _client->head_bucket(bucket_type); }
    int create_bucket() { return _client->create_bucket(); }
    Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) {
        return _client->head_object(key, meta, is_dir_obj, is_prefix);
    }
    int get_obj_range(const std::string& key, std::string& data, uint64_t offset, uint64_t length) {
        return _client->get_object(key, offset, length, &data);
    }
    int get_obj_range(const std::string& key, char* buffer, uint64_t offset, uint64_t length,
                      ObjectMetaData* meta) {
        return _client->get_object(key, offset, length, buffer, meta);
    }
    int create_object(const std::string& key, unsigned mode, unsigned uid, unsigned gid,
                      const std::string& content) {
        KeyGate::Pass pass = _gate.pass(key);
        return _client->put_object(key, content, mode, uid, gid);
    }
    int put_object(const std::string& key, const char* data, uint64_t size,
                   const ObjectMetaData* meta = nullptr) {
        KeyGate::Pass pass = _gate.pass(key);
        return _client->put_object(key, data, size, meta);
    }
    int append_object(const std::string& key, const char* data, uint64_t size, int64_t offset,
                      int64_t* next_offset, const ObjectMetaData* meta = nullptr) {
        KeyGate::Pass pass = _gate.pass(key);
        return _client->append_object(key, data, size, offset, next_offset, meta);
    }
    int delete_object(const std::string& key) {
        KeyGate::Pass pass = _gate.pass(key);
        return _client->delete_object(key);
    }
    int abort_multipart_upload(const std::string& key, const std::string& upload_id) {
        return _client->abort_multipart_upload(key, upload_id);
    }
    int rename(const std::string& src, const std::string& dst) {
        KeyGate::Pass pass = _gate.pass(src, dst);
        return _client->rename_object(src, dst);
    }
    // Orders the requests above that write one key with an upload that holds it.
    KeyGate& gate() { return _gate; }

    // Lists from `marker` in pages of at most 1000 until `max_keys` entries are collected
    // (max_keys <= 0: to the end). On return `marker` is where to continue, empty when the
    // listing is complete. Common prefixes go to `common_prefixes`, or into `items` when it is
    // null; `stats` (may be null) receives one stat per key. Entries of pages read before a
    // failure stay in the vectors.
    int list_objects(const std::string& prefix, int max_keys, std::string& marker,
                     const char* delimiter, std::vector<std::string>* items,
                     std::vector<std::string>* common_prefixes, std::vector<ObjectStat>* stats);
    // One page of a directory's children (delimiter "/"): keys first, then common prefixes.
    int list_subitems(const std::string& prefix, int max_keys, std::vector<std::string>* items);

    // Brings the store side up once, before the first request: credentials, client, region,
    // bucket type, prefix check. Failures are printed to standard error and logged; the caller
    // ends the process on a non-zero result.
    int init_tov(TovClientImpl* impl);
    // Points cfg._endpoint at the bucket's region when tov.fs.region.auto asks for it.
    int locate_bucket_region(TovClientImpl* impl);

  private:
    int check_prefix_by_listing(const std::string& prefix);
    int check_prefix_by_head(TovClientImpl* impl, const std::string& prefix);

    ITovClient* _client;  // set once at construction
    KeyGate _gate;
};

// The process-wide TovOps over g_tov_impl, created by the entry point before mounting.
extern TovOps* g_tov_ops;

}  // namespace zarvo::tov::tovfs2
