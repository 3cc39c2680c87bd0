// The error value every emulator layer returns: an HTTP status and the service's
// error code and message. A zero status means success.
#pragma once

#include <string>

namespace zarvo::tov::emulator {

struct ApiError {
    int status = 0;
    std::string code;
    std::string message;

    bool ok() const { return status == 0; }
    static ApiError none() { return {}; }
};

inline ApiError api_error(int status, std::string code, std::string message) {
    return ApiError{status, std::move(code), std::move(message)};
}

}  // namespace zarvo::tov::emulator
