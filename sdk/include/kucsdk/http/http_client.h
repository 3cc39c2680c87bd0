// Performs one blocking HTTP exchange over a libcurl easy handle: configures the handle from
// an HttpRequest and the client options, runs it and fills an HttpResponse. execute() may
// run on many threads at once; the callbacks run on the transferring thread.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>

#include "kucsdk/http/curl_pool.h"
#include "kucsdk/http/http_request.h"
#include "kucsdk/http/http_response.h"

namespace zarvo::tov::sdk {

struct ClientOptions;

class HttpClient {
  public:
    // Without a pool, handles of finished requests are kept for the next request of any thread:
    // at most kMaxIdleHandles, each for kIdleHandleLimit unused.
    static constexpr size_t kMaxIdleHandles = 16;
    static constexpr std::chrono::seconds kIdleHandleLimit{20};

    HttpClient() = default;
    explicit HttpClient(const ClientOptions* options, EasyCurlPool* pool = nullptr)
        : _easy_pool(pool), _options(options) {}

    // A configured handle (from the pool when there is one), or null.
    CURL* prepare_curl(HttpRequest& request, HttpResponse* response);
    // Configures a given handle; returns it.
    CURL* prepare_curl(CURL* handle, HttpRequest& request, HttpResponse* response);
    // Gives back a handle obtained from prepare_curl(request, response).
    void release_curl(CURL* handle);

    // 0, RET_INIT_CURL_FAIL, or CURL_ERROR_BASE + the libcurl result.
    int execute(HttpRequest& request, HttpResponse* response);

    void set_curl_pool(EasyCurlPool* pool) { _easy_pool = pool; }
    void set_options(const ClientOptions* options) { _options = options; }

    // libcurl callbacks.
    static size_t write_stream(char* data, size_t size, size_t nmemb, void* response);
    static size_t read_stream(char* buf, size_t size, size_t nmemb, void* request);
    static size_t recv_header_line(char* data, size_t size, size_t nmemb, void* response);
    static int progress_callback(void* cancel_code, curl_off_t dltotal, curl_off_t dlnow,
                                 curl_off_t ultotal, curl_off_t ulnow);

  private:
    EasyCurlPool* _easy_pool = nullptr;       // not owned
    const ClientOptions* _options = nullptr;  // not owned
};

int curl_debug(CURL* handle, curl_infotype type, char* data, size_t size, void* userptr);
curl_socket_t opensocket_reuse_port_callback(void* clientp, curlsocktype purpose,
                                             struct curl_sockaddr* address);

}  // namespace zarvo::tov::sdk
