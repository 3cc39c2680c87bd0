/*
 * Turns an HTTP response into the SDK's status and error. handle_response copies the service
 * headers, then routes on status: 4xx and 5xx bodies are read as a JSON error, 2xx and 3xx go to
 * the subclass through do_handle_chain, and anything lower is an invalid response. reset_for_retry
 * clears this state and the body stream so a retry starts empty.
 */
#include "kucsdk/model/kuc_response.h"

#include <json/json.h>

#include <memory>

#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

// Built once and shared, so error() can return a reference even when no error was set.
const ServiceException& empty_error() {
    static const ServiceException kEmpty;
    return kEmpty;
}

// Parses `body` with the given reader settings; false on a syntax error.
bool parse_json(const Json::CharReaderBuilder& builder, const std::string& body,
                Json::Value* root) {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    return reader->parse(body.data(), body.data() + body.size(), root, &errs);
}

}  // namespace

const ServiceException& KucResponse::error() const { return _error ? *_error : empty_error(); }

void KucResponse::set_error(int status, const std::string& code, const std::string& message,
                            const std::string& detail) {
    _status_code = status;
    // The request id is taken from the member copied out of the headers; the error replaces any
    // earlier one.
    _error = std::make_unique<ServiceException>(code, message, _request_id, detail);
}

void KucResponse::set_output_stream(OutputStream* out) { _http_response.set_body_stream(out); }

void KucResponse::reset_for_retry() {
    _error.reset();
    _status_code = 0;
    _http_response.reset();
    // Without truncation, a retry would append its body after the bytes of the failed attempt.
    if (OutputStream* out = _http_response.body_stream()) out->truncate(0);
}

void KucResponse::handle_response(HttpResponse& http_response) {
    _error.reset();
    _status_code = 0;
    _request_id = http_response.header("x-kuc-request-id");
    _debug_id = http_response.header("x-kuc-debug-id");
    _request_code_str = http_response.header("x-kuc-request-code-str");
    _content_crc32 = http_response.header("x-kuc-content-crc32");
    _content_crc32c = http_response.header("x-kuc-content-crc32c");

    const int status = http_response.status_code();
    // A status of 0 or any other value under 200 lands in the last branch.
    if (status >= 400) {
        set_error_by_json(status, http_response.get_error_message());
    } else if (status >= 200) {
        _status_code = status;
        do_handle_chain(http_response);
    } else {
        set_error(STATUS_INVALID_RESPONSE, "Check HTTP status error", "");
    }
}

void KucResponse::set_error_by_json(int status, const std::string& body) {
    _status_code = status;
    // The code is "UnknownError" for an empty body, with no message or request id.
    if (!_error) _error = std::make_unique<ServiceException>();
    if (body.empty()) {
        _error->set_code("UnknownError");
        return;
    }
    Json::CharReaderBuilder builder;
    // Strict mode rejects comments and other lenient syntax that do_handle_chain's default reader
    // accepts.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    Json::Value root;
    if (!parse_json(builder, body, &root)) {
        SDK_LOG(SDK_LOG_ERROR) << "malformed json: '" << body << "'";
        // This overwrites the HTTP status with STATUS_INVALID_RESPONSE.
        set_error(STATUS_INVALID_RESPONSE, "MalformedJson", "");
        return;
    }
    try {
        // A root or field of the wrong JSON type makes jsoncpp throw, caught below.
        std::string code = root["code"].asString();
        std::string message = root["message"].asString();
        std::string request_id = root["requestId"].asString();
        _error->set_code(code);
        _error->set_message(message);
        _error->set_request_id(request_id);
    } catch (const std::exception&) {
        SDK_LOG(SDK_LOG_ERROR) << "invalid response json content: " << body;
        set_error(STATUS_INVALID_RESPONSE, "MalformedJson", "");
    }
}

}  // namespace zarvo::tov::sdk
