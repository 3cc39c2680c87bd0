// Large batches of independent requests on the event-driven reactor: each slot is built and
// signed before every attempt, decoded after it, and retried on its own. Throttling answers pause
// the slot for the service's retry-after (or the configured rate pause) and teach the limiter to
// slow down; other transient failures restart at once when the limiter paces the batch, after an
// exponential back-off with jitter otherwise.
#include <algorithm>
#include <memory>
#include <vector>

#include "kucsdk/http/http_epoll_reactor.h"
#include "kucsdk/tov/client_impl.h"
#include "kucsdk/util/rate_limiter.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

// Upper bound on any computed back-off. With the default 1 s base it is reached at the fourth
// retry, where k = 3 gives 8 s, clamped to 5 s.
constexpr int64_t kMaxBackoffUs = 5000000;

// Per-entry state for one batch request. ctx.data points back at the slot so the reactor callbacks
// can find it, and settled marks a final outcome so the abandon pass after the run leaves that
// slot's error alone.
struct EpollSlot {
    KucRequestContext* kuc = nullptr;
    HttpRequest http;
    HttpRequestContext ctx;
    BodyStart body;
    int64_t limiter_epoch = RateLimiter::kUnknownEpoch;  // the limiter's epoch at this attempt
    int64_t sent_us = 0;  // when this attempt was prepared for sending
    bool settled = false;
};

// Exponential back-off with jitter for the (k+1)-th retry: a pause in [B/2, B] where
// B = min(base * 2^k, 5 s).
int64_t backoff_us(int rate_retry_delay_ms, int k, uintptr_t salt) {
    // A non-positive configured delay falls back to a 1 s base. Example: delay 0 and k = 2 give a
    // bound of 4 s and a pause between 2 s and 4 s; k = 3 gives 8 s, clamped to 5 s, so the pause
    // falls between 2.5 s and 5 s.
    const int64_t base = rate_retry_delay_ms > 0 ? int64_t{rate_retry_delay_ms} * 1000 : 1000000;
    const int64_t bound = std::min(base << k, kMaxBackoffUs);
    const uint64_t half = static_cast<uint64_t>(bound / 2);
    // Time and the context address are mixed so that slots retrying together draw different
    // pauses. The result is half plus a value in 0..half.
    uint64_t m = static_cast<uint64_t>(TimeUtil::steady_us()) ^ static_cast<uint64_t>(salt);
    m ^= m >> 17;
    m *= 0x9E3779B97F4A7C15ULL;
    const uint64_t mixed = (m ^ (m >> 29)) + static_cast<uint64_t>(k) * 0x2545F4914F6CDD1DULL;
    return static_cast<int64_t>(half + mixed % (half + 1));
}

// Transport failures (rc != 0) always retry. A 500 on a copy (x-kuc-copy-source present) retries
// only when the error code is InternalError. Otherwise 403, 429 and every 5xx except 501 retry.
bool is_retryable(const KucRequest& req, const KucResponse& resp, int rc) {
    if (rc != 0) return true;
    const int status = resp.status_code();
    if (status == 500 && req.request_headers().count("x-kuc-copy-source") > 0) {
        return resp.error().code() == "InternalError";
    }
    return status == 403 || status == 429 || (status >= 500 && status != 501);
}

}  // namespace

int ClientImpl::send_request_epoll(int n, KucRequestContext* ctx, int max_in_flight,
                                   const std::atomic<bool>* flow_control, RateLimiter* limiter) {
    // An empty batch succeeds at once. Any entry lacking a request or a response rejects the whole
    // batch before anything is sent.
    if (n < 1) return RET_OK;
    if (ctx == nullptr) return RET_ILLEGAL_ARGUMENT;
    for (int i = 0; i < n; ++i) {
        if (ctx[i].request == nullptr || ctx[i].response == nullptr) return RET_ILLEGAL_ARGUMENT;
    }

    // Slots are held by unique_ptr so their addresses, stored in ctx.data and in contexts, stay
    // fixed as the vectors grow.
    std::vector<std::unique_ptr<EpollSlot>> slots;
    std::vector<HttpRequestContext*> contexts;
    slots.reserve(n);
    contexts.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto slot = std::make_unique<EpollSlot>();
        slot->kuc = &ctx[i];
        slot->ctx.request = &slot->http;
        slot->ctx.response = ctx[i].response->mutable_http_response();
        // Each slot starts with the client-wide retry budget, which complete decrements once per
        // retry.
        slot->ctx.retry = _options.retry;
        slot->ctx.data = slot.get();
        contexts.push_back(&slot->ctx);
        slots.push_back(std::move(slot));
    }

    // Declared after the slots so that its transfers are torn down before they go.
    HttpEpollReactor reactor;
    reactor.set_options(&_options);
    const bool paced = limiter != nullptr && limiter->enabled();
    if (paced) reactor.set_rate_limiter(limiter);

    // Runs before every attempt, first or retry, so each attempt gets a rebuilt and re-signed
    // request and a response cleared of the previous attempt's headers and partial body.
    auto prepare = [this, limiter](HttpRequestContext* c) -> int {
        auto* slot = static_cast<EpollSlot*>(c->data);
        // The permit for this attempt was granted just now: a refusal of it speaks for the
        // limiter's current rate.
        if (limiter != nullptr) slot->limiter_epoch = limiter->epoch();
        KucResponse* resp = slot->kuc->response;
        slot->http.reset();
        HttpResponse* http_resp = resp->mutable_http_response();
        http_resp->reset();
        if (OutputStream* out = http_resp->body_stream()) out->truncate(0);

        int r = build_http_request(*slot->kuc->request, &slot->http, false);
        // A build failure is final for this slot: its error is kept, it is marked settled, and the
        // code is handed back to the reactor.
        if (r != RET_OK) {
            SDK_LOG(SDK_LOG_ERROR) << "build http request failed: " << r;
            resp->set_error(r, "BuildRequestFailure", "build http request failed");
            slot->settled = true;
            return r;
        }
        // The first attempt records where the body stream starts; later attempts seek back there
        // so the full body is resent.
        slot->body.rewind(slot->http);
        slot->sent_us = TimeUtil::steady_us();
        if (resp->transfer_progress_cb() != nullptr) {
            http_resp->trans_progress_cb = resp->transfer_progress_cb();
            http_resp->trans_progress_data = resp->transfer_progress_data();
            http_resp->transferred_size = 0;
            http_resp->total_size = 0;
        }
        return RET_OK;
    };

    auto complete = [this, limiter, paced](HttpRequestContext* c) -> HttpEpollReactor::Completion {
        auto* slot = static_cast<EpollSlot*>(c->data);
        KucResponse* resp = slot->kuc->response;
        // A transport error becomes an RPC failure whose text is that of CURL_ERROR_BASE + rc.
        if (c->rc != 0) {
            resp->set_error(STATUS_RPC_FAIL, "HttpExecuteFailure", "",
                            stringfy_ret_code(CURL_ERROR_BASE + c->rc));
        } else {
            resp->handle_response(*c->response);
        }
        report_attempt(*slot->kuc->request, *resp, *c->response, c->rc == 0, slot->sent_us);
        const int status = resp->status_code();
        const bool rate_rejection = is_rate_rejection(status, resp->error().code());

        int64_t retry_ms = 0;
        bool from_header = false;
        // The throttling pause comes from a positive retry-after header, else the configured
        // delay, capped at kMaxRateRetryMs. It is reported to the limiter with the epoch recorded
        // when this attempt was prepared.
        if (rate_rejection) {
            const int64_t header_ms = parse_retry_after_ms(c->response->header("retry-after"));
            from_header = header_ms > 0;
            retry_ms = from_header ? header_ms : std::max(0, _options.rate_retry_delay_ms);
            retry_ms = std::min(retry_ms, kMaxRateRetryMs);
            if (limiter != nullptr) limiter->on_throttled(retry_ms, slot->limiter_epoch);
        } else if (limiter != nullptr && c->rc == 0 && resp->is_ok()) {
            limiter->on_success();
        }

        // A non-retryable result or an exhausted budget settles the slot and asks for no restart.
        if (!is_retryable(*slot->kuc->request, *resp, c->rc) || c->retry <= 0) {
            slot->settled = true;
            return {false, 0};
        }
        --c->retry;
        const uintptr_t salt = reinterpret_cast<uintptr_t>(c);
        int64_t pause_us = 0;
        // Example: a 2 s retry-after yields 2.0 to 2.2 s (divisor 10); a configured 1000 ms delay
        // yields 1.0 to 1.5 s (divisor 2).
        if (retry_ms > 0) {
            pause_us = jittered_retry_after_us(retry_ms, salt, from_header ? 10 : 2);
        } else if (paced || (rate_rejection && _options.rate_retry_delay_ms <= 0)) {
            pause_us = 0;  // the limiter paces the restart, or no pause is configured
        } else {
            // k counts the retries taken before this one. With retry = 3, the first retry sees
            // c->retry = 2 after the decrement, so k = 0; the second gets k = 1. The clamp at 5
            // keeps the shift small.
            const int k = std::min(5, std::max(0, _options.retry - c->retry - 1));
            pause_us = backoff_us(_options.rate_retry_delay_ms, k, salt);
        }
        SDK_LOG(SDK_LOG_WARN) << "send_request_epoll do retry. last ret status:" << status
                              << " retry count:" << c->retry << " delay:" << pause_us / 1000
                              << "ms";
        return {true, pause_us};
    };

    const int64_t start = TimeUtil::steady_ms();
    const int result =
        reactor.run(contexts.data(), n, max_in_flight, prepare, complete, flow_control);
    if (result != RET_OK) {
        // After a failed run, every slot that never settled gets the run's code as a
        // BatchAbandoned error. Slots settled by prepare or complete keep their own result.
        for (auto& slot : slots) {
            if (!slot->settled) fail_batch_slot(*slot->kuc, result, "BatchAbandoned");
        }
    }

    const int64_t elapsed = TimeUtil::steady_ms() - start;
    const LatencyStats& lat = reactor.latency();
    // req_qps reports n when the run took under 1 ms, avoiding a division by zero.
    SDK_LOG(SDK_LOG_INFO) << "send_request_epoll finished, total:" << n << " elapsed:" << elapsed
                          << "ms"
                          << " req_qps:" << (elapsed < 1 ? n : n * 1000 / elapsed)
                          << " attempts:" << lat.attempts
                          << " transport_failures:" << lat.transport_failures
                          << " cost_avg:" << lat.avg_cost_ms() << "ms"
                          << " cost_min:" << lat.cost_ms_min << "ms"
                          << " cost_max:" << lat.cost_ms_max << "ms"
                          << " peak_in_flight:" << reactor.peak_in_flight()
                          << " limit_qps:" << (limiter != nullptr ? limiter->qps() : 0)
                          << " adaptive:" << (limiter != nullptr && limiter->adaptive() ? 1 : 0)
                          << " throttle_signals:"
                          << (limiter != nullptr ? limiter->throttle_signals() : 0)
                          << " decreases:" << (limiter != nullptr ? limiter->decrease_events() : 0)
                          << " ret:" << result;
    return result;
}

}  // namespace zarvo::tov::sdk
