/*
 * Maps the SDK's return codes to text; codes above CURL_ERROR_BASE are curl codes shifted by that
 * base.
 */
#include <curl/curl.h>

#include "kucsdk/model/common.h"

namespace zarvo::tov::sdk {

const char* stringfy_ret_code(int code) {
    switch (code) {
        case RET_OK:
            return "OK";
        case RET_SERVICE_ERROR:
            return "TOV service occurs error";
        case RET_CLIENT_ERROR:
            return "TOV client occurs error";
        case RET_INIT_CURL_FAIL:
            return "Init CURL Net handle failed";
        case RET_AUTH_GEN_FAIL:
            return "Generate auth string failed";
        case RET_AUTH_SIGN_FAIL:
            return "signature for auth string failed";
        case RET_AUTH_WRONG_PREFIX:
            return "kuc auth with wrong prefix";
        case RET_ILLEGAL_ARGUMENT:
            return "argument is illegal";
        case RET_LOAD_MULTIPART_FAIL:
            return "load multipart cache fail";
        case RET_FILE_INVALID:
            return "file pointer is invalid";
        case RET_ILLEGAL_OPERATION:
            return "operation is illegal";
        default:
            break;
    }
    // CURL_ERROR_BASE + 28 gives curl's text for code 28; a value exactly equal to CURL_ERROR_BASE
    // falls through to "Unknown Error".
    if (code > CURL_ERROR_BASE)
        return curl_easy_strerror(static_cast<CURLcode>(code - CURL_ERROR_BASE));
    return "Unknown Error";
}

}  // namespace zarvo::tov::sdk
