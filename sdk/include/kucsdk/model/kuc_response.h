// The response side of the request/response model: receives the HttpResponse of an
// exchange, decodes the service's error body or the operation's headers and body, and
// exposes the outcome. Used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "kucsdk/http/http_response.h"
#include "kucsdk/model/kuc_request.h"
#include "kucsdk/model/service_exception.h"

namespace zarvo::tov::sdk {

class KucResponse : public ServiceRequest {
  public:
    KucResponse() = default;
    ~KucResponse() override = default;
    KucResponse(const KucResponse&) = delete;
    KucResponse& operator=(const KucResponse&) = delete;

    // Decodes a completed exchange: error body for statuses >= 400, the
    // operation's own part for 2xx and 3xx.
    void handle_response(HttpResponse& http_response);
    // Turns an error answer into the error record; status 1000 when the body is not
    // the service's JSON error.
    void set_error_by_json(int status, const std::string& body);
    void set_error(int status, const std::string& code, const std::string& message,
                   const std::string& detail = "");
    void clear_error() { _error.reset(); }
    // Names the request an error record belongs to (no effect without a record).
    void set_error_request_id(const std::string& id) {
        if (_error) _error->set_request_id(id);
    }
    // Clears everything an attempt left behind so the request can be sent again: the
    // error record, the HTTP status line, headers and collected error body, and the
    // received body (the body stream is truncated to 0).
    void reset_for_retry();

    const ServiceException& error() const;
    bool is_fail() const { return _error != nullptr; }
    bool is_ok() const { return _error == nullptr; }
    int status_code() const { return _status_code; }
    void set_status_code(int status) { _status_code = status; }
    const std::string& request_id() const { return _request_id; }
    const std::string& debug_id() const { return _debug_id; }
    const std::string& request_code_str() const { return _request_code_str; }
    const std::string& content_crc32() const { return _content_crc32; }
    const std::string& content_crc32c() const { return _content_crc32c; }
    const HttpResponse& http_response() const { return _http_response; }
    HttpResponse* mutable_http_response() { return &_http_response; }
    void set_output_stream(OutputStream* out);

  protected:
    // The operation's decoding of a successful answer.
    virtual void do_handle_chain(HttpResponse& /*http_response*/) {}

    std::string _request_id;
    std::string _debug_id;
    std::string _request_code_str;
    int _status_code = 0;
    std::unique_ptr<ServiceException> _error;
    HttpResponse _http_response;
    std::string _content_crc32;
    std::string _content_crc32c;
};

}  // namespace zarvo::tov::sdk
