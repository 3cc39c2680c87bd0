// An ITovClient decorator for tests: forwards every call to another ITovClient after applying the
// faults set for its operation (a held call, added latency, the next N calls failing, failing at
// random with a seeded generator). Tests set faults from their own thread while any number of
// threads call through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tov/tov_client.h"

namespace zarvo::tov::test {

class FaultyTovClient : public tovfs2::ITovClient {
  public:
    // Both get_object forms are kGet, both put_object forms kPut. rename_batch is the default
    // one of ITovClient and goes through rename_object, pair by pair.
    enum Op {
        kHeadBucket,
        kCreateBucket,
        kGetBucketLocation,
        kHead,
        kList,
        kGet,
        kPut,
        kAppend,
        kDelete,
        kAbortMultipart,
        kInitMultipart,
        kUploadPart,
        kCompleteMultipart,
        kRename,
        kOpCount
    };

    explicit FaultyTovClient(tovfs2::ITovClient& inner, uint64_t seed = 1);
    // Releases every hold and waits until no call is blocked any more.
    ~FaultyTovClient() override;
    FaultyTovClient(const FaultyTovClient&) = delete;
    FaultyTovClient& operator=(const FaultyTovClient&) = delete;

    // The next `times` calls of op fail with err (a negative errno) without reaching the inner
    // client.
    void fail_next(Op op, int err, int times = 1);
    // Each later call of op fails with err with the given probability (0 turns it off).
    void fail_randomly(Op op, int err, double probability);
    // Each later call of op waits this long before anything else happens to it.
    void add_latency(Op op, std::chrono::milliseconds delay);

    // From now on calls of op on key (the source key for kRename, the prefix for kList, "" for
    // the bucket operations) block until release(op, key).
    void hold(Op op, const std::string& key);
    // Lets the blocked calls and all later ones of op on key through.
    void release(Op op, const std::string& key);
    // Releases every hold; a test's clean-up calls it so that no call stays blocked.
    void release_all();
    // Calls of op on key blocked right now.
    int held(Op op, const std::string& key) const;
    // Waits until a call of op on key is blocked; false when none was within timeout.
    bool wait_held(Op op, const std::string& key, std::chrono::milliseconds timeout);

    int head_bucket(int* bucket_type) override;
    int create_bucket() override;
    int get_bucket_location(std::string* location) override;
    tovfs2::Err head_object(const std::string& key, tovfs2::ObjectMetaData* meta, bool& is_dir_obj,
                            bool& is_prefix) override;
    int list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                     const char* delimiter, tovfs2::ListResult* result) override;
    int get_object(const std::string& key, uint64_t offset, uint64_t length,
                   std::string* data) override;
    int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                   tovfs2::ObjectMetaData* meta) override;
    int put_object(const std::string& key, const std::string& content, unsigned mode, unsigned uid,
                   unsigned gid) override;
    int put_object(const std::string& key, const char* data, uint64_t size,
                   const tovfs2::ObjectMetaData* meta) override;
    int append_object(const std::string& key, const char* data, uint64_t size, int64_t offset,
                      int64_t* next_offset, const tovfs2::ObjectMetaData* meta) override;
    int delete_object(const std::string& key) override;
    int abort_multipart_upload(const std::string& key, const std::string& upload_id) override;
    int init_multipart_upload(const std::string& key, const tovfs2::ObjectMetaData* meta,
                              std::string* upload_id) override;
    int upload_part(const std::string& key, const std::string& upload_id, int part_number,
                    const char* data, uint64_t size, std::string* etag) override;
    int complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                  const std::vector<std::pair<int, std::string>>& parts,
                                  const tovfs2::ObjectMetaData* meta = nullptr) override;
    int rename_object(const std::string& src, const std::string& dst) override;

  private:
    struct Faults {
        int fail_err = 0;
        int fail_times = 0;
        int random_err = 0;
        double random_probability = 0;
        std::chrono::milliseconds latency{0};
    };
    struct Hold {
        bool on = false;
        int blocked = 0;        // calls waiting now
        uint64_t releases = 0;  // a blocked call goes on once this moves past its value
    };
    using HoldKey = std::pair<Op, std::string>;

    // Applies the faults of op to one call on key: 0 to go on to the inner client, or the
    // injected negative errno.
    int before(Op op, const std::string& key);

    tovfs2::ITovClient& _inner;
    mutable std::mutex _mtx;
    std::condition_variable _cv;     // signalled when a hold is released or a call blocks
    Faults _faults[kOpCount];        // guarded by _mtx
    std::map<HoldKey, Hold> _holds;  // guarded by _mtx
    std::mt19937_64 _rng;            // guarded by _mtx
};

}  // namespace zarvo::tov::test
