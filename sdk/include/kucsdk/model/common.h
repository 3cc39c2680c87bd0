// Return codes, response statuses, HTTP methods and bucket types shared by every
// part of the client library. Plain constants: usable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo::tov::sdk {

// Function results of the library. Transport failures are CURL_ERROR_BASE plus
// the libcurl result code.
enum ret_code_t : int {
    RET_OK = 0,
    RET_SERVICE_ERROR = 1000,
    RET_CLIENT_ERROR = 1001,
    RET_KEY_NOT_EXIST = 1002,
    RET_INIT_CURL_FAIL = 1003,
    RET_AUTH_GEN_FAIL = 1004,
    RET_AUTH_SIGN_FAIL = 1005,
    RET_AUTH_WRONG_PREFIX = 1006,
    RET_ILLEGAL_ARGUMENT = 1007,
    RET_LOAD_MULTIPART_FAIL = 1008,
    RET_FILE_INVALID = 1009,
    RET_ILLEGAL_OPERATION = 1010,
    RET_PARALLEL_COPY_EXIT = 1011,
};

constexpr int CURL_ERROR_BASE = 2000;

// Text of a return code; libcurl's own text for codes above CURL_ERROR_BASE.
const char* stringfy_ret_code(int code);

// Progress of a body transfer: bytes just moved, bytes moved so far, total size,
// the caller's data. Called on the transferring thread.
using TransferProgressCallback = void (*)(int64_t increment, int64_t transferred, int64_t total,
                                          void* data);

// Status codes of a response beside the HTTP statuses themselves.
enum RPCStatus : int {
    STATUS_OK = 0,
    STATUS_INTERNAL_ERROR = 500,
    STATUS_INVALID_RESPONSE = 1000,  // the body did not decode
    STATUS_RPC_FAIL = 1001,          // the HTTP exchange failed
};

enum HttpMethod : int {
    HTTP_METHOD_INVALID = 0,
    HTTP_METHOD_PUT = 1,
    HTTP_METHOD_GET = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_HEAD = 4,
    HTTP_METHOD_DELETE = 5,
    HTTP_METHOD_OPTIONS = 6,
};

enum BucketType : int {
    UNKNOWN = 0,
    FLAT = 1,
    HIERARCHY = 2,
    HIERARCHY_XH = 3,
};

inline constexpr const char* bucket_type_flat_str = "FLAT";
inline constexpr const char* bucket_type_hierarchy_str = "HIERARCHY";
inline constexpr const char* bucket_type_hierarchy_xh_str = "HIERARCHY_XH";

// A bucket name accepted without validation (used to address the service itself).
inline const std::string g_service_bucket_mock = "Tov_Service_Bucket_Mock";

}  // namespace zarvo::tov::sdk
