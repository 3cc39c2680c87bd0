/*
 * Builds the HTTP request for each single-object operation: the method, the query parameters and
 * the headers. Only fields that are set produce anything; empty strings, negative range ends and a
 * zero traffic limit send nothing. Put and append finish through fill_http_request after their
 * headers are added. Rename checks its source key first and fails without touching the request.
 */
#include "kucsdk/tov/request/object_requests.h"

#include "kucsdk/http/http_request.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

void append_if_set(HttpRequest* req, const char* name, const std::string& value) {
    if (!value.empty()) req->append_header(name, value);
}

// Adds each of the four standard conditional headers whose value in cond is non-empty.
void append_conditions(HttpRequest* req, const ConditionalHeaders& cond) {
    append_if_set(req, "If-Match", cond.if_match);
    append_if_set(req, "If-None-Match", cond.if_none_match);
    append_if_set(req, "If-Modified-Since", cond.if_modified_since);
    append_if_set(req, "If-Unmodified-Since", cond.if_unmodified_since);
}

}  // namespace

int HeadObjectRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_HEAD);
    if (!_version_id.empty()) req->add_parameter("versionId", _version_id);
    if (_support_head_prefix) req->append_header("x-kuc-head-prefix", "true");
    append_conditions(req, _cond);
    return RET_OK;
}

int GetObjectRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_GET);
    if (!_version_id.empty()) req->add_parameter("versionId", _version_id);
    // Either end of the range may be open: start 0 and end 99 give "bytes=0-99", start 100 and end
    // -1 give "bytes=100-", and start -1 and end 500 give "bytes=-500".
    if (_range_start >= 0 || _range_end >= 0) {
        std::string range = "bytes=";
        if (_range_start >= 0) range += std::to_string(_range_start);
        range += "-";
        if (_range_end >= 0) range += std::to_string(_range_end);
        req->append_header("Range", range);
    }
    if (_traffic_limit != 0)
        req->append_header("x-kuc-traffic-limit", std::to_string(_traffic_limit));
    append_conditions(req, _cond);
    return RET_OK;
}

void PutObjectRequest::add_tag(const std::string& key, const std::string& value) {
    // Tags build up as one query-style string that keeps a trailing '&'. For example, add_tag("a
    // b", "c") appends "a%20b=c&". Slashes in keys and values stay unencoded.
    _tag_list +=
        StringUtil::url_encode(key, false) + "=" + StringUtil::url_encode(value, false) + "&";
}

int PutObjectRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_PUT);
    append_all_meta_to(req);
    if (!_special_header.first.empty()) {
        req->append_header(_special_header.first, _special_header.second);
    }
    append_if_set(req, "x-kuc-tagging", _tag_list);
    // Only one ACL header is sent: a canned ACL wins over grant-read, and grant-read wins over
    // grant-full-control.
    if (!_object_acl.empty()) {
        req->append_header("x-kuc-acl", _object_acl);
    } else if (!_object_grant_read.empty()) {
        req->append_header("x-kuc-grant-read", _object_grant_read);
    } else if (!_object_grant_full_control.empty()) {
        req->append_header("x-kuc-grant-full-control", _object_grant_full_control);
    }
    append_if_set(req, "If-Match", _if_match);
    append_if_set(req, "If-None-Match", _if_none_match);
    append_if_set(req, "If-Unmodified-Since", _if_unmodified_since);
    return fill_http_request(req);
}

int AppendObjectRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_POST);
    req->add_parameter("append");
    // A negative offset leaves the offset parameter out.
    if (_offset >= 0) req->add_parameter("offset", _offset);
    append_all_meta_to(req);
    append_if_set(req, "If-Match", _if_match);
    append_if_set(req, "If-None-Match", _if_none_match);
    append_if_set(req, "If-Unmodified-Since", _if_unmodified_since);
    return fill_http_request(req);
}

int DeleteObjectRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_DELETE);
    if (!_version_id.empty()) req->add_parameter("versionId", _version_id);
    if (_delete_recursive) req->append_header("x-kuc-delete-recursive", "true");
    // The token is percent-encoded with slashes encoded too, unlike the tag and rename values.
    if (!_delete_token.empty()) {
        req->append_header("x-kuc-delete-token", StringUtil::url_encode(_delete_token, true));
    }
    // Delete sends its conditions under x-kuc- header names, not the standard If-Match and
    // If-Unmodified-Since.
    append_if_set(req, "x-kuc-if-match", _if_match);
    append_if_set(req, "x-kuc-if-unmodified-since", _if_unmodified_since);
    return RET_OK;
}

int RenameObjectRequest::build_command_specific(HttpRequest* req) {
    // An invalid source key, such as one with a ".." segment, fails before the method is set, so
    // the request is left as it was.
    if (!StringUtil::is_valid_object_key(_src_key)) {
        SDK_LOG(SDK_LOG_WARN) << "Invalid rename source object key: " << _src_key;
        return RET_ILLEGAL_ARGUMENT;
    }
    req->set_method(HTTP_METHOD_POST);
    req->append_header("x-kuc-rename-key", StringUtil::url_encode(_src_key, false));
    return RET_OK;
}

}  // namespace zarvo::tov::sdk
