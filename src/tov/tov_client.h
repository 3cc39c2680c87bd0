// The filesystem's narrow interface to the object store. Everything above the store adapter
// (inode cache, file handles, tasks, Fs) talks to the store only through ITovClient, so that unit
// tests can substitute an in-memory fake. Implementations are called from any thread at any time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/err.h"

namespace zarvo::tov::sdk {
class ObjectMetaData;
}  // namespace zarvo::tov::sdk

namespace zarvo::tov::tovfs2 {

using sdk::ObjectMetaData;

// Maps a store HTTP status to a negative errno. 0 (no HTTP answer) and every status not listed
// become -EIO.
int status_to_errno(int status);

// What a listing tells about one object, besides its key.
struct ObjectStat {
    int64_t size = 0;
    time_t mtime = 0;     // last modified, seconds
    bool is_dir = false;  // the key ends with "/" (a directory marker)
    std::string etag;     // entity tag without its quotes, as a HEAD gives it; may be empty
};

// One page of a listing.
struct ListResult {
    std::vector<std::string> keys;             // object keys, in service order
    std::vector<std::string> common_prefixes;  // sub-directories when a delimiter was given
    std::vector<ObjectStat> stats;             // one entry per key, same order
    std::string next_marker;                   // marker for the next page
    bool truncated = false;                    // more entries follow
};

// A multipart upload started and neither completed nor aborted.
struct PendingUpload {
    std::string key;
    std::string upload_id;
};

// One key move of a batch rename. err: 0 = still to do or done, else a negative errno.
struct RenamePair {
    std::string src;
    std::string dst;
    int err = 0;
};

// Every int result is 0 (or a byte count where noted) on success, a negative errno on failure.
class ITovClient {
  public:
    virtual ~ITovClient() = default;

    // Stores the bucket type (a BucketType value) into *bucket_type when given.
    virtual int head_bucket(int* bucket_type) = 0;
    virtual int create_bucket() = 0;
    virtual int get_bucket_location(std::string* location) = 0;
    // Looks up key as an object, a directory object (marker "key/" on flat buckets) or, on flat
    // buckets, a mere prefix of other keys. meta may be null.
    virtual Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                            bool& is_prefix) = 0;
    // One listing page. max_keys <= 0 sends no maximum; delimiter may be null.
    virtual int list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                             const char* delimiter, ListResult* result) = 0;
    virtual int get_object(const std::string& key, uint64_t offset, uint64_t length,
                           std::string* data) = 0;
    // Reads into buffer (capacity length); returns the number of bytes written.
    virtual int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                           ObjectMetaData* meta) = 0;
    // Creates an object with filesystem metadata; a directory mode makes it a "key/" marker.
    virtual int put_object(const std::string& key, const std::string& content, unsigned mode,
                           unsigned uid, unsigned gid) = 0;
    // meta (may be null): the user metadata and content type the object is stored with.
    virtual int put_object(const std::string& key, const char* data, uint64_t size,
                           const ObjectMetaData* meta) = 0;
    // offset <= 0 creates a new appendable object, stored with meta (may be null).
    virtual int append_object(const std::string& key, const char* data, uint64_t size,
                              int64_t offset, int64_t* next_offset, const ObjectMetaData* meta) = 0;
    virtual int delete_object(const std::string& key) = 0;
    virtual int abort_multipart_upload(const std::string& key, const std::string& upload_id) = 0;
    virtual int init_multipart_upload(const std::string& key, const ObjectMetaData* meta,
                                      std::string* upload_id) = 0;
    virtual int upload_part(const std::string& key, const std::string& upload_id, int part_number,
                            const char* data, uint64_t size, std::string* etag) = 0;
    // meta: the user metadata of the object made (the store takes it with the completion, not
    // when the upload begins); may be null.
    virtual int complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                          const std::vector<std::pair<int, std::string>>& parts,
                                          const ObjectMetaData* meta = nullptr) = 0;
    virtual int rename_object(const std::string& src, const std::string& dst) = 0;
    // Renames pairs one after another; returns the number of failed or skipped pairs, or -EINTR
    // when *cancel became true before a pending pair.
    virtual int rename_batch(std::vector<RenamePair>* pairs, const std::atomic<bool>* cancel);
};

}  // namespace zarvo::tov::tovfs2

template <>
struct fmt::formatter<zarvo::tov::tovfs2::Err> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const zarvo::tov::tovfs2::Err& err, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(err.to_string(), ctx);
    }
};
