// Runs a large batch of transfers from the calling thread alone: up to a window of them in flight
// on one libcurl multi handle in socket-action mode, mirrored into an epoll instance and a
// timerfd, so that one epoll_wait serves every transfer. Each attempt is prepared and judged by
// the caller's callbacks; a retry waits in a time-ordered queue for its own pause while the others
// keep flowing. An optional RateLimiter paces every attempt's start; an atomic flag cancels.
//
// One reactor serves one batch on one thread; it knows nothing about the store.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <vector>

#include "kucsdk/http/http_client.h"
#include "kucsdk/http/http_reactor.h"

namespace zarvo::tov::sdk {

class RateLimiter;
struct ClientOptions;

// Costs of the attempts of a batch (or of one progress window).
struct LatencyStats {
    int64_t attempts = 0;
    int64_t transport_failures = 0;
    int64_t cost_ms_total = 0;
    int64_t cost_ms_min = 0;
    int64_t cost_ms_max = 0;

    int64_t avg_cost_ms() const { return attempts < 1 ? 0 : cost_ms_total / attempts; }
    void accumulate(int64_t cost_ms, bool transport_failure);
    void reset_stats() { *this = LatencyStats(); }
};

class HttpEpollReactor {
  public:
    // The verdict on a finished attempt.
    struct Completion {
        bool retry = false;
        int64_t retry_delay_us = 0;  // pause before the next attempt
    };
    // Runs before every attempt; leaves ctx->request ready and ctx->response empty. Non-zero
    // stops the batch with that code.
    using PrepareFn = std::function<int(HttpRequestContext*)>;
    // Runs once per finished attempt, after ctx->rc is set.
    using CompleteFn = std::function<Completion(HttpRequestContext*)>;

    static constexpr int kMaxEvents = 128;
    static constexpr int64_t kDefaultReportIntervalMs = 10000;
    static constexpr int kFdReserve = 64;
    static constexpr int kDefaultWindow = 10;
    // Longest wait between two reads of a cancel flag.
    static constexpr int64_t kCancelPollMs = 50;

    HttpEpollReactor();
    ~HttpEpollReactor();
    HttpEpollReactor(const HttpEpollReactor&) = delete;
    HttpEpollReactor& operator=(const HttpEpollReactor&) = delete;

    void set_options(const ClientOptions* options);
    void set_rate_limiter(RateLimiter* limiter) { _limiter = limiter; }
    int peak_in_flight() const { return _peak_in_flight; }
    const LatencyStats& latency() const { return _latency; }

    // 0, RET_CLIENT_ERROR (epoll/timer set-up) or RET_INIT_CURL_FAIL. Idempotent.
    int init();
    // Runs the n contexts until each has finished (0), or returns the code that stopped the
    // batch: RET_PARALLEL_COPY_EXIT when *cancel became true, RET_CLIENT_ERROR for an epoll or
    // libcurl failure, RET_INIT_CURL_FAIL, or prepare's code. Attached transfers are torn down
    // before a non-zero return; queued retries are left to the caller.
    int run(HttpRequestContext** ctxs, int n, int max_in_flight, const PrepareFn& prepare,
            const CompleteFn& complete, const std::atomic<bool>* cancel);

    // libcurl's socket and timer callbacks; the user pointer is the reactor.
    static int socket_cb(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int timer_cb(CURLM* multi, long timeout_ms, void* userp);

  private:
    struct PendingRetry {
        int64_t due_us = 0;
        uint64_t seq = 0;  // equal due times start in the order they were queued
        HttpRequestContext* ctx = nullptr;
    };
    struct LaterFirst {
        bool operator()(const PendingRetry& a, const PendingRetry& b) const {
            return a.due_us != b.due_us ? a.due_us > b.due_us : a.seq > b.seq;
        }
    };
    using RetryQueue = std::priority_queue<PendingRetry, std::vector<PendingRetry>, LaterFirst>;

    int on_socket(curl_socket_t fd, int what);
    int arm_timer(long timeout_ms);
    int submit(HttpRequestContext* ctx, const PrepareFn& prepare);
    int drive(curl_socket_t fd, int ev_bitmask, const CompleteFn& complete, RetryQueue* retries,
              int* finished);
    void release_handle(CURL* easy);
    void abandon_all();
    void close_fds();
    void report_window(int finished, int total);
    void check_fd_limit(int window) const;
    void record_attempt(int64_t cost_ms, bool transport_failure);

    HttpClient _client;  // configures easy handles; no handle pool
    CURLM* _mcurl = nullptr;
    int _epfd = -1;
    int _timerfd = -1;
    std::map<CURL*, HttpRequestContext*> _handle_ctx;  // transfers attached to _mcurl
    std::deque<CURL*> _idle_handles;                   // reset handles: front out, back in
    std::map<int, unsigned> _registered;               // sockets in _epfd and their masks
    RateLimiter* _limiter = nullptr;
    const ClientOptions* _options = nullptr;
    int _in_flight = 0;
    int _peak_in_flight = 0;
    LatencyStats _latency;
    LatencyStats _window;
    int64_t _window_started_ms = 0;
    int64_t _report_interval_ms = 0;
    uint64_t _retry_seq = 0;
};

}  // namespace zarvo::tov::sdk
