/*
 * Turns a request object into an HTTP request. It validates the bucket name, lets the subclass add
 * its command-specific parts, then adds the request id, the URI and the caller's own headers, in
 * that order. ObjectMetaRequest turns an ObjectMetaData into headers and may own it;
 * KucRequestContext may own the request and response it pairs.
 */
#include "kucsdk/model/kuc_request.h"

#include <uuid/uuid.h>

#include "kucsdk/http/http_request.h"
#include "kucsdk/model/kuc_response.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

std::string new_request_id() {
    uuid_t id;
    uuid_generate(id);
    // 36 characters of lowercase UUID text plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace

int KucRequest::build_http_request(HttpRequest* out, bool cname_enabled) {
    // An empty name and the mock service bucket skip the name check.
    if (!_bucket_name.empty() && _bucket_name != g_service_bucket_mock &&
        !StringUtil::is_valid_bucket_name(_bucket_name)) {
        SDK_LOG(SDK_LOG_WARN) << "Invalid bucket name: " << _bucket_name;
        return RET_ILLEGAL_ARGUMENT;
    }
    int ret = build_command_specific(out);
    // A subclass failure returns before an id is made, so the next call still creates one.
    if (ret != RET_OK) return ret;
    // Kept on the request, so every retry carries the same id.
    if (_request_id.empty()) _request_id = new_request_id();
    out->append_header("x-kuc-request-id", _request_id);
    out->set_uri(get_uri(cname_enabled));
    // Caller headers go last, after the id and every command header.
    for (const auto& [name, value] : _headers) out->append_header(name, value);
    return RET_OK;
}

std::string KucRequest::get_request_header(const std::string& name) const {
    auto it = _headers.find(name);
    // A missing header and a header set to an empty value both give "".
    return it == _headers.end() ? "" : it->second;
}

ObjectMetaRequest::~ObjectMetaRequest() {
    if (_is_meta_own) delete _meta;
}

void ObjectMetaRequest::set_meta(ObjectMetaData* meta, bool own) {
    // Passing the pointer already held never deletes it; only the ownership flag changes.
    if (_is_meta_own && _meta != meta) delete _meta;
    _meta = meta;
    _is_meta_own = own;
}

int ObjectMetaRequest::build_command_specific(HttpRequest* req) {
    append_all_meta_to(req);
    return RET_OK;
}

void ObjectMetaRequest::append_basic_meta_to(HttpRequest* req) const {
    if (_meta == nullptr) return;
    if (_meta->has_content_type()) req->append_header("Content-Type", _meta->content_type());
    if (_meta->has_content_disposition()) {
        req->append_header("Content-Disposition", _meta->content_disposition());
    }
    if (_meta->has_content_encoding()) {
        req->append_header("Content-Encoding", _meta->content_encoding());
    }
    if (_meta->has_cache_control()) req->append_header("Cache-Control", _meta->cache_control());
    // An expiry of zero or below counts as unset and sends no Expires header.
    if (_meta->expires() > 0) {
        req->append_header("Expires", DateUtil::format_rfc822_date(_meta->expires()));
    }
    if (_meta->has_storage_class()) {
        req->append_header("x-kuc-storage-class", _meta->storage_class());
    }
    if (_meta->has_process()) req->append_header("x-kuc-process", _meta->process());
}

void ObjectMetaRequest::append_user_meta_to(HttpRequest* req) const {
    if (_meta == nullptr) return;
    for (const auto& [key, value] : _meta->user_meta()) {
        req->append_header(kUserMetaPrefix + key, value);
    }
}

void ObjectMetaRequest::append_all_meta_to(HttpRequest* req) const {
    append_basic_meta_to(req);
    append_user_meta_to(req);
}

KucRequestContext::~KucRequestContext() {
    // Request and response are deleted together, and only when is_own is set.
    if (is_own) {
        delete request;
        delete response;
    }
}

}  // namespace zarvo::tov::sdk
