/*
 * Bucket-level requests set the method, the query parameters and, for bucket creation, a JSON body
 * on the HttpRequest the client builds. Creation sends a body only when its meta type is a
 * hierarchy type or multi-AZ is enabled. The list requests add each filter only when it is set.
 */
#include "kucsdk/tov/request/bucket_requests.h"

#include <json/json.h>

#include "kucsdk/http/http_request.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

int HeadBucketRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_HEAD);
    return RET_OK;
}

int PutBucketRequest::to_json(std::string* out) const {
    if (out == nullptr) return RET_ILLEGAL_OPERATION;
    out->clear();
    const bool hierarchical =
        _meta_type == bucket_type_hierarchy_str || _meta_type == bucket_type_hierarchy_xh_str;
    // With neither option the output stays empty and no body is attached. With multi-AZ alone it
    // is {"enableMultiAz":true} followed by a newline, since indentation is turned off.
    if (!hierarchical && !_enable_multi_az) return RET_OK;
    Json::Value root(Json::objectValue);
    if (_enable_multi_az) root["enableMultiAz"] = true;
    if (hierarchical) root["metaType"] = _meta_type;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    *out = Json::writeString(writer, root) + "\n";
    return RET_OK;
}

int PutBucketRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_PUT);
    std::string body;
    try {
        int ret = to_json(&body);
        if (ret != RET_OK) return ret;
    } catch (const std::exception&) {
        SDK_LOG(SDK_LOG_ERROR) << "serialize put bucket req to json exceptional!";
        return RET_ILLEGAL_ARGUMENT;
    }
    if (!body.empty()) {
        // Kept in _stream so the pointer given to the HttpRequest stays valid after this call
        // returns.
        _stream = std::make_unique<MemoryInputStream>(std::move(body));
        req->set_in_stream(_stream.get());
    }
    return RET_OK;
}

int GetBucketLocationRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_GET);
    req->add_parameter("location");
    return RET_OK;
}

int ListObjectsRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_GET);
    if (!_prefix.empty()) req->add_parameter("prefix", _prefix);
    if (!_marker.empty()) req->add_parameter("marker", _marker);
    if (!_delimiter.empty()) req->add_parameter("delimiter", _delimiter);
    // A negative _max_keys leaves out the limit, just as empty strings leave out their filters.
    if (_max_keys >= 0) req->add_parameter("maxKeys", static_cast<int64_t>(_max_keys));
    return RET_OK;
}

int ListMultipartUploadsRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_GET);
    req->add_parameter("uploads");
    if (!_prefix.empty()) req->add_parameter("prefix", _prefix);
    if (!_marker.empty()) req->add_parameter("marker", _marker);
    if (!_upload_id_marker.empty()) req->add_parameter("uploadIdMarker", _upload_id_marker);
    if (_max_keys >= 0) req->add_parameter("maxKeys", static_cast<int64_t>(_max_keys));
    return RET_OK;
}

}  // namespace zarvo::tov::sdk
