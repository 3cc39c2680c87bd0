/*
 * Fills object responses from the HTTP reply: header-based results in do_handle_chain, JSON-bodied
 * ones in deserialize. GetObjectResponse routes the body into an output stream. It owns that
 * stream when it is built from a string or when asked to, and it unhooks the stream from the HTTP
 * response before deleting it.
 */
#include "kucsdk/tov/response/object_responses.h"

#include <cstdlib>

namespace zarvo::tov::sdk {

namespace {

// An ETag loses its surrounding double quotes when it has both.
std::string unquote_etag(const std::string& etag) {
    // A single '"' is both first and last character, but it is left alone because the size must
    // exceed 1. A quoted abc comes back as abc.
    if (etag.size() > 1 && etag.front() == '"' && etag.back() == '"') {
        return etag.substr(1, etag.size() - 2);
    }
    return etag;
}

// 0 unless the whole text is an unsigned decimal number.
uint64_t parse_offset(const std::string& text) {
    // "123" gives 123. An empty string, "-5", "12a" and values past the unsigned 64-bit range all
    // give 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

}  // namespace

void HeadObjectResponse::do_handle_chain(HttpResponse& http_response) {
    _meta.set_by_header(http_response.headers());
}

// Without a string the body is dropped.
GetObjectResponse::GetObjectResponse(std::string* out)
    : _out(out != nullptr ? new StringOutputStream(out) : nullptr), _owner_of_out(true) {
    _http_response.set_body_stream(_out);
}

GetObjectResponse::GetObjectResponse(OutputStream* out, bool own) : _out(out), _owner_of_out(own) {
    _http_response.set_body_stream(_out);
}

GetObjectResponse::~GetObjectResponse() {
    // Detaching first keeps the HTTP response from holding a pointer to a stream deleted on the
    // next line. With a null string, _out is null and deleting it does nothing.
    _http_response.set_body_stream(nullptr);
    if (_owner_of_out) delete _out;
}

void GetObjectResponse::do_handle_chain(HttpResponse& http_response) {
    _meta.set_by_header(http_response.headers());
    const std::string count = http_response.header("x-kuc-tagging-count");
    // A header that is not a number gives 0 through atoi.
    if (!count.empty()) _tagging_count = std::atoi(count.c_str());
}

void AppendObjectResponse::do_handle_chain(HttpResponse& http_response) {
    _next_append_offset = parse_offset(http_response.header("x-kuc-next-append-offset"));
    _etag = unquote_etag(http_response.header("etag"));
}

void DeleteObjectResponse::do_handle_chain(HttpResponse& http_response) {
    _deleted_version_id = http_response.header("x-kuc-version-id");
    JsonResponse::do_handle_chain(http_response);
}

void DeleteObjectResponse::deserialize(Json::Value& root) {
    _next_delete_token = root["nextDeleteToken"].asString();
    _is_truncated = root["isTruncated"].asBool();
    // Without deleteNumber, the earlier value of _delete_number stays.
    if (root.isMember("deleteNumber")) _delete_number = root["deleteNumber"].asInt();
}

void InitMultiUploadResponse::deserialize(Json::Value& root) {
    _bucket = root["bucket"].asString();
    _key = root["key"].asString();
    _upload_id = root["uploadId"].asString();
}

void UploadPartResponse::do_handle_chain(HttpResponse& http_response) {
    _etag = unquote_etag(http_response.header("etag"));
}

void CompleteMultipartUploadResponse::deserialize(Json::Value& root) {
    _bucket = root["bucket"].asString();
    _key = root["key"].asString();
    _location = root["location"].asString();
    _etag = root["eTag"].asString();
}

}  // namespace zarvo::tov::sdk
