// libcurl's multi interface in socket-action mode: libcurl says which sockets to watch and when
// it next needs a timeout; the reactor mirrors that into epoll (level-triggered, event data = the
// descriptor) and a one-shot timerfd, and one epoll_wait wakes the loop for sockets, libcurl's
// timer, the earliest due retry, the limiter's next permit or the next progress line.
#include "kucsdk/http/http_epoll_reactor.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kucsdk/model/common.h"
#include "kucsdk/tov/client_options.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/rate_limiter.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

namespace {

// For positive a and b, rounds up: ceil_div(1500, 1000) = 2, so a wait in milliseconds never ends
// before a microsecond deadline.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

// The first attempt sets the minimum whatever its value. For example, costs 30 then 10 give min
// 10, max 30, total 40 and 2 attempts.
void LatencyStats::accumulate(int64_t cost_ms, bool transport_failure) {
    if (attempts == 0 || cost_ms < cost_ms_min) cost_ms_min = cost_ms;
    if (cost_ms > cost_ms_max) cost_ms_max = cost_ms;
    cost_ms_total += cost_ms;
    ++attempts;
    if (transport_failure) ++transport_failures;
}

HttpEpollReactor::HttpEpollReactor() = default;

// In-flight handles are removed before the multi handle is cleaned up, and the descriptors are
// closed last, after the sockets have been unregistered from epoll.
HttpEpollReactor::~HttpEpollReactor() {
    abandon_all();
    for (CURL* easy : _idle_handles) curl_easy_cleanup(easy);
    _idle_handles.clear();
    if (_mcurl != nullptr) curl_multi_cleanup(_mcurl);
    _mcurl = nullptr;
    close_fds();
}

// The pointer is stored, not copied, and is also passed to the HttpClient that prepares handles,
// so the options must outlive both.
void HttpEpollReactor::set_options(const ClientOptions* options) {
    _options = options;
    _client.set_options(options);
}

// Repeated calls do nothing once the multi handle exists. A failure part way closes the
// descriptors made so far, so a later call starts again from scratch.
int HttpEpollReactor::init() {
    if (_mcurl != nullptr) return RET_OK;
    _epfd = epoll_create1(EPOLL_CLOEXEC);
    if (_epfd < 0) {
        SDK_LOG(SDK_LOG_ERROR) << "epoll_create1 failed, errno:" << errno << " " << strerror(errno);
        return RET_CLIENT_ERROR;
    }
    _timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (_timerfd < 0) {
        SDK_LOG(SDK_LOG_ERROR) << "timerfd_create failed, errno:" << errno << " "
                               << strerror(errno);
        close_fds();
        return RET_CLIENT_ERROR;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = _timerfd;
    if (epoll_ctl(_epfd, EPOLL_CTL_ADD, _timerfd, &ev) != 0) {
        SDK_LOG(SDK_LOG_ERROR) << "epoll_ctl add timerfd failed, errno:" << errno;
        close_fds();
        return RET_CLIENT_ERROR;
    }
    _mcurl = curl_multi_init();
    if (_mcurl == nullptr) {
        SDK_LOG(SDK_LOG_ERROR) << "curl_multi_init failed";
        close_fds();
        return RET_INIT_CURL_FAIL;
    }
    curl_multi_setopt(_mcurl, CURLMOPT_SOCKETFUNCTION, socket_cb);
    curl_multi_setopt(_mcurl, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_mcurl, CURLMOPT_TIMERFUNCTION, timer_cb);
    curl_multi_setopt(_mcurl, CURLMOPT_TIMERDATA, this);
    return RET_OK;
}

// Static trampolines: userp is the this pointer set with CURLMOPT_SOCKETDATA and
// CURLMOPT_TIMERDATA.
int HttpEpollReactor::socket_cb(CURL* /*easy*/, curl_socket_t fd, int what, void* userp,
                                void* /*socketp*/) {
    return static_cast<HttpEpollReactor*>(userp)->on_socket(fd, what);
}

int HttpEpollReactor::timer_cb(CURLM* /*multi*/, long timeout_ms, void* userp) {
    return static_cast<HttpEpollReactor*>(userp)->arm_timer(timeout_ms);
}

// Mirrors libcurl's watch request for one socket into epoll; libcurl requires a return of 0, and
// -1 reports an error to it.
int HttpEpollReactor::on_socket(curl_socket_t fd, int what) {
    auto it = _registered.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != _registered.end()) {
            epoll_ctl(_epfd, EPOLL_CTL_DEL, fd, nullptr);
            _registered.erase(it);
        }
        return 0;
    }
    unsigned mask = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) mask |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) mask |= EPOLLOUT;
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = fd;
    const bool known = it != _registered.end();
    // If the first operation fails, the other is tried. For example, when libcurl closes a known
    // socket and a new one gets the same number, the kernel has already dropped the old
    // registration, so MOD fails and ADD succeeds.
    if (epoll_ctl(_epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 &&
        epoll_ctl(_epfd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
        SDK_LOG(SDK_LOG_ERROR) << "epoll_ctl fd:" << fd << " failed, errno:" << errno << " "
                               << strerror(errno);
        return -1;
    }
    _registered[fd] = mask;
    return 0;
}

// A timeout of 0 becomes 1 ns because an all-zero value would disarm the timer; -1 leaves it all
// zero and so disarms it. For example, 1500 gives 1 s plus 500000000 ns, relative and one-shot.
int HttpEpollReactor::arm_timer(long timeout_ms) {
    itimerspec expiry{};
    if (timeout_ms == 0) {
        expiry.it_value.tv_nsec = 1;
    } else if (timeout_ms > 0) {
        expiry.it_value.tv_sec = timeout_ms / 1000;
        expiry.it_value.tv_nsec = (timeout_ms % 1000) * 1000000;
    }
    int ret = timerfd_settime(_timerfd, 0, &expiry, nullptr);
    if (ret != 0) {
        SDK_LOG(SDK_LOG_ERROR) << "timerfd_settime failed, errno:" << errno << " "
                               << strerror(errno);
    }
    return ret;
}

// Only warns: the window is kept even when the descriptor limit is too low for it.
void HttpEpollReactor::check_fd_limit(int window) const {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
    const uint64_t needed = static_cast<uint64_t>(window) + kFdReserve;
    if (static_cast<uint64_t>(lim.rlim_cur) < needed) {
        SDK_LOG(SDK_LOG_WARN) << "RLIMIT_NOFILE soft limit " << lim.rlim_cur << " is below the "
                              << needed << " descriptors needed for an in-flight"
                              << " window of " << window
                              << "; requests will fail on fd exhaustion. Raise ulimit -n.";
    }
}

// _latency covers the whole batch; _window covers only the span since the last progress line.
void HttpEpollReactor::record_attempt(int64_t cost_ms, bool transport_failure) {
    _latency.accumulate(cost_ms, transport_failure);
    _window.accumulate(cost_ms, transport_failure);
}

// Handles are pushed at the back and submit takes from the front, so idle handles are reused in
// the order they were freed.
void HttpEpollReactor::release_handle(CURL* easy) {
    curl_easy_reset(easy);
    _idle_handles.push_back(easy);
}

// Runs the prepare callback first and stops on its error. The map entry is made before the handle
// joins the multi handle and is removed again if that fails; _in_flight counts only handles that
// were added.
int HttpEpollReactor::submit(HttpRequestContext* ctx, const PrepareFn& prepare) {
    int r = prepare(ctx);
    if (r != RET_OK) return r;
    ctx->timestamp_ms = TimeUtil::steady_ms();
    CURL* easy = nullptr;
    if (!_idle_handles.empty()) {
        easy = _idle_handles.front();
        _idle_handles.pop_front();
        // The return value can be ignored here because this overload gives back its non-null
        // input.
        _client.prepare_curl(easy, *ctx->request, ctx->response);
    } else {
        easy = _client.prepare_curl(*ctx->request, ctx->response);
    }
    if (easy == nullptr) {
        SDK_LOG(SDK_LOG_ERROR) << "init curl failed";
        return RET_INIT_CURL_FAIL;
    }
    _handle_ctx[easy] = ctx;
    CURLMcode code = curl_multi_add_handle(_mcurl, easy);
    if (code != CURLM_OK) {
        SDK_LOG(SDK_LOG_ERROR) << "curl_multi_add_handle failed:(" << code << ")"
                               << curl_multi_strerror(code);
        _handle_ctx.erase(easy);
        release_handle(easy);
        return RET_INIT_CURL_FAIL;
    }
    ++_in_flight;
    _peak_in_flight = std::max(_peak_in_flight, _in_flight);
    return RET_OK;
}

// Hands one event to libcurl, then drains its finished transfers. Each finished context either
// goes back into the retry queue or increases *finished, so *finished counts contexts that are
// done for good.
int HttpEpollReactor::drive(curl_socket_t fd, int ev_bitmask, const CompleteFn& complete,
                            RetryQueue* retries, int* finished) {
    int running = 0;
    CURLMcode code = curl_multi_socket_action(_mcurl, fd, ev_bitmask, &running);
    if (code != CURLM_OK) {
        SDK_LOG(SDK_LOG_ERROR) << "curl_multi_socket_action failed:(" << code << ")"
                               << curl_multi_strerror(code);
        return RET_CLIENT_ERROR;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(_mcurl, &queued)) {
        if (msg->msg != CURLMSG_DONE) {
            SDK_LOG(SDK_LOG_ERROR) << "unexpected curl msg type: " << msg->msg;
            continue;
        }
        CURL* easy = msg->easy_handle;
        // The result is copied first because the message is no longer valid once its handle is
        // removed.
        const CURLcode result = msg->data.result;  // msg dies with the removal below
        curl_multi_remove_handle(_mcurl, easy);
        --_in_flight;
        auto it = _handle_ctx.find(easy);
        if (it == _handle_ctx.end()) {
            SDK_LOG(SDK_LOG_ERROR) << "unexpected curl handle finished: " << easy;
            curl_easy_cleanup(easy);
            continue;
        }
        HttpRequestContext* ctx = it->second;
        _handle_ctx.erase(it);
        release_handle(easy);
        // Stores the CURLcode as an int: 0 on success, otherwise libcurl's error code.
        ctx->rc = static_cast<int>(result);
        const int64_t cost = TimeUtil::steady_ms() - ctx->timestamp_ms;
        record_attempt(cost, result != CURLE_OK);
        if (result != CURLE_OK) {
            SDK_LOG(SDK_LOG_WARN) << "curl:" << static_cast<void*>(easy) << " failed, code:("
                                  << result << ")" << curl_easy_strerror(result) << " "
                                  << HttpRequest::method_name(ctx->request->method()) << " "
                                  << ctx->request->generate_url() << " cost:" << cost
                                  << "ms errno:" << errno;
        }
        Completion c = complete(ctx);
        if (c.retry) {
            // The due time is now plus the delay, both in microseconds, and _retry_seq gives each
            // entry a running number.
            retries->push({TimeUtil::steady_us() + c.retry_delay_us, _retry_seq++, ctx});
        } else {
            ++*finished;
        }
    }
    return RET_OK;
}

// In-flight handles are cleaned up rather than kept idle, and their contexts are dropped from the
// map without a completion call.
void HttpEpollReactor::abandon_all() {
    if (_mcurl != nullptr) {
        for (auto& [easy, ctx] : _handle_ctx) {
            curl_multi_remove_handle(_mcurl, easy);
            curl_easy_cleanup(easy);
        }
    }
    _handle_ctx.clear();
    _in_flight = 0;
    for (auto& [fd, mask] : _registered) epoll_ctl(_epfd, EPOLL_CTL_DEL, fd, nullptr);
    _registered.clear();
}

void HttpEpollReactor::close_fds() {
    if (_timerfd >= 0) close(_timerfd);
    if (_epfd >= 0) close(_epfd);
    _timerfd = -1;
    _epfd = -1;
}

// Logs at most once per interval and starts a new window afterwards. For example, 250 attempts
// over 5000 ms show attempt_qps 50.
void HttpEpollReactor::report_window(int finished, int total) {
    if (_report_interval_ms <= 0) return;
    const int64_t now = TimeUtil::steady_ms();
    const int64_t span = now - _window_started_ms;
    if (span < _report_interval_ms) return;
    SDK_LOG(SDK_LOG_INFO) << "batch progress " << finished << "/" << total << " window:" << span
                          << "ms"
                          << " attempts:" << _window.attempts
                          << " attempt_qps:" << _window.attempts * 1000 / std::max<int64_t>(1, span)
                          << " cost_avg:" << _window.avg_cost_ms() << "ms"
                          << " cost_min:" << _window.cost_ms_min << "ms"
                          << " cost_max:" << _window.cost_ms_max << "ms"
                          << " transport_failures:" << _window.transport_failures
                          << " in_flight:" << _in_flight
                          << " limit_qps:" << (_limiter != nullptr ? _limiter->qps() : 0);
    _window.reset_stats();
    _window_started_ms = now;
}

// The window comes from the argument, then the options' max_in_flight, then max_parallel, then the
// default, and is capped at n. The connection cache is sized to match, so the connections in
// flight can all stay open.
int HttpEpollReactor::run(HttpRequestContext** ctxs, int n, int max_in_flight,
                          const PrepareFn& prepare, const CompleteFn& complete,
                          const std::atomic<bool>* cancel) {
    if (n <= 0) return RET_OK;
    if (int r = init(); r != RET_OK) return r;

    int window = kDefaultWindow;
    if (max_in_flight > 0) {
        window = max_in_flight;
    } else if (_options != nullptr && _options->max_in_flight > 0) {
        window = _options->max_in_flight;
    } else if (_options != nullptr && _options->max_parallel > 0) {
        window = _options->max_parallel;
    }
    window = std::min(n, window);
    check_fd_limit(window);
    curl_multi_setopt(_mcurl, CURLMOPT_MAXCONNECTS, static_cast<long>(window));

    _peak_in_flight = 0;
    _latency.reset_stats();
    _window.reset_stats();
    _report_interval_ms =
        _options != nullptr ? _options->batch_report_interval_ms : kDefaultReportIntervalMs;
    _window_started_ms = TimeUtil::steady_ms();
    int finished = 0;
    int next = 0;
    RetryQueue retries;
    epoll_event events[kMaxEvents];

    // Every early return goes through here, so handles still in flight are abandoned before run
    // returns.
    auto stop = [this](int code) {
        abandon_all();
        return code;
    };

    for (;;) {
        if (cancel != nullptr && cancel->load()) {
            SDK_LOG(SDK_LOG_WARN) << "batch cancelled, finished:" << finished << "/" << n
                                  << " in_flight:" << _in_flight;
            return stop(RET_PARALLEL_COPY_EXIT);
        }

        // Fill the window: due retries before contexts never sent, each start paced.
        int64_t throttle = 0;
        // Due retries start before new contexts. When the limiter asks for a delay, filling stops
        // and that delay bounds the wait below.
        while (_in_flight < window) {
            const bool retry_due =
                !retries.empty() && retries.top().due_us <= TimeUtil::steady_us();
            if (!retry_due && next >= n) break;
            if (_limiter != nullptr) {
                throttle = _limiter->acquire_delay_us(1);
                if (throttle > 0) break;
            }
            HttpRequestContext* candidate;
            if (retry_due) {
                candidate = retries.top().ctx;
                retries.pop();
            } else {
                candidate = ctxs[next++];
            }
            if (int r = submit(candidate, prepare); r != RET_OK) return stop(r);
        }

        // A timeout action lets libcurl start the handles just added and report any that already
        // finished. finished reaching n means every context is done and none waits for a retry.
        if (int r = drive(CURL_SOCKET_TIMEOUT, 0, complete, &retries, &finished); r != RET_OK)
            return stop(r);
        if (finished == n) return RET_OK;
        report_window(finished, n);

        // How long to block: until a socket or libcurl's timer fires (-1), or the earliest of the
        // limiter's next permit, the next due retry and the next progress line.
        int64_t wait_ms = throttle > 0 ? ceil_div(throttle, 1000) : 0;
        bool at_once = false;
        if (!retries.empty()) {
            const int64_t d = retries.top().due_us - TimeUtil::steady_us();
            if (d > 0 && (throttle <= 0 || d < throttle)) {
                wait_ms = ceil_div(d, 1000);
            } else if (d <= 0 && throttle <= 0) {
                if (_in_flight == 0) at_once = true;
                wait_ms = -1;
            }
        } else if (throttle <= 0) {
            if (_in_flight == 0) at_once = true;
            wait_ms = -1;
        }
        if (at_once) continue;
        // The time left until the next progress line caps the wait, and replaces an unbounded
        // wait.
        if (_report_interval_ms > 0) {
            const int64_t left = std::max<int64_t>(
                0, _report_interval_ms - (TimeUtil::steady_ms() - _window_started_ms));
            if (wait_ms < 0 || left < wait_ms) wait_ms = left;
        }
        // A cancel flag is only read between waits: a batch whose transfers all hang must still
        // notice it promptly.
        if (cancel != nullptr && (wait_ms < 0 || wait_ms > kCancelPollMs)) wait_ms = kCancelPollMs;

        // A timeout of -1 blocks until an event, and 0 returns at once.
        int ready = epoll_wait(_epfd, events, kMaxEvents, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            SDK_LOG(SDK_LOG_ERROR)
                << "epoll_wait failed, errno:" << errno << " " << strerror(errno);
            return stop(RET_CLIENT_ERROR);
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            int r;
            if (fd == _timerfd) {
                uint64_t expirations = 0;
                // The timerfd is non-blocking, so this loop ends when read fails with EAGAIN.
                // Draining it stops the level-triggered epoll from reporting it again.
                while (read(_timerfd, &expirations, sizeof(expirations)) > 0) {
                }
                r = drive(CURL_SOCKET_TIMEOUT, 0, complete, &retries, &finished);
            } else {
                // epoll flags become libcurl's select bits, and an error or hang-up is passed on
                // as CURL_CSELECT_ERR.
                int mask = 0;
                if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
                if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
                if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
                r = drive(fd, mask, complete, &retries, &finished);
            }
            if (r != RET_OK) return stop(r);
        }
        // Checked again after the events, because a retry pushed here still counts as unfinished.
        if (finished == n) return RET_OK;
    }
}

}  // namespace zarvo::tov::sdk
