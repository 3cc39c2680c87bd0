// TovClientImpl's writes of object data: PUT, append, and the steps of a multipart upload.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kucsdk/model/stream.h"
#include "kucsdk/tov/request/multipart_requests.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/object_responses.h"
#include "tov/object_meta.h"
#include "tov/tov_client_run.h"

namespace zarvo::tov::tovfs2 {

// Creates a file or directory object from its mode, uid and gid, with `content` as the body. Its
// error callback returns nothing, so run maps a failure to status_to_errno of the HTTP status.
// With the default slow check, a slow request that fails logs only the error line.
int TovClientImpl::put_object(const std::string& key, const std::string& content, unsigned mode,
                              unsigned uid, unsigned gid) {
    LOG_INFO("create object: bucket={} key={} mode={:04o} size={}", cfg._bucket, key, mode,
             content.size());
    // For example, mode S_IFDIR|0755 and key "a/b" give object key "a/b/", the directory's marker.
    // The trace and both log lines then report "a/b/" rather than the key passed in.
    std::string object_key = S_ISDIR(mode) ? key + "/" : key;
    sdk::ObjectMetaData meta;
    create_fs_meta(mode, uid, gid, meta);
    // Directory markers stay in the default class: they hold no data.
    if (!S_ISDIR(mode)) set_upload_storage_class(meta);
    sdk::PutObjectRequest req(cfg._bucket, object_key);
    req.set_meta(&meta);
    std::unique_ptr<sdk::MemoryInputStream> body;
    // Empty content leaves the request without a stream, so an empty file or a directory marker is
    // sent as a zero-byte PUT. The stream points into `content`, which outlives the call.
    if (!content.empty()) {
        body = std::make_unique<sdk::MemoryInputStream>(content.data(),
                                                        static_cast<int64_t>(content.size()));
        req.set_stream(body.get());
    }
    sdk::PutObjectResponse resp;
    // count_written adds content.size() to the written-bytes metric only when run returned 0; a
    // failed PUT counts nothing.
    return count_written(
        content.size(),
        run(
        {"PutObject", object_key, {}, {}, 0, content.size()}, resp,
        [&](sdk::Client& c) { return c.put_object(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "create object failed: bucket={} key={} size={} error={} debug_id={} status={} "
                "ret={} cost={}ms",
                cfg._bucket, object_key, content.size(), resp.error().message(), resp.debug_id(),
                resp.status_code(), o.ret, o.cost);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN("[IOWARN] create object slow: bucket={} key={} size={} debug_id={} cost={}ms",
                     cfg._bucket, object_key, content.size(), resp.debug_id(), o.cost);
        }));
}

// The caller's meta is copied so that the storage class can be added without touching it. A null
// meta sends default metadata plus the configured storage class.
int TovClientImpl::put_object(const std::string& key, const char* data, uint64_t size,
                              const ObjectMetaData* meta) {
    sdk::PutObjectRequest req(cfg._bucket, key);
    sdk::ObjectMetaData meta_copy;
    if (meta != nullptr) meta_copy.copy_from(*meta);
    set_upload_storage_class(meta_copy);
    req.set_meta(&meta_copy);
    std::unique_ptr<sdk::MemoryInputStream> body;
    // A null `data` sends no body, and the metric then counts 0 bytes, although the trace line
    // still shows `size` as the length.
    if (data != nullptr) {
        // The caller's buffer outlives the request: send it without a copy.
        body = std::make_unique<sdk::MemoryInputStream>(data, static_cast<int64_t>(size));
        req.set_stream(body.get());
    }
    sdk::PutObjectResponse resp;
    return count_written(
        data != nullptr ? size : 0,
        run(
        {"PutObject", key, {}, {}, 0, size}, resp,
        [&](sdk::Client& c) { return c.put_object(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR("put object failed: bucket={} key={} error={} debug_id={} status={} ret={}",
                      cfg._bucket, key, resp.error().message(), resp.debug_id(), resp.status_code(),
                      o.ret);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN("[IOWARN] put object slow: bucket={} key={} size={} debug_id={} cost={}ms",
                     cfg._bucket, key, size, resp.debug_id(), o.cost);
        }));
}

// An append at offset > 0 continues an existing appendable object. Offset 0 or below sends no
// offset and carries meta and the storage class. The trace clamps a negative offset to 0, so
// offset -1 is traced as 0.
int TovClientImpl::append_object(const std::string& key, const char* data, uint64_t size,
                                 int64_t offset, int64_t* next_offset, const ObjectMetaData* meta) {
    sdk::AppendObjectRequest req(cfg._bucket, key);
    // Without an offset the service creates a new appendable object, with meta.
    sdk::ObjectMetaData meta_copy;
    // Only the creating append carries metadata. An append at offset 4096 sends neither the
    // caller's meta nor a storage class, since the class is fixed when the object is created.
    if (offset > 0) {
        req.set_offset(offset);
    } else {
        if (meta != nullptr) meta_copy.copy_from(*meta);
        set_upload_storage_class(meta_copy);
        req.set_meta(&meta_copy);
    }
    std::unique_ptr<sdk::MemoryInputStream> body;
    if (data != nullptr) {
        // The caller's buffer outlives the request: send it without a copy.
        body = std::make_unique<sdk::MemoryInputStream>(data, static_cast<int64_t>(size));
        req.set_stream(body.get());
    }
    sdk::AppendObjectResponse resp;
    int rc = run(
        {"AppendObject", key, {}, {}, static_cast<uint64_t>(std::max<int64_t>(offset, 0)), size},
        resp, [&](sdk::Client& c) { return c.append_object(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "append object failed: bucket={} key={} offset={} size={} error={} debug_id={} "
                "status={} ret={} cost={}ms",
                cfg._bucket, key, offset, size, resp.error().message(), resp.debug_id(),
                resp.status_code(), o.ret, o.cost);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN(
                "[IOWARN] append object slow: bucket={} key={} offset={} size={} debug_id={} "
                "cost={}ms",
                cfg._bucket, key, offset, size, resp.debug_id(), o.cost);
        });
    // next_offset is taken from the response and written only on success; on failure the caller's
    // value is left unchanged. The caller passes it as `offset` in its next append.
    if (rc == 0 && next_offset != nullptr) {
        *next_offset = static_cast<int64_t>(resp.next_append_offset());
    }
    return count_written(data != nullptr ? size : 0, rc);
}

// count_upload_ended lowers uploads_in_progress only when the abort succeeds. A failed abort
// leaves the upload counted, so the gauge tracks uploads not yet confirmed ended. Aborts report no
// slow requests.
int TovClientImpl::abort_multipart_upload(const std::string& key, const std::string& upload_id) {
    sdk::AbortMultipartUploadRequest req(cfg._bucket, key, upload_id);
    sdk::AbortMultipartUploadResponse resp;
    return count_upload_ended(run(
        {"AbortMultipartUpload", key}, resp,
        [&](sdk::Client& c) { return c.abort_multipart_upload(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "abort multipart failed: bucket={} key={} upload_id={} error={} debug_id={} "
                "status={} ret={}",
                cfg._bucket, key, upload_id, resp.error().message(), resp.debug_id(),
                resp.status_code(), o.ret);
        },
        kNoSlowLog));
}

// On success this raises uploads_in_progress by one, which a successful abort or complete later
// lowers again. The storage class is set here, once for the whole upload, so parts and completion
// send none.
int TovClientImpl::init_multipart_upload(const std::string& key, const ObjectMetaData* meta,
                                         std::string* upload_id) {
    sdk::InitMultiUploadRequest req(cfg._bucket, key);
    sdk::ObjectMetaData meta_copy;
    if (meta != nullptr) meta_copy.copy_from(*meta);
    set_upload_storage_class(meta_copy);
    req.set_meta(&meta_copy);
    sdk::InitMultiUploadResponse resp;
    int rc = run(
        {"InitMultipartUpload", key}, resp,
        [&](sdk::Client& c) { return c.init_multipart_upload(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "init multipart failed: bucket={} key={} error={} debug_id={} status={} ret={}",
                cfg._bucket, key, resp.error().message(), resp.debug_id(), resp.status_code(),
                o.ret);
        },
        kNoSlowLog);
    if (rc == 0) g_metrics.uploads_in_progress.add(1);
    // upload_id is filled only on success; on failure the caller's string is left as it was.
    if (rc == 0 && upload_id != nullptr) *upload_id = resp.upload_id();
    return rc;
}

int TovClientImpl::upload_part(const std::string& key, const std::string& upload_id,
                               int part_number, const char* data, uint64_t size,
                               std::string* etag) {
    // The part number is passed to the request as given. Only complete_multipart_upload filters
    // numbers outside 1..10000.
    sdk::UploadPartRequest req(cfg._bucket, key, upload_id, part_number);
    // A part is sent straight from the staging buffer; a copy would double the memory of
    // every upload in flight.
    sdk::MemoryInputStream body(data != nullptr ? data : "",
                                data != nullptr ? static_cast<int64_t>(size) : 0);
    // The body is always set, even when `data` is null: a null pointer becomes a zero-length
    // stream over an empty literal, while the trace still reports `size`.
    req.set_stream(&body);
    sdk::UploadPartResponse resp;
    int rc = run(
        {"UploadPart", key, {}, {}, 0, size}, resp,
        [&](sdk::Client& c) { return c.upload_part(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "upload part failed: bucket={} key={} part={} size={} error={} debug_id={} "
                "status={} ret={} cost={}ms",
                cfg._bucket, key, part_number, size, resp.error().message(), resp.debug_id(),
                resp.status_code(), o.ret, o.cost);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN(
                "[IOWARN] upload part slow: bucket={} key={} part={} size={} debug_id={} "
                "cost={}ms",
                cfg._bucket, key, part_number, size, resp.debug_id(), o.cost);
        });
    // The etag is stored only on success. The caller pairs it with part_number for
    // complete_multipart_upload.
    if (rc == 0 && etag != nullptr) *etag = resp.etag();
    return count_written(data != nullptr ? size : 0, rc);
}

// Meta is attached only when given; no storage class is sent, because init_multipart_upload
// already set it.
int TovClientImpl::complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                             const std::vector<std::pair<int, std::string>>& parts,
                                             const ObjectMetaData* meta) {
    sdk::CompleteMultipartUploadRequest req(cfg._bucket, key, upload_id);
    sdk::ObjectMetaData meta_copy;
    if (meta != nullptr) {
        meta_copy.copy_from(*meta);
        req.set_meta(&meta_copy);
    }
    for (const auto& [number, etag] : parts) {
        // Parts numbered outside 1..10000 are skipped without error. Both log lines therefore
        // report req.parts().size(), the number actually sent: parts numbered {0, 1, 2} send and
        // log 2.
        if (number < 1 || number > 10000) continue;
        req.add_part(number, etag);
    }
    sdk::CompleteMultipartUploadResponse resp;
    // A successful completion lowers uploads_in_progress, matching the increment made in
    // init_multipart_upload.
    return count_upload_ended(run(
        {"CompleteMultipartUpload", key}, resp,
        [&](sdk::Client& c) { return c.complete_multipart_upload(req, &resp); },
        [&](const RequestOutcome& o) {
            LOG_ERROR(
                "complete multipart failed: bucket={} key={} upload_id={} part_count={} error={} "
                "debug_id={} status={} ret={} cost={}ms",
                cfg._bucket, key, upload_id, req.parts().size(), resp.error().message(),
                resp.debug_id(), resp.status_code(), o.ret, o.cost);
        },
        [&](const RequestOutcome& o) {
            LOG_WARN(
                "[IOWARN] complete multipart slow: bucket={} key={} part_count={} debug_id={} "
                "cost={}ms",
                cfg._bucket, key, req.parts().size(), resp.debug_id(), o.cost);
        }));
}

}  // namespace zarvo::tov::tovfs2
