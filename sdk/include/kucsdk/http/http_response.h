// One HTTP answer as libcurl delivers it: status line, lower-cased headers, the body into
// the caller's stream (2xx/3xx) or into the collected error text (400 and above).
// Filled by libcurl callbacks on the transferring thread; read by that thread afterwards.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "kucsdk/http/http_request.h"
#include "kucsdk/model/stream.h"

namespace zarvo::tov::sdk {

class HttpResponse : public HttpServiceData {
  public:
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    // One header line without CR LF; 0 = accepted, otherwise the transfer is aborted.
    int write_header(const std::string& line);
    int parse_status_line(const std::string& line);
    int parse_header_line(const std::string& line, std::string* name, std::string* value);
    // Bytes accepted.
    int64_t write_body(const char* data, int64_t size);

    // The value, or "" when absent. Names are lower case.
    std::string header(const std::string& name) const;
    const std::map<std::string, std::string>& headers() const { return _header; }
    std::string get_error_message() const { return _error_stream.str(); }

    // Clears status line, headers, collected error body and the status-line flag.
    void reset();

    OutputStream* body_stream() const { return _body_stream; }
    void set_body_stream(OutputStream* out) { _body_stream = out; }
    const std::string& http_version() const { return _http_version; }
    int status_code() const { return _status_code; }
    void set_status_code(int status) { _status_code = status; }
    const std::string& reason_phrase() const { return _reason_phrase; }
    bool has_recv_status_line() const { return _has_recv_status_line; }

  private:
    OutputStream* _body_stream = nullptr;  // not owned
    std::ostringstream _error_stream;
    std::string _http_version;
    int _status_code = 0;
    std::string _reason_phrase;
    std::map<std::string, std::string> _header;
    bool _has_recv_status_line = false;
};

}  // namespace zarvo::tov::sdk
