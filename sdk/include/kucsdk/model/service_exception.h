// The error record of a failed response: the service's error code (or a
// client-side one), request id, message and transport detail. Owned by its response.
#pragma once

#include <string>

namespace zarvo::tov::sdk {

class ServiceException {
  public:
    ServiceException() = default;
    ServiceException(std::string code, std::string message, std::string request_id,
                     std::string detailed_curl_error = "")
        : _code(std::move(code)),
          _request_id(std::move(request_id)),
          _message(std::move(message)),
          _detailed_curl_error(std::move(detailed_curl_error)) {}

    const std::string& code() const { return _code; }
    const std::string& request_id() const { return _request_id; }
    const std::string& message() const { return _message; }
    const std::string& detailed_curl_error() const { return _detailed_curl_error; }
    void set_code(const std::string& v) { _code = v; }
    void set_request_id(const std::string& v) { _request_id = v; }
    void set_message(const std::string& v) { _message = v; }
    void set_detailed_curl_error(const std::string& v) { _detailed_curl_error = v; }

  private:
    std::string _code;
    std::string _request_id;
    std::string _message;
    std::string _detailed_curl_error;
};

}  // namespace zarvo::tov::sdk
