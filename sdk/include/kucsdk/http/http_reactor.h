// Runs a small batch of transfers at once on libcurl's multi interface, driven by curl_multi_poll().
// The dispatcher starts transfers with execute(), collects finished ones with perform() and
// blocks in wait(). One thread uses a reactor at a time.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "kucsdk/http/http_client.h"

namespace zarvo::tov::sdk {

// One transfer of a batch.
struct HttpRequestContext {
    HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    int rc = 0;  // libcurl result
    int retry = 0;
    int64_t timestamp_ms = 0;
    void* data = nullptr;
};

class HttpReactor {
  public:
    using DetachContextCallback = std::function<void(HttpRequestContext*)>;

    explicit HttpReactor(const ClientOptions* options = nullptr);
    ~HttpReactor();
    HttpReactor(const HttpReactor&) = delete;
    HttpReactor& operator=(const HttpReactor&) = delete;

    // Starts one transfer: 0, RET_INIT_CURL_FAIL, or a libcurl multi code.
    int execute(HttpRequestContext* ctx);
    // The context of one finished transfer (ctx->rc set), or null when none is finished.
    HttpRequestContext* perform();
    // Waits for activity on the batch's sockets: 0, or -1 on failure.
    int wait();

    void set_options(const ClientOptions* options);
    // Called for every context still attached when the reactor is destroyed or abandons them.
    void set_detach_context_callback(DetachContextCallback cb) { _detach_cb = std::move(cb); }
    // Stops every transfer still attached (their contexts are detached) and keeps the handles
    // for the next batch; the connections stay open for it too.
    void abandon();
    size_t running() const { return _handle_ctx.size(); }

  private:
    HttpClient _client;
    CURLM* _multi = nullptr;
    std::map<CURL*, HttpRequestContext*> _handle_ctx;
    std::deque<CURL*> _idle_handles;
    DetachContextCallback _detach_cb;
    const ClientOptions* _options = nullptr;
};

}  // namespace zarvo::tov::sdk
