/*
 * Collects a libcurl response: write_header treats the first line as the status line and stores
 * later headers by lower-cased name, while write_body sends the body to the caller's stream, or to
 * an internal error stream once the status is 400 or above.
 */
#include "kucsdk/http/http_response.h"

#include <cstdlib>

#include "kucsdk/model/common.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::sdk {

namespace {

// A non-negative decimal that fills the whole text.
bool parse_decimal(const std::string& text, int64_t* out) {
    // At most 18 digits keeps v below 10^18, so it cannot overflow int64_t.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

int HttpResponse::write_header(const std::string& line) {
    if (line.empty()) return 0;
    if (!_has_recv_status_line) {
        _has_recv_status_line = true;
        return parse_status_line(line);
    }
    std::string name;
    std::string value;
    int rc = parse_header_line(line, &name, &value);
    if (rc != 0) return rc;
    if (name == "content-length") {
        int64_t length = 0;
        if (parse_decimal(value, &length)) {
            // Space is reserved only for bodies that will reach the body stream; if reserving
            // fails, neither the length nor the header is stored, yet 0 lets the transfer go on.
            if (_body_stream != nullptr && _status_code < 400 &&
                _body_stream->reserve(length) != 0) {
                SDK_LOG(SDK_LOG_ERROR) << stringfy_ret_code(RET_CLIENT_ERROR);
                return 0;
            }
            total_size = length;
        }
    }
    _header[name] = value;
    return 0;
}

int HttpResponse::parse_status_line(const std::string& line) {
    // Needs two spaces: "HTTP/1.1 200 OK" gives version "HTTP/1.1", status 200 and reason "OK",
    // while "HTTP/1.1 200" is rejected.
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    int64_t status = 0;
    if (second != std::string::npos &&
        parse_decimal(StringUtil::trim(line.substr(first + 1, second - first - 1)), &status) &&
        status < 1000) {
        _http_version = StringUtil::trim(line.substr(0, first));
        _status_code = static_cast<int>(status);
        _reason_phrase = StringUtil::trim(line.substr(second + 1));
        return 0;
    }
    SDK_LOG(SDK_LOG_ERROR) << "status_line format error, status_line: '" << line << "'";
    return RET_SERVICE_ERROR;
}

int HttpResponse::parse_header_line(const std::string& line, std::string* name,
                                    std::string* value) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        *name = StringUtil::lower(StringUtil::trim(line.substr(0, colon)));
        *value = StringUtil::trim(line.substr(colon + 1));
        return 0;
    }
    // After a redirect or an interim (1xx) answer, the next answer's status line follows.
    if ((_status_code >= 300 && _status_code < 400) ||
        (_status_code >= 100 && _status_code < 200)) {
        *name = "mock-parse-header-as-status";
        *value = "mock";
        // The placeholder name and value are what write_header stores for this line, and the
        // status fields take the new line's values.
        SDK_LOG(SDK_LOG_DEBUG) << "last request has been 3xx, and try re-get status, header line: '"
                               << line << "'";
        return parse_status_line(line);
    }
    SDK_LOG(SDK_LOG_ERROR) << "parse_header_line error, header_line: '" << line << "'";
    return RET_SERVICE_ERROR;
}

int64_t HttpResponse::write_body(const char* data, int64_t size) {
    // Error bodies are kept as text with their full size reported so the transfer continues; with
    // no body stream the data is dropped but still counted as taken.
    if (_status_code >= 400) {
        _error_stream.write(data, size);
        return size;
    }
    if (_body_stream == nullptr) return size;
    // Returning fewer bytes than were given makes libcurl abort the transfer.
    return _body_stream->write(data, size);
}

// Names are stored lower-cased, so only a lower-case name can match.
std::string HttpResponse::header(const std::string& name) const {
    auto it = _header.find(name);
    return it == _header.end() ? std::string() : it->second;
}

void HttpResponse::reset() {
    _http_version.clear();
    _status_code = 0;
    _reason_phrase.clear();
    _header.clear();
    _error_stream.str(std::string());
    // clear() resets the stream's state flags, which str("") leaves as they are.
    _error_stream.clear();
    _has_recv_status_line = false;
}

}  // namespace zarvo::tov::sdk
