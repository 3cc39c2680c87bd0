/*
 * Decodes a successful response body as JSON and passes the tree to the subclass's deserialize,
 * then its deserialize_header. A body that fails to parse, or whose content makes either step
 * throw, turns the response into STATUS_INVALID_RESPONSE.
 */
#include "kucsdk/model/json_response.h"

#include <memory>

#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

JsonResponse::JsonResponse() { _http_response.set_body_stream(&_str_output_stream); }

void JsonResponse::do_handle_chain(HttpResponse& http_response) {
    SDK_LOG(SDK_LOG_DEBUG) << "response body: " << _buffer;
    // An empty body is not an error: the 2xx status set before this call stays, and nothing is
    // deserialized.
    if (_buffer.empty()) {
        SDK_LOG(SDK_LOG_DEBUG) << "response json body is empty";
        return;
    }
    Json::CharReaderBuilder builder;  // comments allowed
    Json::Value root;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    if (!reader->parse(_buffer.data(), _buffer.data() + _buffer.size(), &root, &errs)) {
        SDK_LOG(SDK_LOG_ERROR) << "parse response fail";
        // set_error replaces the 2xx status with STATUS_INVALID_RESPONSE, so the caller sees a
        // failure.
        set_error(STATUS_INVALID_RESPONSE, "MalformedJson", "");
        return;
    }
    try {
        deserialize(root);
        deserialize_header(http_response);
    } catch (const std::exception&) {
        SDK_LOG(SDK_LOG_ERROR) << "invalid response json content: " << _buffer;
        set_error(STATUS_INVALID_RESPONSE, "InvalidContent", "");
    }
}

}  // namespace zarvo::tov::sdk
