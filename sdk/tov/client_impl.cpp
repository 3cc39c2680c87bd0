// Single requests: build, sign, send, decode, and retry transient failures at once,
// throttling answers after a jittered pause, and finally against the backup endpoint.
#include "kucsdk/tov/client_impl.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "kucsdk/http/http_client.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

// Sleeps the whole pause, resuming after signal interruptions.
void sleep_us(int64_t us) {
    // Example: 1,500,000 us becomes 1 s plus 500,000,000 ns. On EINTR only the remaining time is
    // slept; any other error ends the sleep early.
    if (us <= 0) return;
    timespec req{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Same status set as the batch path's retry test, but without the copy-source case.
bool is_retryable_status(int status) {
    return status == 403 || status == 429 || (status >= 500 && status != 501);
}

}  // namespace

// 429 always counts as throttling. A 503 counts only when its error code names a rate limit; other
// 503s are plain transient failures.
bool is_rate_rejection(int status, const std::string& error_code) {
    if (status == 429) return true;
    return status == 503 && (error_code == "SlowDown" || error_code == "RequestRateLimitExceeded" ||
                             error_code == "TooManyRequests");
}

int64_t parse_retry_after_ms(const std::string& value) {
    const std::string text = StringUtil::trim(value);
    // Only delta-seconds are honoured; an HTTP-date or signed value yields 0. At most nine digits
    // keeps stoll in range. Example: " 12 " gives 12000 ms, and anything over 300 s is capped at
    // 300000 ms.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    int64_t seconds = std::stoll(text);
    if (seconds <= 0) return 0;
    return std::min<int64_t>(seconds, 300) * 1000;
}

int64_t jittered_retry_after_us(int64_t retry_ms, uintptr_t salt, int64_t divisor) {
    const int64_t base_us = retry_ms * 1000;
    // Jitter is only ever added, up to base/divisor, so the pause is never shorter than retry_ms.
    // Example: 2000 ms with divisor 10 gives 2,000,000 plus 0..199,999 us. A non-positive divisor,
    // or a spread under 1 us, returns the base unchanged.
    const int64_t spread = divisor > 0 ? base_us / divisor : 0;
    if (spread <= 0) return base_us;
    uint64_t a = static_cast<uint64_t>(salt) ^ static_cast<uint64_t>(TimeUtil::steady_us());
    a ^= a >> 17;
    a *= 0x9E3779B97F4A7C15ULL;
    const uint64_t h = a ^ (a >> 29);
    return base_us + static_cast<int64_t>(h % static_cast<uint64_t>(spread));
}

int64_t rate_retry_pause_us(const HttpResponse& http, int rate_retry_delay_ms) {
    // A header value gets up to 10% jitter and the configured delay up to 50%. With neither a
    // positive header nor a delay of at least 1 ms, the retry is immediate.
    const uintptr_t salt = reinterpret_cast<uintptr_t>(&http);
    const int64_t after_ms = parse_retry_after_ms(http.header("retry-after"));
    if (after_ms > 0) return jittered_retry_after_us(std::min(after_ms, kMaxRateRetryMs), salt, 10);
    if (rate_retry_delay_ms < 1) return 0;
    return jittered_retry_after_us(std::min<int64_t>(rate_retry_delay_ms, kMaxRateRetryMs), salt,
                                   2);
}

void BodyStart::rewind(HttpRequest& http) {
    InputStream* body = http.in_stream();
    if (body == nullptr) return;
    // The start is captured once per BodyStart, on the first call, so later attempts resend from
    // there rather than from where the previous attempt stopped reading. A request without a body
    // stream is left alone.
    if (!_known) {
        _known = true;
        _start = body->tell();
    } else {
        body->seek(_start);
    }
}

ClientImpl::ClientImpl(const Credential& credential, const ClientOptions& options)
    : _options(options),
      _sts_token(credential.sts_token()),
      _signer(std::make_unique<DefaultSigner>(options.sign_expire_seconds, credential)) {
    if (_options.user_agent.empty()) _options.user_agent = sdk_package_string();
    // The pool holds at least g_curl_pool_min_size handles and is filled up front.
    if (_options.is_use_curl_pool) {
        _pool =
            std::make_unique<EasyCurlPool>(std::max(_options.curl_pool_size, g_curl_pool_min_size));
        _pool->fill();
    }
}

ClientImpl::~ClientImpl() = default;

void ClientImpl::report_attempt(const KucRequest& req, const KucResponse& resp,
                                const HttpResponse& http, bool answered, int64_t sent_us) const {
    if (!_options.attempt_observer) return;
    // Unanswered attempts report status 0 and are never counted as throttled. Latency runs from
    // sent_us to now.
    const int status = answered ? http.status_code() : 0;
    _options.attempt_observer(AttemptRecord{
        req.operation_name(), status, answered && is_rate_rejection(status, resp.error().code()),
        TimeUtil::steady_us() - sent_us});
}

int ClientImpl::build_http_request(KucRequest& req, HttpRequest* http, bool switch_endpoint) {
    if (req.is_object_request()) {
        const std::string& key = static_cast<ObjectRequest&>(req).object_name();
        if (!StringUtil::is_valid_object_key(key)) {
            SDK_LOG(SDK_LOG_WARN) << "Invalid object key: " << key;
            return RET_ILLEGAL_ARGUMENT;
        }
    }
    // set_endpoint reports whether the bucket travels in the host name, and the request's own
    // builder receives that choice.
    const bool bucket_in_host =
        http->set_endpoint(switch_endpoint ? _options.backup_endpoint : _options.endpoint, _options,
                           req.bucket_name());
    http->set_timeout_ms(static_cast<int64_t>(_options.timeout) * 1000);
    http->set_connect_timeout_ms(_options.connect_timeout_ms);
    http->set_local_interface(_options.local_interface);
    http->set_local_port(_options.local_port);
    http->set_local_port_range(_options.local_port_range);
    http->set_reuse_port(_options.reuse_port);
    http->append_header("Host", http->host());
    http->append_header("User-Agent", _options.user_agent);

    int ret = req.build_http_request(http, bucket_in_host);
    if (ret != RET_OK) return ret;
    // The date header is added after the request-specific build and before signing, so the
    // signature covers it. POST-object requests skip header signing here.
    http->append_header("x-kuc-date", TimeUtil::now_utctime());
    if (!http->is_post_object_request()) _signer->sign(http);

    http->set_is_cancelable(req.get_request_iscancelable());
    // A cancellable request is linked to its KucRequest only when the client enables cancellation.
    if (req.get_request_iscancelable()) {
        if (_options.client_enable_cancel) {
            http->set_father_kucrequest(&req);
        } else {
            SDK_LOG(SDK_LOG_WARN)
                << "Client disabled cancel but request is setted to be cancelble\n";
        }
    }
    return RET_OK;
}

int ClientImpl::send_request(KucRequest& req, KucResponse* resp) {
    if (resp == nullptr) return RET_ILLEGAL_ARGUMENT;
    // Budget example: retry = 2 allows three attempts on the primary endpoint and, after a switch,
    // three more on the backup.
    int attempts_left = std::max(0, _options.retry);
    bool switched = false;
    bool first_attempt = true;
    HttpClient client(&_options, _pool.get());
    BodyStart body;

    for (;;) {
        {
            // Scoped to one attempt, so every retry rebuilds, re-dates and re-signs the request.
            HttpRequest http;
            int ret = build_http_request(req, &http, switched);
            if (ret != RET_OK) {
                SDK_LOG(SDK_LOG_ERROR) << "build http request failed, ret:" << ret;
                resp->set_error(ret, "BuildRequestFailure", "build http request failed");
                return ret;
            }
            body.rewind(http);
            // A positive timeout_ms_first_try replaces the normal timeout on the very first
            // attempt only. It is not applied again after switching to the backup.
            if (first_attempt) {
                if (_options.timeout_ms_first_try > 0)
                    http.set_timeout_ms(_options.timeout_ms_first_try);
                first_attempt = false;
            }
            HttpResponse* http_resp = resp->mutable_http_response();
            if (resp->transfer_progress_cb() != nullptr) {
                http_resp->trans_progress_cb = resp->transfer_progress_cb();
                http_resp->trans_progress_data = resp->transfer_progress_data();
            }
            const int64_t sent_us = TimeUtil::steady_us();
            int result = client.execute(http, http_resp);
            if (result != RET_OK) {
                resp->set_error(STATUS_RPC_FAIL, "HttpExecuteFailure", "",
                                stringfy_ret_code(result));
                SDK_LOG(SDK_LOG_WARN)
                    << "http execute error: (" << result << ")" << stringfy_ret_code(result);
            } else {
                resp->handle_response(*http_resp);
            }
            report_attempt(req, *resp, *http_resp, result == RET_OK, sent_us);
        }
        if (!resp->is_fail()) return RET_OK;

        const int status = resp->status_code();
        auto prepare_retry = [&]() { resp->reset_for_retry(); };
        // A copy that fails with 500 retries at once, and only while the error code is
        // InternalError and budget remains. Any other 500 on a copy is returned.
        if (status == 500 && req.request_headers().count("x-kuc-copy-source") > 0) {
            if (resp->error().code() != "InternalError" || attempts_left <= 0) return status;
            --attempts_left;
            prepare_retry();
            continue;
        }
        if (!is_retryable_status(status)) return status;
        // A cancelled request stays cancelled: another attempt would only abort again.
        if (req.get_cancel_code_address()->load() != 0) return status;

        // Throttling answers sleep before retrying; other retryable failures retry immediately.
        if (attempts_left > 0) {
            if (is_rate_rejection(status, resp->error().code())) {
                sleep_us(rate_retry_pause_us(resp->http_response(), _options.rate_retry_delay_ms));
            }
            prepare_retry();
            SDK_LOG(SDK_LOG_WARN) << "send_request do retry. last ret status:" << status
                                  << " retry count:" << attempts_left;
            --attempts_left;
            continue;
        }
        // An empty backup endpoint has nowhere to send the request.
        if (_options.enable_auto_switch_endpoint && !switched &&
            !_options.backup_endpoint.empty()) {
            prepare_retry();
            SDK_LOG(SDK_LOG_WARN) << "send_request do switch endpoint retry. last ret status:"
                                  << status << " retry count:" << attempts_left;
            switched = true;
            attempts_left = std::max(0, _options.retry);
            continue;
        }
        // Failures return the response's status code, and success returns RET_OK.
        return status;
    }
}

// Builds a presigned URL against the primary endpoint only. An invalid object key or a build
// failure yields an empty string.
std::string ClientImpl::generate_url(KucRequest& req, int expire_seconds) {
    if (req.is_object_request() &&
        !StringUtil::is_valid_object_key(static_cast<ObjectRequest&>(req).object_name())) {
        return "";
    }
    HttpRequest http;
    const bool bucket_in_host = http.set_endpoint(_options.endpoint, _options, req.bucket_name());
    http.append_header("Host", http.host());
    int ret = req.build_http_request(&http, bucket_in_host);
    if (ret != RET_OK) {
        SDK_LOG(SDK_LOG_ERROR) << "generate url failed due to build http request failed, ret:"
                               << ret;
        return "";
    }
    // The signature, computed with expire_seconds, travels as the authorization query parameter
    // instead of a signed header.
    http.add_parameter("authorization", _signer->url_generate_auth(&http, expire_seconds));
    return http.generate_url();
}

}  // namespace zarvo::tov::sdk
