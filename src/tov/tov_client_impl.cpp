// TovClientImpl: building the client, bucket requests, HEAD, listings, reads, delete and
// rename. Object writes are in tov_client_upload.cpp.
#include "tov/tov_client_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "kucsdk/auth/credential.h"
#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/tov/client_options.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/tov/request/bucket_requests.h"
#include "kucsdk/tov/request/multipart_requests.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/bucket_responses.h"
#include "kucsdk/tov/response/object_responses.h"
#include "kucsdk/util/util.h"
#include "tov/object_meta.h"
#include "tov/tov_client_run.h"

namespace zarvo::tov::tovfs2 {

namespace {

using Clock = std::chrono::steady_clock;

// The two forms of get_object share their log lines.
void log_get_failed(const std::string& key, uint64_t offset, uint64_t length,
                    const RequestOutcome& o) {
    // o carries the SDK return code and the elapsed milliseconds. The response inside it supplies
    // the service's message, debug id and status, so one line shows both sides of a failed read.
    LOG_ERROR(
        "get object failed: bucket={} key={} offset={} length={} error={} debug_id={} status={} "
        "ret={} cost={}ms",
        cfg._bucket, key, offset, length, o.resp.error().message(), o.resp.debug_id(),
        o.resp.status_code(), o.ret, o.cost);
}

void log_get_slow(const std::string& key, uint64_t offset, uint64_t length,
                  const RequestOutcome& o) {
    LOG_WARN("[IOWARN] get object slow: bucket={} key={} offset={} length={} debug_id={} cost={}ms",
             cfg._bucket, key, offset, length, o.resp.debug_id(), o.cost);
}

// An empty string gives false, so an empty prefix or key never counts as a directory key.
bool ends_with_slash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// Keys a flat-bucket HEAD's listing probe asks for: one is enough to tell a prefix from nothing.
constexpr int kProbeMaxKeys = 2;

// One listing page's request; `list_prefix` is sent as given (see list_prefix_of).
void build_list_request(const std::string& list_prefix, int max_keys, const std::string& marker,
                        const char* delimiter, sdk::ListObjectsRequest* req) {
    // The page size is capped at 1000: max_keys 5000 sends 1000, and max_keys 0 or below sets no
    // maximum at all.
    if (max_keys > 0) req->set_max_keys(std::min(max_keys, 1000));
    req->set_prefix(list_prefix);
    if (delimiter != nullptr) req->set_delimiter(delimiter);
    req->set_marker(marker);
}

// Shared by list_objects and by head_flat's parallel probe, which builds its outcome by hand
// because that probe never goes through run.
void log_list_failed(const std::string& list_prefix, const std::string& marker,
                     const RequestOutcome& o) {
    LOG_ERROR(
        "list objects failed: bucket={} prefix={} marker={} error={} debug_id={} status={} "
        "sdk_ret={} cost={}ms",
        cfg._bucket, list_prefix, marker, o.resp.error().message(), o.resp.debug_id(),
        o.resp.status_code(), o.ret, o.cost);
}

// Without a service answer the client library failed by itself.
int list_failure_errno(const sdk::KucResponse& resp) {
    // is_fail() means the service answered with a status, and that status is mapped: for example,
    // 403 gives -EACCES and 429 gives -EBUSY.
    return resp.is_fail() ? status_to_errno(resp.status_code()) : -EIO;
}

// A successful listing answer into `result`: entries, next marker, truncation.
void take_list_page(const std::string& list_prefix, const sdk::ListObjectsResponse& resp,
                    ListResult* result) {
    // Entries are appended to what result already holds, so pages can be gathered into one result.
    // next_marker and truncated are overwritten with this page's values.
    fill_list_page(list_prefix, resp.contents(), resp.common_prefixes(), result);
    result->next_marker = resp.next_marker();
    result->truncated = resp.is_truncated();
}

// Local wall-clock time of a steady-clock instant, "HH:MM:SS.mmm" like the log's own stamps.
std::string wall_clock_text(Clock::time_point t) {
    // A steady_clock instant has no calendar meaning, so its age is subtracted from the current
    // system time. For example, t taken 250 ms ago at 10:00:00.900 gives 10:00:00.650.
    const auto wall =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch());
    // The millisecond count is split into whole seconds for localtime_r and a remainder for the
    // fraction: 5123 ms gives 5 s and .123.
    const time_t secs = static_cast<time_t>(ms.count() / 1000);
    struct tm tm_buf;
    // localtime_r fills the caller's buffer instead of shared static storage, which matters
    // because requests are traced from any thread.
    localtime_r(&secs, &tm_buf);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec,
                       ms.count() % 1000);
}

}  // namespace

// Returns before any formatting when debug logging is off, so tracing then costs a single relaxed
// atomic load per request.
void trace_request(const RequestName& name, Clock::time_point start, int status) {
    if (g_log_level.load(std::memory_order_relaxed) < LOG_LEVEL_DEBUG) return;
    std::string extra;
    // Only the non-empty parts of name are appended. A rename adds to=, a listing page adds
    // marker=, and a ranged read adds bytes=offset+length, such as bytes=4096+1024.
    if (!name.to.empty()) extra = fmt::format(" to={}", name.to);
    if (!name.marker.empty()) extra += fmt::format(" marker={}", name.marker);
    if (name.length > 0) extra += fmt::format(" bytes={}+{}", name.offset, name.length);
    LOG_DEBUG("[REQ] op={} key={}{} start={} cost={}ms status={}", name.op, name.key, extra,
              wall_clock_text(start), elapsed_ms(start), status);
}

// Turns a directory path into the prefix under it: "a/b" becomes "a/b/", while "" (the bucket
// root) and "a/b/" stay as given. Without the slash, "a/b" would also match keys of a sibling such
// as "a/bc".
std::string list_prefix_of(const std::string& prefix) {
    return prefix.empty() || ends_with_slash(prefix) ? prefix : prefix + "/";
}

void fill_list_page(const std::string& list_prefix, const std::vector<sdk::ObjectSummary>& contents,
                    const std::vector<std::string>& common_prefixes, ListResult* result) {
    // Common prefixes are copied as the service sent them, after any gathered from earlier pages.
    result->common_prefixes.insert(result->common_prefixes.end(), common_prefixes.begin(),
                                   common_prefixes.end());
    for (size_t i = 0; i < contents.size(); ++i) {
        const auto& summary = contents[i];
        // The directory's own marker object leads the page it appears on.
        if (i == 0 && summary.key == list_prefix) continue;
        result->keys.push_back(summary.key);
        // Listings send the entity tag quoted; a HEAD's comes without the quotes.
        std::string etag = summary.etag;
        // The size check leaves a lone quote character or an empty etag untouched. A value sent as
        // "abc" in quotes becomes abc.
        if (etag.size() > 1 && etag.front() == '"' && etag.back() == '"') {
            etag = etag.substr(1, etag.size() - 2);
        }
        // stats is pushed in the same step as keys, so index i of stats always describes keys[i].
        result->stats.push_back(ObjectStat{summary.size, summary.last_modified,
                                           ends_with_slash(summary.key), std::move(etag)});
    }
}

TovClientImpl::TovClientImpl() = default;
TovClientImpl::~TovClientImpl() = default;

// Hands out a shared copy under the shared lock, so a request keeps its client alive even if
// recreate_client swaps in a new one meanwhile.
std::shared_ptr<sdk::Client> TovClientImpl::raw_client() {
    SharedLock lock(_rw_mtx);
    return _client;
}

int TovClientImpl::recreate_client() {
    // One rebuild at a time, each reading cfg afresh: the last swap then carries the latest
    // keys and settings even when the reload thread and the maintenance thread rebuild at once.
    MutexLock rebuild(_recreate_mtx);
    std::string ak = cfg.ak();
    // sk is read only when ak is set. If either is empty, nothing is built, -EINVAL is returned,
    // and the current client stays in place.
    std::string sk = ak.empty() ? std::string() : cfg.sk();
    if (ak.empty() || sk.empty()) {
        std::string msg =
            fmt::format("ak/sk is empty bucket={} endpoint={}", cfg._bucket, cfg._endpoint);
        fmt::print(stderr, "{}\n", msg);
        LOG_ERROR("{}", msg);
        return -EINVAL;
    }
    // A timeout below 1 is rejected before any client is built, which also leaves the current
    // client in place.
    int timeout = cfg._client_timeout.load();
    if (timeout < 1) {
        std::string msg = fmt::format("invalid client_timeout={}", timeout);
        fmt::print(stderr, "{}\n", msg);
        LOG_ERROR("{}", msg);
        return -EINVAL;
    }

    sdk::ClientOptions options;
    // An empty endpoint falls back to the SDK's default host.
    options.endpoint = cfg._endpoint.empty() ? sdk::kDefaultEndpointHost : cfg._endpoint;
    options.user_agent = std::string(kUserAgentPrefix) + sdk::sdk_package_string();
    options.timeout = timeout;
    options.timeout_ms_first_try = static_cast<int>(cfg._client_timeout_ms_1st);
    options.connect_timeout_ms = static_cast<int>(cfg._connect_timeout);
    options.multi_part_size = static_cast<int>(cfg._multipart_size);
    options.max_parallel = cfg._multi_thread;
    options.retry = cfg.client_retries();
    options.calc_md5_on = false;
    options.reuse_port = true;
    // The observer captures nothing and forwards each attempt record the SDK reports to the store
    // metrics.
    options.attempt_observer = [](const sdk::AttemptRecord& r) {
        g_metrics.record_store_attempt(r.operation, r.status, r.throttled, r.duration_us);
    };

    // exchange makes only the very first build log at info level. Every later rebuild logs the
    // same line at trace level.
    if (!_client_built.exchange(true)) {
        LOG_INFO("create tov client: endpoint={} timeout={} retry={}", options.endpoint,
                 options.timeout, options.retry);
    } else {
        LOG_TRACE("create tov client: endpoint={} timeout={} retry={}", options.endpoint,
                  options.timeout, options.retry);
    }
    // Runs on every rebuild, under the rebuild mutex.
    configure_rename_limiter();

    // The three read together, so that a rotation in between cannot pair an old key with a
    // new secret.
    std::string token;
    // The ak and sk read earlier served only the emptiness checks. The credential is built from
    // these freshly read values.
    cfg.credentials(&ak, &sk, &token);
    sdk::Credential credential(ak, sk, token);
    auto client = std::make_shared<sdk::Client>(credential, options);
    // The new client is fully built before the write lock is taken, so readers wait only for the
    // pointer swap.
    WriteLock lock(_rw_mtx);
    _client.swap(client);
    // The old client, now in `client`, goes when its last in-flight user drops it.
    return 0;
}

// *bucket_type is written only when rc is 0. On failure it keeps whatever the caller put there.
int TovClientImpl::head_bucket(int* bucket_type) {
    LOG_INFO("bucket={} endpoint={}", cfg._bucket, cfg._endpoint);
    sdk::HeadBucketRequest req(cfg._bucket);
    sdk::HeadBucketResponse resp;
    int rc = run(
        {"HeadBucket", cfg._bucket}, resp,
        [&](sdk::Client& c) { return c.head_bucket(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "head bucket failed: bucket={} endpoint={} error={} debug_id={} status={} ret={} "
                "cost={}ms",
                cfg._bucket, cfg._endpoint, resp.error().message(), resp.debug_id(),
                resp.status_code(), o.ret, o.cost);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN("[IOWARN] head bucket slow: bucket={} debug_id={} cost={}ms", cfg._bucket,
                     resp.debug_id(), o.cost);
        });
    if (rc == 0 && bucket_type != nullptr) *bucket_type = resp.bucket_type();
    return rc;
}

int TovClientImpl::create_bucket() {
    LOG_INFO("bucket={}", cfg._bucket);
    sdk::PutBucketRequest req(cfg._bucket);
    sdk::PutBucketResponse resp;
    return run(
        {"PutBucket", cfg._bucket}, resp, [&](sdk::Client& c) { return c.put_bucket(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR("create bucket failed: bucket={} error={} debug_id={} status={} ret={}",
                      cfg._bucket, resp.error().message(), resp.debug_id(), resp.status_code(),
                      o.ret);
        },
        kNoSlowLog);
}

int TovClientImpl::get_bucket_location(std::string* location) {
    sdk::GetBucketLocationRequest req(cfg._bucket);
    sdk::GetBucketLocationResponse resp;
    int rc = run(
        {"GetBucketLocation", cfg._bucket}, resp,
        [&](sdk::Client& c) { return c.get_bucket_location(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR("get bucket location failed: bucket={} error={} debug_id={} status={} ret={}",
                      cfg._bucket, resp.error().message(), resp.debug_id(), resp.status_code(),
                      o.ret);
            // This failure callback returns its own errno: 404 becomes -ENOENT, and every other
            // failure, 403 included, becomes -EIO.
            return resp.status_code() == 404 ? -ENOENT : -EIO;
        },
        kNoSlowLog);
    // location is written only on success.
    if (rc == 0 && location != nullptr) *location = resp.location();
    return rc;
}

Err TovClientImpl::head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                               bool& is_prefix) {
    // Both flags are cleared first, so they read false on every error path. Flat buckets may need
    // up to three requests, while hierarchical ones are answered by a single HEAD.
    is_dir_obj = false;
    is_prefix = false;
    LOG_DEBUG("bucket={} key={}", cfg._bucket, key);
    if (cfg._bucket_type == sdk::FLAT) return head_flat(key, meta, is_dir_obj, is_prefix);
    return head_hierarchy(key, meta, is_dir_obj);
}

Err TovClientImpl::head_flat(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                             bool& is_prefix) {
    // The plain and the marker HEAD travel together, so files and marker directories cost one
    // round trip. The listing probe that tells a prefix-only directory from nothing follows when
    // both are absent, or, with tov.fs.lookup_probe=parallel, travels with them: a missing name
    // then costs one round trip too, and every other name one request more.
    const bool parallel = cfg._lookup_probe_parallel.load(std::memory_order_relaxed);
    // For key "a/b" the marker is "a/b/". The probe lists under "a/b/" with delimiter "/", so any
    // object or sub-directory below it proves a directory that has no marker of its own.
    const std::string marker_key = key + "/";
    sdk::HeadObjectRequest plain_req(cfg._bucket, key);
    sdk::HeadObjectResponse plain_resp;
    sdk::HeadObjectRequest marker_req(cfg._bucket, marker_key);
    sdk::HeadObjectResponse marker_resp;
    sdk::ListObjectsRequest probe_req(cfg._bucket);
    build_list_request(marker_key, kProbeMaxKeys, std::string(), "/", &probe_req);
    sdk::ListObjectsResponse probe_resp;
    sdk::KucRequestContext contexts[3];
    contexts[0].request = &plain_req;
    contexts[0].response = &plain_resp;
    contexts[1].request = &marker_req;
    contexts[1].response = &marker_resp;
    contexts[2].request = &probe_req;
    contexts[2].response = &probe_resp;
    const auto start = Clock::now();
    // All three contexts are filled, but without parallel the count of 2 leaves the probe context
    // unsent.
    int ret = raw_client()->send_request(parallel ? 3 : 2, contexts, 0, nullptr);
    // All traces share one start, so each reported cost is the elapsed time of the whole batch.
    trace_request({"HeadObject", key}, start, plain_resp.status_code());
    trace_request({"HeadObject", marker_key}, start, marker_resp.status_code());
    if (parallel) trace_request({"ListObjects", marker_key}, start, probe_resp.status_code());
    // A nonzero return means the batch as a whole failed, and no per-response status is consulted.
    if (ret != 0)
        return Err(-EIO, fmt::format("HEAD key={} send_request failed sdk_ret={}", key, ret));

    // The order of checks sets precedence: a plain object wins over a marker, so a name that
    // exists as both resolves as a file.
    if (!plain_resp.is_fail()) {
        if (meta != nullptr) meta->move_from(*plain_resp.mutable_meta());
        return Err();
    }
    // Any plain failure other than 404, such as 403 becoming -EACCES, ends the lookup without
    // looking at the marker answer.
    if (plain_resp.status_code() != 404) {
        return Err(
            status_to_errno(plain_resp.status_code()),
            fmt::format("HEAD key={} status={} error={} debug_id={}", key, plain_resp.status_code(),
                        plain_resp.error().message(), plain_resp.debug_id()));
    }
    if (!marker_resp.is_fail()) {
        is_dir_obj = true;
        if (meta != nullptr) meta->move_from(*marker_resp.mutable_meta());
        return Err();
    }
    // Likewise, a marker failure other than 404 is returned as is, before any probe is considered.
    if (marker_resp.status_code() != 404) {
        return Err(status_to_errno(marker_resp.status_code()),
                   fmt::format("HEAD key={} status={} error={} debug_id={}", marker_key,
                               marker_resp.status_code(), marker_resp.error().message(),
                               marker_resp.debug_id()));
    }

    ListResult probe;
    // In the sequential path list_objects applies list_prefix_of, which leaves marker_key
    // unchanged because it already ends with "/".
    if (!parallel) {
        ret = list_objects(marker_key, kProbeMaxKeys, std::string(), "/", &probe);
    } else if (probe_resp.is_fail()) {
        // The outcome gets SDK ret 0, because send_request already returned 0, and the batch's
        // elapsed time as its cost.
        log_list_failed(marker_key, std::string(), {probe_resp, 0, elapsed_ms(start)});
        ret = list_failure_errno(probe_resp);
    } else {
        take_list_page(marker_key, probe_resp, &probe);
    }
    // Any listing error, 403 included, ends the lookup with that errno rather than -ENOENT.
    if (ret != 0) {
        return Err(ret, fmt::format("LIST probe key={} ret={} (no HEAD permission or key absent)",
                                    key, ret));
    }
    if (probe.keys.empty() && probe.common_prefixes.empty()) {
        return Err(-ENOENT, fmt::format("key={} not found (HEAD+LIST both empty)", key));
    }
    // meta is left untouched and is_dir_obj stays false, because no object stands behind the name.
    is_prefix = true;
    return Err();
}

Err TovClientImpl::head_hierarchy(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj) {
    sdk::HeadObjectRequest req(cfg._bucket, key);
    sdk::HeadObjectResponse resp;
    const auto start = Clock::now();
    int ret = raw_client()->head_object(req, &resp);
    trace_request({"HeadObject", key}, start, resp.status_code());
    // The service's answer is checked before the SDK return code, so a 404 yields -ENOENT even
    // when ret is also nonzero.
    if (resp.is_fail()) {
        if (resp.status_code() == 404) {
            return Err(-ENOENT, fmt::format("HEAD key={} not found", key));
        }
        return Err(status_to_errno(resp.status_code()),
                   fmt::format("HEAD key={} status={} error={} debug_id={}", key,
                               resp.status_code(), resp.error().message(), resp.debug_id()));
    }
    if (ret != 0) return Err(-EIO, fmt::format("HEAD key={} sdk_ret={}", key, ret));

    std::string type = resp.meta().object_type();
    // Upper-casing a copy makes the comparison case-insensitive: "Directory" and "directory" both
    // mark a directory object. The unsigned char cast keeps toupper defined for bytes above 127.
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    is_dir_obj = type == "DIRECTORY";
    if (meta != nullptr) meta->move_from(*resp.mutable_meta());
    return Err();
}

int TovClientImpl::list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                                const char* delimiter, ListResult* result) {
    // The prefix is normalized, so listing "a/b" actually lists under "a/b/". The marker is sent
    // unchanged.
    const std::string list_prefix = list_prefix_of(prefix);
    sdk::ListObjectsRequest req(cfg._bucket);
    build_list_request(list_prefix, max_keys, marker, delimiter, &req);
    sdk::ListObjectsResponse resp;
    // RequestName fields run as op, key, to, marker, offset and length, so the empty braces leave
    // "to" blank.
    int rc = run(
        {"ListObjects", list_prefix, {}, marker}, resp,
        [&](sdk::Client& c) { return c.list_objects(req, &resp); },
        [&](const RequestOutcome& o) {
            log_list_failed(list_prefix, marker, o);
            return list_failure_errno(resp);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN("[IOWARN] list objects slow: bucket={} prefix={} debug_id={} cost={}ms",
                     cfg._bucket, list_prefix, resp.debug_id(), o.cost);
        });
    // On failure result is left exactly as the caller passed it.
    if (rc != 0) return rc;
    take_list_page(list_prefix, resp, result);
    return 0;
}

int TovClientImpl::list_multipart_uploads(const std::string& prefix, int max_uploads,
                                          std::vector<PendingUpload>* uploads, bool* truncated) {
    sdk::ListMultipartUploadsRequest req(cfg._bucket);
    req.set_prefix(prefix);
    // max_uploads is clamped to 1 through 1000, so 0 asks for one upload and 5000 for 1000.
    req.set_max_keys(std::clamp(max_uploads, 1, 1000));
    sdk::ListMultipartUploadsResponse resp;
    int rc = run(
        {"ListMultipartUploads", prefix}, resp,
        [&](sdk::Client& c) { return c.list_multipart_uploads(req, &resp); },
        [&](const RequestOutcome& o) {
            const int status = resp.status_code();
            std::string msg = fmt::format(
                "list multipart uploads failed: bucket={} prefix={} error={} debug_id={} "
                "status={} sdk_ret={} cost={}ms",
                cfg._bucket, prefix, resp.error().message(), resp.debug_id(), status, o.ret,
                o.cost);
            // A store without this listing is no fault of the mount.
            if (status == 400 || status == 404 || status == 405 || status == 501) {
                LOG_INFO("{}", msg);
            } else {
                LOG_WARN("{}", msg);
            }
            return list_failure_errno(resp);
        },
        kNoSlowLog);
    if (rc != 0) return rc;
    // uploads is cleared only after success, so a failed call keeps its earlier contents. Unlike
    // list_objects, each call replaces the vector instead of appending to it.
    uploads->clear();
    for (const auto& u : resp.uploads()) uploads->push_back({u.key, u.upload_id});
    *truncated = resp.is_truncated();
    return 0;
}

int TovClientImpl::get_object(const std::string& key, uint64_t offset, uint64_t length,
                              std::string* data) {
    // An empty range would become an open one ("bytes=N-") and fetch the whole tail.
    if (length == 0) {
        data->clear();
        return 0;
    }
    sdk::GetObjectRequest req(cfg._bucket, key);
    req.set_range_start(static_cast<int64_t>(offset));
    // The range end is inclusive: offset 100 with length 50 asks for bytes 100 through 149.
    req.set_range_end(static_cast<int64_t>(offset + length) - 1);
    // The body stream overwrites from the start without truncating: stale bytes of a longer
    // earlier content would otherwise trail the answer.
    data->clear();
    // The response streams the body straight into *data.
    sdk::GetObjectResponse resp(data);
    int rc = run(
        {"GetObject", key, {}, {}, offset, length}, resp,
        [&](sdk::Client& c) { return c.get_object(req, &resp); },
        [&](const RequestOutcome& o) { log_get_failed(key, offset, length, o); },
        [&](const RequestOutcome& o) { log_get_slow(key, offset, length, o); });
    // The metric counts the bytes actually received, not the length that was asked for.
    if (rc == 0) g_metrics.store_read_bytes.inc(data->size());
    return rc;
}

int TovClientImpl::get_object(const std::string& key, uint64_t offset, uint64_t length,
                              char* buffer, ObjectMetaData* meta) {
    // A zero length returns 0 bytes without sending a request, and buffer and meta stay untouched.
    if (length == 0) return 0;
    sdk::GetObjectRequest req(cfg._bucket, key);
    req.set_range_start(static_cast<int64_t>(offset));
    req.set_range_end(static_cast<int64_t>(offset + length) - 1);
    // The stream is bounded by length, which is taken to be the buffer's capacity.
    sdk::MemoryOutputStream out(buffer, static_cast<int64_t>(length));
    sdk::GetObjectResponse resp(&out, false);
    int rc = run(
        {"GetObject", key, {}, {}, offset, length}, resp,
        [&](sdk::Client& c) { return c.get_object(req, &resp); },
        [&](const RequestOutcome& o) { log_get_failed(key, offset, length, o); },
        [&](const RequestOutcome& o) { log_get_slow(key, offset, length, o); },
        SlowCheck::kBeforeFailure);
    if (rc != 0) return rc;
    // meta is copied from the response, and only after a successful read.
    if (meta != nullptr) meta->copy_from(resp.meta());
    g_metrics.store_read_bytes.inc(static_cast<uint64_t>(out.tell()));
    // The return is the stream position, that is, the number of bytes written into buffer, which
    // can be smaller than length.
    return static_cast<int>(out.tell());
}

int TovClientImpl::delete_object(const std::string& key) {
    sdk::DeleteObjectRequest req(cfg._bucket, key);
    sdk::DeleteObjectResponse resp;
    // A missing key maps to -ENOENT without a log line: callers often treat it as done.
    return run(
        {"DeleteObject", key}, resp, [&](sdk::Client& c) { return c.delete_object(req, &resp); },
        [&](const RequestOutcome& o) {
            if (resp.status_code() == 404) return;
            LOG_ERROR(
                "delete object failed: bucket={} key={} code={} error={} debug_id={} status={} "
                "ret={}",
                cfg._bucket, key, resp.error().code(), resp.error().message(), resp.debug_id(),
                resp.status_code(), o.ret);
        },
        kNoSlowLog);
}

int TovClientImpl::rename_object(const std::string& src, const std::string& dst) {
    // The request takes the destination before the source, after the bucket.
    sdk::RenameObjectRequest req(cfg._bucket, dst, src);
    sdk::RenameObjectResponse resp;
    // A missing source (404, -ENOENT) is only a warning: callers may find it already moved.
    int rc = run(
        {"RenameObject", src, dst}, resp,
        [&](sdk::Client& c) { return c.rename_object(req, &resp); },
        [&](const RequestOutcome& o) {
            TOVFS_LOG_AT(resp.status_code() == 404 ? LOG_LEVEL_WARN : LOG_LEVEL_ERROR,
                         "rename failed: bucket={} src={} dst={} error={} debug_id={} status={} "
                         "ret={} cost={}ms",
                         cfg._bucket, src, dst, resp.error().message(), resp.debug_id(),
                         resp.status_code(), o.ret, o.cost);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN("[IOWARN] rename slow: bucket={} src={} dst={} debug_id={} cost={}ms",
                     cfg._bucket, src, dst, resp.debug_id(), o.cost);
        });
    // Only successful renames are counted, so a 404 for a source that was already moved adds
    // nothing.
    if (rc == 0) g_metrics.renamed_objects.inc();
    return rc;
}

}  // namespace zarvo::tov::tovfs2
