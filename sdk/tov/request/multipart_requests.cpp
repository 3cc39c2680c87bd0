/*
 * Builds the HTTP requests for the four steps of a multipart upload: start, send one part,
 * complete and abort. Each build_command_specific sets the method and query parameters on the
 * HttpRequest it is given. The part upload hands its body to fill_http_request. Completion
 * serializes its own part list into a JSON body that stays in members of the request.
 */
#include "kucsdk/tov/request/multipart_requests.h"

#include <json/json.h>

#include "kucsdk/http/http_request.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

int InitMultiUploadRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_POST);
    // The bare "uploads" parameter, which has no value, marks this POST as the start of an upload.
    req->add_parameter("uploads");
    append_basic_meta_to(req);
    return RET_OK;
}

int UploadPartRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_PUT);
    req->add_parameter("partNumber", static_cast<int64_t>(_part_number));
    req->add_parameter("uploadId", _upload_id);
    return fill_http_request(req);
}

// Produces compact JSON such as {"parts":[{"eTag":"a","partNumber":1}]}, with parts in _parts
// order. With no parts the body is an empty string.
std::string CompleteMultipartUploadRequest::body() const {
    if (_parts.empty()) return "";
    Json::Value parts(Json::arrayValue);
    for (const part_t& part : _parts) {
        Json::Value item(Json::objectValue);
        item["eTag"] = part.etag;
        item["partNumber"] = part.part_number;
        parts.append(std::move(item));
    }
    Json::Value root(Json::objectValue);
    root["parts"] = std::move(parts);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}

int CompleteMultipartUploadRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_POST);
    req->add_parameter("uploadId", _upload_id);
    if (!_crc32_digest.empty()) req->append_header("x-kuc-content-crc32", _crc32_digest);
    if (!_crc32c_digest.empty()) req->append_header("x-kuc-content-crc32c", _crc32c_digest);
    append_user_meta_to(req);
    if (!_if_match.empty()) req->append_header("If-Match", _if_match);
    if (!_if_none_match.empty()) req->append_header("If-None-Match", _if_none_match);
    if (!_if_unmodified_since.empty())
        req->append_header("If-Unmodified-Since", _if_unmodified_since);
    // The body is kept in _content and its stream in _content_stream, so both outlive this call;
    // the request gets only a raw pointer to the stream. Each build replaces both. An empty body
    // leaves the request without an input stream.
    _content = body();
    SDK_LOG(SDK_LOG_DEBUG) << "request body:" << _content;
    if (!_content.empty()) {
        _content_stream = std::make_unique<MemoryInputStream>(
            _content.data(), static_cast<int64_t>(_content.size()));
        req->set_in_stream(_content_stream.get());
    }
    return RET_OK;
}

int AbortMultipartUploadRequest::build_command_specific(HttpRequest* req) {
    req->set_method(HTTP_METHOD_DELETE);
    req->add_parameter("uploadId", _upload_id);
    return RET_OK;
}

}  // namespace zarvo::tov::sdk
