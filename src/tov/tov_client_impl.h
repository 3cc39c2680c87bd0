// The one ITovClient that talks to the store: each call becomes one sdk request on the shared
// sdk Client, its outcome a negative errno (or an Err for head_object), failures and slow
// requests logged. Called from any thread; recreate_client swaps the Client while requests run.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "kucsdk/util/rate_limiter.h"
#include "tov/tov_client.h"

namespace zarvo::tov::sdk {
class Client;
class KucResponse;
struct ObjectSummary;
}  // namespace zarvo::tov::sdk

namespace zarvo::tov::tovfs2 {

// Requests slower than this are logged with "[IOWARN]".
constexpr int64_t SLOW_THRESHOLD_MS = 500;
// User agent prefix; the sdk identity string follows it.
inline constexpr const char* kUserAgentPrefix = "tovfs2-2.0.21.7/";
// Rename requests per in-flight slot in one chunk of a batch rename.
constexpr size_t kRenameChunkWindows = 32;

// What a store request was, for its DEBUG trace line (operation names as the store counts them).
struct RequestName {
    const char* op;
    std::string_view key;
    std::string_view to = {};      // a rename's destination
    std::string_view marker = {};  // where a listing page starts
    uint64_t offset = 0;
    uint64_t length = 0;  // bytes sent or asked for; 0 when none
};

// One DEBUG line per store request, "[REQ] op=HeadObject key=a/b start=10:00:00.120 cost=101ms
// status=404", so that the log reads as a timeline of round trips. `start` is when it was sent.
void trace_request(const RequestName& name, std::chrono::steady_clock::time_point start,
                   int status);

class TovClientImpl : public ITovClient {
  public:
    TovClientImpl();
    ~TovClientImpl() override;
    TovClientImpl(const TovClientImpl&) = delete;
    TovClientImpl& operator=(const TovClientImpl&) = delete;

    int head_bucket(int* bucket_type) override;
    int create_bucket() override;
    int get_bucket_location(std::string* location) override;
    Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) override;
    int list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                     const char* delimiter, ListResult* result) override;
    int get_object(const std::string& key, uint64_t offset, uint64_t length,
                   std::string* data) override;
    int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                   ObjectMetaData* meta) override;
    int put_object(const std::string& key, const std::string& content, unsigned mode, unsigned uid,
                   unsigned gid) override;
    int put_object(const std::string& key, const char* data, uint64_t size,
                   const ObjectMetaData* meta) override;
    int append_object(const std::string& key, const char* data, uint64_t size, int64_t offset,
                      int64_t* next_offset, const ObjectMetaData* meta) override;
    int delete_object(const std::string& key) override;
    int abort_multipart_upload(const std::string& key, const std::string& upload_id) override;
    int init_multipart_upload(const std::string& key, const ObjectMetaData* meta,
                              std::string* upload_id) override;
    int upload_part(const std::string& key, const std::string& upload_id, int part_number,
                    const char* data, uint64_t size, std::string* etag) override;
    int complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                  const std::vector<std::pair<int, std::string>>& parts,
                                  const ObjectMetaData* meta = nullptr) override;
    int rename_object(const std::string& src, const std::string& dst) override;
    // Pipelined (tov_rename_batch.cpp): the pairs with err 0 are renamed concurrently, paced by
    // the shared rename limiter. Returns how many pairs end with a non-zero err, or -EINTR / -EIO
    // when the whole batch was aborted (every pending pair then carries that err).
    int rename_batch(std::vector<RenamePair>* pairs, const std::atomic<bool>* cancel) override;
    // One page of at most `max_uploads` (<= 1000) multipart uploads in progress under `prefix`,
    // in key order; *truncated tells whether more follow. Only bring-up asks, so it is not part
    // of ITovClient. A failure is logged at INFO when the store does not offer the listing (400,
    // 404, 405, 501), else at WARN.
    int list_multipart_uploads(const std::string& prefix, int max_uploads,
                               std::vector<PendingUpload>* uploads, bool* truncated);
    // Applies cfg._rename_qps_limit to the rename limiter when it changed since the last call.
    void configure_rename_limiter();
    sdk::RateLimiter& rename_limiter() { return _rename_limiter; }

    // The current client; callers drop it when their request is done, so a rebuild never waits
    // for requests in flight and never frees a client one of them still uses.
    std::shared_ptr<sdk::Client> raw_client();
    // Builds a new client from cfg (credentials, endpoint, timeouts, retries) and swaps it in.
    // On failure the previous client stays.
    int recreate_client();

  private:
    // When the slow-request warning is checked: after a success (the rule), or before the failure
    // check, so that a slow failed request is reported as slow too.
    enum class SlowCheck { kOnSuccess, kBeforeFailure };

    // Every operation but head_object sends its request here: send(sdk::Client&) runs on the
    // current client, copied once, and is timed. A failure (non-zero return or a service error
    // record) goes to on_fail, which logs it and either returns nothing, making the result
    // status_to_errno(HTTP status), or returns the operation's own errno. A slow request goes to
    // on_slow when WARN is enabled. Every request is traced at DEBUG under `name`. Returns 0 or
    // a negative errno.
    template <typename Send, typename OnFail, typename OnSlow>
    int run(const RequestName& name, const sdk::KucResponse& resp, Send&& send, OnFail&& on_fail,
            OnSlow&& on_slow, SlowCheck slow_check = SlowCheck::kOnSuccess);

    Err head_flat(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj, bool& is_prefix);
    Err head_hierarchy(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj);

    std::shared_ptr<sdk::Client> _client GUARDED_BY(_rw_mtx);
    SharedMutex _rw_mtx;                           // shared to copy _client, exclusive to swap it
    Mutex _recreate_mtx ACQUIRED_BEFORE(_rw_mtx);  // serialises recreate_client
    std::atomic<bool> _client_built{
        false};  // the first build is logged at INFO, later ones at TRACE
    sdk::RateLimiter _rename_limiter{0, 0};  // shared by every batch rename; locks itself
    Mutex _rename_limiter_mtx;               // serialises configure_rename_limiter
    bool _rename_qps_configured GUARDED_BY(_rename_limiter_mtx) = false;
    int64_t _rename_qps_applied GUARDED_BY(_rename_limiter_mtx) = 0;
};

// The process-wide store client, created by the entry point before mounting; its sdk client
// is built at bucket bring-up.
extern TovClientImpl* g_tov_impl;

// The prefix a listing sends: "/" appended to a non-empty prefix that lacks it.
std::string list_prefix_of(const std::string& prefix);
// Appends one listing answer to `result`, dropping the directory's own marker object when it
// leads the page.
void fill_list_page(const std::string& list_prefix, const std::vector<sdk::ObjectSummary>& contents,
                    const std::vector<std::string>& common_prefixes, ListResult* result);

}  // namespace zarvo::tov::tovfs2
