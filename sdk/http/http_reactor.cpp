// A small batch on libcurl's multi interface: transfers are added one by one, perform() hands
// back one finished transfer at a time, wait() blocks in curl_multi_poll() until a socket is ready or
// libcurl's own timeout is due. Finished handles are reset and kept for the next transfer.
#include "kucsdk/http/http_reactor.h"

#include <cerrno>

#include "kucsdk/util/log_util.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

namespace {

// The longest wait() sleeps when nothing happens.
constexpr int kMaxWaitMs = 1000;

}  // namespace

HttpReactor::HttpReactor(const ClientOptions* options)
    : _client(options), _multi(curl_multi_init()), _options(options) {}

HttpReactor::~HttpReactor() {
    abandon();
    for (CURL* handle : _idle_handles) curl_easy_cleanup(handle);
    _idle_handles.clear();
    if (_multi != nullptr) curl_multi_cleanup(_multi);
}

void HttpReactor::abandon() {
    for (auto& [handle, ctx] : _handle_ctx) {
        if (_multi != nullptr) curl_multi_remove_handle(_multi, handle);
        if (_detach_cb) _detach_cb(ctx);
        curl_easy_reset(handle);
        _idle_handles.push_back(handle);
    }
    _handle_ctx.clear();
}

void HttpReactor::set_options(const ClientOptions* options) {
    _options = options;
    _client.set_options(options);
}

int HttpReactor::execute(HttpRequestContext* ctx) {
    ctx->timestamp_ms = TimeUtil::steady_ms();
    CURL* handle = nullptr;
    if (!_idle_handles.empty()) {
        handle = _idle_handles.front();
        _idle_handles.pop_front();
        _client.prepare_curl(handle, *ctx->request, ctx->response);
    } else {
        // A handle of its own: one that made a request alone would bring its own multi handle
        // (and that one's wake-up sockets) along.
        handle = _client.prepare_curl(curl_easy_init(), *ctx->request, ctx->response);
    }
    if (handle == nullptr || _multi == nullptr) {
        if (handle != nullptr) curl_easy_cleanup(handle);
        SDK_LOG(SDK_LOG_ERROR) << "init curl failed";
        return RET_INIT_CURL_FAIL;
    }
    _handle_ctx[handle] = ctx;
    CURLMcode rc = curl_multi_add_handle(_multi, handle);
    if (rc != CURLM_OK) {
        SDK_LOG(SDK_LOG_ERROR) << "multi curl add handle failed, ret:(" << rc << ")"
                               << curl_multi_strerror(rc);
        _handle_ctx.erase(handle);
        curl_easy_reset(handle);
        _idle_handles.push_back(handle);
    }
    return static_cast<int>(rc);
}

HttpRequestContext* HttpReactor::perform() {
    if (_multi == nullptr) return nullptr;
    int running = 0;
    while (curl_multi_perform(_multi, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
    int queued = 0;
    CURLMsg* msg = curl_multi_info_read(_multi, &queued);
    if (msg == nullptr) return nullptr;
    if (msg->msg != CURLMSG_DONE) {
        SDK_LOG(SDK_LOG_ERROR) << "unexpected curl msg type: " << msg->msg;
        return nullptr;
    }
    CURL* handle = msg->easy_handle;
    CURLcode result = msg->data.result;  // msg is invalid once the handle is removed
    if (result != CURLE_OK) {
        SDK_LOG(SDK_LOG_WARN) << "curl " << handle << " failed, code: (" << result << ")"
                              << curl_easy_strerror(result) << " errno:" << errno;
    }
    curl_multi_remove_handle(_multi, handle);
    auto it = _handle_ctx.find(handle);
    if (it == _handle_ctx.end()) {
        SDK_LOG(SDK_LOG_ERROR) << "unexpected curl handle finished: " << handle;
        return nullptr;
    }
    HttpRequestContext* ctx = it->second;
    _handle_ctx.erase(it);
    curl_easy_reset(handle);
    _idle_handles.push_back(handle);
    ctx->rc = static_cast<int>(result);
    if (result == CURLE_OK) {
        SDK_LOG(SDK_LOG_INFO) << "curl:" << handle << " request finished, "
                              << HttpRequest::method_name(ctx->request->method()) << " "
                              << ctx->request->generate_url()
                              << " status:" << ctx->response->status_code()
                              << " cost:" << TimeUtil::steady_ms() - ctx->timestamp_ms << "ms";
    }
    return ctx;
}

int HttpReactor::wait() {
    if (_multi == nullptr) return -1;
    // curl_multi_poll shortens the wait to libcurl's own next timeout, and unlike select() it
    // takes sockets of any number.
    CURLMcode rc = curl_multi_poll(_multi, nullptr, 0, kMaxWaitMs, nullptr);
    if (rc != CURLM_OK) {
        SDK_LOG(SDK_LOG_WARN) << "curl_multi_poll failed: (" << rc << ")"
                              << curl_multi_strerror(rc);
        return -1;
    }
    return 0;
}

}  // namespace zarvo::tov::sdk
