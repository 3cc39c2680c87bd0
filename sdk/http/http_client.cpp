// One blocking transfer on a libcurl easy handle. The handle is configured from scratch for
// every use (a pooled handle was reset), so only its connection cache survives between uses.
#include "kucsdk/http/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kucsdk/model/kuc_request.h"
#include "kucsdk/tov/client_options.h"
#include "kucsdk/util/idle_cache.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

namespace {

// Name of the request method, for log lines.
const char* method_for_log(const HttpRequest& request) {
    return HttpRequest::method_name(request.method());
}

// Without a handle pool, the handles of finished requests wait here for the next request of
// any thread: curl_easy_reset keeps a handle's connection cache, so consecutive requests reuse
// a keep-alive connection instead of connecting anew, and the connections kept open follow the
// requests in flight lately rather than the number of threads that ever made one.
struct EasyCleanup {
    // Deleter that lets an EasyHandle free its CURL handle with curl_easy_cleanup when it is
    // destroyed.
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// Never destroyed: threads may still finish requests while the process exits.
IdleCache<EasyHandle>& idle_handles() {
    // The capacity and idle limit are HttpClient constants; initializing the static pointer is
    // thread-safe under C++11.
    static auto* cache =
        new IdleCache<EasyHandle>(HttpClient::kMaxIdleHandles, HttpClient::kIdleHandleLimit);
    return *cache;
}

// An empty cache gives an empty EasyHandle, whose release() is null, so a new handle is made. A
// cached handle is reset here, when taken, not when put.
CURL* take_idle_or_new() {
    CURL* handle = idle_handles().take().release();
    if (handle == nullptr) return curl_easy_init();
    curl_easy_reset(handle);
    return handle;
}

// Ownership passes to the cache in an EasyHandle, so a handle the cache drops is freed by
// EasyCleanup.
void keep_idle_or_cleanup(CURL* handle) { idle_handles().put(EasyHandle(handle)); }

}  // namespace

// With a pool, get() may block until another thread releases a handle. Null means no handle could
// be had.
CURL* HttpClient::prepare_curl(HttpRequest& request, HttpResponse* response) {
    CURL* handle = _easy_pool != nullptr ? _easy_pool->get() : take_idle_or_new();
    if (handle == nullptr) return nullptr;
    return prepare_curl(handle, request, response);
}

// Takes the handle from prepare_curl, after its transfer has finished, and returns it to the same
// source it came from.
void HttpClient::release_curl(CURL* handle) {
    if (handle == nullptr) return;
    if (_easy_pool != nullptr) {
        _easy_pool->release(handle);
    } else {
        keep_idle_or_cleanup(handle);
    }
}

// The handle must come in reset (both callers reset it), because some options below are set only
// conditionally: an interface or local port left from an earlier request would otherwise still
// apply.
CURL* HttpClient::prepare_curl(CURL* handle, HttpRequest& request, HttpResponse* response) {
    if (handle == nullptr) return nullptr;
    if (request.reuse_port()) {
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, opensocket_reuse_port_callback);
    }
    // libcurl copies string options such as the URL, so this local string may die when the
    // function returns.
    std::string url = request.generate_url();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // For a cancelable request, progress_callback reads the cancel code, and a non-zero value
    // aborts the transfer. NOPROGRESS 0 is needed for that callback to be called at all.
    if (request.is_cancelable() && request.father_kucrequest() != nullptr) {
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA,
                         request.father_kucrequest()->get_cancel_code_address());
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    }
    if (!request.local_interface().empty()) {
        curl_easy_setopt(handle, CURLOPT_INTERFACE, request.local_interface().c_str());
    }
    if (request.local_port() != 0) {
        curl_easy_setopt(handle, CURLOPT_LOCALPORT, static_cast<long>(request.local_port()));
    }
    if (request.local_port_range() > 0) {
        curl_easy_setopt(handle, CURLOPT_LOCALPORTRANGE,
                         static_cast<long>(request.local_port_range()));
    }
    // Keeps libcurl from using signals for its timeouts, which matters in a multithreaded process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // These values stand unless the options set is_verify_ssl, which sets them to 1 and 2 below.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    // The response object is the target of both the body callback and the header callback.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, response);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_stream);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, response);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, recv_header_line);
    // In libcurl, 0 for either timeout means no limit.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout_ms()));
    // All handles in the process share the DNS cache and TLS sessions through the locked share
    // object.
    curl_easy_setopt(handle, CURLOPT_SHARE, process_share());
    // Host names are resolved to IPv4 addresses only.
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // Pooled handles keep at least g_curl_pool_min_size cached connections, or the configured pool
    // size if it is larger.
    if (_easy_pool != nullptr) {
        long max_connects = g_curl_pool_min_size;
        if (_options != nullptr)
            max_connects = std::max(_options->curl_pool_size, g_curl_pool_min_size);
        curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, max_connects);
    }
    // The log level is read on each preparation, so a change takes effect with the next request.
    if (LogUtil::_s_log_level.load(std::memory_order_relaxed) >= SDK_LOG_DEBUG) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, curl_debug);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    }
    if (_options != nullptr) {
        // A count of 0 leaves redirects unfollowed; otherwise the count caps the number of
        // redirects followed.
        if (_options->follow_redirects_enabled_cnts != 0) {
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(handle, CURLOPT_MAXREDIRS,
                             static_cast<long>(_options->follow_redirects_enabled_cnts));
        }
        if (_options->is_verify_ssl) {
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!_options->ca_path.empty()) {
                curl_easy_setopt(handle, CURLOPT_CAPATH, _options->ca_path.c_str());
            }
            if (!_options->ca_file.empty()) {
                curl_easy_setopt(handle, CURLOPT_CAINFO, _options->ca_file.c_str());
            }
        }
        if (!_options->proxy_host.empty()) {
            std::string proxy = _options->proxy_protocol + "://" + _options->proxy_host;
            curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(_options->proxy_port));
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, _options->proxy_username.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, _options->proxy_password.c_str());
        }
    }

    InputStream* body = request.in_stream();
    // The body is sent from the stream's position, so only the rest of it counts.
    int64_t body_size = body != nullptr ? std::max<int64_t>(0, body->get_size() - body->tell()) : 0;
    // total_size is the total that read_stream passes to the progress callback.
    if (body != nullptr) request.total_size = body_size;
    // PUT and POST send the body through read_stream with its size known in advance; a null
    // POSTFIELDS makes POST read its body from the callback. HEAD asks for no body. DELETE and
    // OPTIONS only change the verb, and other methods keep libcurl's default GET.
    switch (request.method()) {
        case HTTP_METHOD_PUT:
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_stream);
            curl_easy_setopt(handle, CURLOPT_READDATA, &request);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
            break;
        case HTTP_METHOD_POST:
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_size));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_stream);
            curl_easy_setopt(handle, CURLOPT_READDATA, &request);
            break;
        case HTTP_METHOD_HEAD:
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
            break;
        case HTTP_METHOD_DELETE:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case HTTP_METHOD_OPTIONS:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "OPTIONS");
            break;
        default:
            break;
    }
    // Never wait for a 100-continue answer. A request prepared again keeps a single line.
    if (!request.has_header("Expect")) request.append_header("Expect:");
    // libcurl does not copy the header list, so the request's list must live until the transfer
    // ends.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.header_list());
    return handle;
}

// RET_OK means only that the transfer finished; any HTTP status counts. A libcurl failure becomes
// CURL_ERROR_BASE plus its code, e.g. CURLE_OPERATION_TIMEDOUT (28) gives CURL_ERROR_BASE + 28.
int HttpClient::execute(HttpRequest& request, HttpResponse* response) {
    int64_t start_ms = TimeUtil::steady_ms();
    CURL* handle = prepare_curl(request, response);
    if (handle == nullptr) return RET_INIT_CURL_FAIL;
    CURLcode rc = curl_easy_perform(handle);
    // errno is saved right after the transfer, before release_curl's calls can change it.
    int saved_errno = errno;
    // The handle is released before logging, and the log lines print its pointer only as an
    // identifier.
    release_curl(handle);
    int64_t cost = TimeUtil::steady_ms() - start_ms;
    if (rc == CURLE_OK) {
        SDK_LOG(SDK_LOG_INFO) << handle << " request finished, " << method_for_log(request) << " "
                              << request.generate_url()
                              << " debugid:" << response->header("x-kuc-debug-id")
                              << " status:" << response->status_code() << " cost:" << cost << "ms";
        return RET_OK;
    }
    SDK_LOG(SDK_LOG_WARN) << handle << " request failed, returns:(" << rc << ")"
                          << curl_easy_strerror(rc) << " " << method_for_log(request) << " "
                          << request.generate_url()
                          << " debugid:" << response->header("x-kuc-debug-id") << " cost:" << cost
                          << "ms errno:" << saved_errno;
    return CURL_ERROR_BASE + static_cast<int>(rc);
}

// Returning anything other than size * nmemb makes libcurl fail the transfer with a write error,
// so a negative result from write_body (mapped to 0) or a short write stops it.
size_t HttpClient::write_stream(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* response = static_cast<HttpResponse*>(userdata);
    int64_t n = static_cast<int64_t>(size * nmemb);
    int64_t accepted = response->write_body(data, n);
    if (accepted < 0) return 0;
    response->transferred_size += accepted;
    if (response->trans_progress_cb != nullptr) {
        response->trans_progress_cb(accepted, response->transferred_size, response->total_size,
                                    response->trans_progress_data);
    }
    return static_cast<size_t>(accepted);
}

// A return of 0 tells libcurl the body has ended; CURL_READFUNC_ABORT stops the transfer when the
// stream reports an error.
size_t HttpClient::read_stream(char* buf, size_t size, size_t nmemb, void* userdata) {
    auto* request = static_cast<HttpRequest*>(userdata);
    InputStream* in = request->in_stream();
    if (in == nullptr) return 0;
    int64_t n = in->read(buf, static_cast<int64_t>(size * nmemb));
    if (n < 0) return CURL_READFUNC_ABORT;
    request->transferred_size += n;
    if (request->trans_progress_cb != nullptr) {
        request->trans_progress_cb(n, request->transferred_size, request->total_size,
                                   request->trans_progress_data);
    }
    return static_cast<size_t>(n);
}

// Strips a trailing "\r\n" before handing the line on: "Content-Length: 5\r\n" (19 bytes) becomes
// a 17-byte string, and the blank line that ends the headers becomes an empty string. A non-zero
// result from write_header aborts the transfer.
size_t HttpClient::recv_header_line(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* response = static_cast<HttpResponse*>(userdata);
    size_t n = size * nmemb;
    size_t len = n;
    if (len > 0 && data[len - 1] == '\n') --len;
    if (len > 0 && data[len - 1] == '\r') --len;
    if (response->write_header(std::string(data, len)) != 0) return 0;
    return n;
}

// libcurl aborts the transfer when this returns non-zero, so storing a non-zero cancel code stops
// it at the next progress call.
int HttpClient::progress_callback(void* cancel_code, curl_off_t, curl_off_t, curl_off_t,
                                  curl_off_t) {
    return static_cast<std::atomic<int>*>(cancel_code)->load();
}

// Only info text and headers are logged; data chunks return 0 without logging. Info text loses its
// trailing newline. libcurl requires the 0 return.
int curl_debug(CURL* handle, curl_infotype type, char* data, size_t size, void*) {
    const char* label = nullptr;
    std::string text(data, size);
    switch (type) {
        case CURLINFO_TEXT:
            label = "== Info";
            if (!text.empty()) text.pop_back();
            break;
        case CURLINFO_HEADER_IN:
            label = "<= Recv header";
            break;
        case CURLINFO_HEADER_OUT:
            label = "=> Send header";
            break;
        default:
            return 0;
    }
    SDK_LOG(SDK_LOG_DEBUG) << "curl:" << handle << " " << label << ", " << text;
    return 0;
}

// Both options are best effort: a failure is only logged and the socket is still used.
// CURL_SOCKET_BAD is passed back unchanged, and libcurl treats it as a failed connect.
curl_socket_t opensocket_reuse_port_callback(void*, curlsocktype, struct curl_sockaddr* address) {
    curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        SDK_LOG(SDK_LOG_WARN) << "SO_REUSEADDR setsockopt failed";
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        SDK_LOG(SDK_LOG_WARN) << "SO_REUSEPORT setsockopt failed";
    }
    return fd;
}

}  // namespace zarvo::tov::sdk
