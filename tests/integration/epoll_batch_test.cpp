// The event-driven batch transport against a local HTTP server: window, per-request retries and
// their pauses, pacing through the rate limiter, cancellation and abandoned slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kucsdk/http/http_epoll_reactor.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/rate_limiter.h"
#include "support/http_test_server.h"

namespace zarvo::tov::sdk {
namespace {

using test::HttpTestServer;
using test::Reply;
using test::SeenRequest;
using Clock = std::chrono::steady_clock;

constexpr const char* kBucket = "bkt";

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

Reply ok() { return Reply{HttpTestServer::status(200, "OK"), ""}; }

Reply error(int status, const std::string& code, const std::string& extra_headers = "") {
    return Reply{
        HttpTestServer::status(status, "X") + "Content-Type: application/json\r\n" + extra_headers,
        R"({"code":")" + code + R"(","message":"m","requestId":"r"})"};
}

// Rename requests to "/bkt/k<i>"; every answer is recorded with its time.
class Batch {
  public:
    explicit Batch(int n) : ctx(n) {
        for (int i = 0; i < n; ++i) {
            ctx[i].request = new RenameObjectRequest(kBucket, "k" + std::to_string(i),
                                                     "src" + std::to_string(i));
            ctx[i].response = new RenameObjectResponse();
            ctx[i].is_own = true;
        }
    }
    const KucResponse& resp(int i) const { return *ctx[i].response; }
    std::vector<KucRequestContext> ctx;
};

// Index of the slot a request is for ("/bkt/k7" -> 7).
int slot_of(const SeenRequest& r) {
    return std::stoi(r.target.substr(std::string("/bkt/k").size()));
}

// Times (ms since start) at which each slot's requests arrived.
class Arrivals {
  public:
    void add(int slot) {
        std::lock_guard lock(_mtx);
        _at[slot].push_back(ms_since(_start));
    }
    std::vector<int64_t> of(int slot) {
        std::lock_guard lock(_mtx);
        return _at[slot];
    }
    // Milliseconds since the same start as the arrival times.
    int64_t now() const { return ms_since(_start); }
    size_t total() {
        std::lock_guard lock(_mtx);
        size_t n = 0;
        for (auto& [slot, v] : _at) n += v.size();
        return n;
    }

  private:
    std::mutex _mtx;
    Clock::time_point _start = Clock::now();
    std::map<int, std::vector<int64_t>> _at;  // guarded by _mtx
};

class EpollBatch : public ::testing::Test {
  protected:
    void SetUp() override { sdk_set_log_level(SDK_LOG_FATAL); }

    std::unique_ptr<Client> client(const HttpTestServer& server) {
        _options.endpoint = "http://" + server.host();
        return std::make_unique<Client>("ak", "sk", _options);
    }

    ClientOptions _options;
};

TEST_F(EpollBatch, EmptyBatchDoesNothing) {
    ClientOptions options;
    Client c("ak", "sk", options);
    EXPECT_EQ(c.send_request_epoll(0, nullptr, 0, nullptr, nullptr), 0);
}

// The window: an explicit one, then the options' max_in_flight, then max_parallel, never more
// than the batch; connections are kept alive and reused across the batch.
TEST_F(EpollBatch, WindowBoundsTransfersInFlight) {
    HttpTestServer server([](const SeenRequest&) {
        Reply r = ok();
        r.delay_ms = 20;
        return r;
    });
    struct {
        int n, max_in_flight, options_in_flight, options_parallel;
        int expect_peak;
    } cases[] = {
        {50, 0, 0, 10, 10}, {50, 0, 7, 10, 7}, {50, 4, 7, 10, 4},
        {3, 100, 0, 10, 3}, {30, 0, 0, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "/" << c.max_in_flight << "/"
                                        << c.options_in_flight << "/" << c.options_parallel);
        ClientOptions options;
        options.max_in_flight = c.options_in_flight;
        options.max_parallel = c.options_parallel;
        std::vector<HttpRequest> requests(c.n);
        std::vector<HttpResponse> responses(c.n);
        std::vector<HttpRequestContext> ctxs(c.n);
        std::vector<HttpRequestContext*> ptrs;
        for (int i = 0; i < c.n; ++i) {
            requests[i].set_protocol("http");
            requests[i].set_host(server.host());
            requests[i].set_method(HTTP_METHOD_GET);
            requests[i].set_uri("/bkt/k" + std::to_string(i));
            ctxs[i].request = &requests[i];
            ctxs[i].response = &responses[i];
            ptrs.push_back(&ctxs[i]);
        }
        const int connections_before = server.connections();
        HttpEpollReactor reactor;
        reactor.set_options(&options);
        int prepared = 0;
        int completed = 0;
        int ret = reactor.run(
            ptrs.data(), c.n, c.max_in_flight,
            [&](HttpRequestContext*) {
                ++prepared;
                return 0;
            },
            [&](HttpRequestContext* ctx) {
                ++completed;
                EXPECT_EQ(ctx->rc, 0);
                EXPECT_EQ(ctx->response->status_code(), 200);
                return HttpEpollReactor::Completion{};
            },
            nullptr);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(prepared, c.n);
        EXPECT_EQ(completed, c.n);
        EXPECT_EQ(reactor.peak_in_flight(), c.expect_peak);
        EXPECT_EQ(reactor.latency().attempts, c.n);
        EXPECT_LE(server.connections() - connections_before, c.expect_peak);
    }
}

TEST_F(EpollBatch, FinalAnswersSettleAfterOneAttempt) {
    HttpTestServer server([](const SeenRequest& r) {
        switch (slot_of(r)) {
            case 0:
                return error(404, "NoSuchKey");
            case 1:
                return error(400, "InvalidArgument");
            case 2:
                return error(501, "NotImplemented");
            default:
                return ok();
        }
    });
    auto c = client(server);
    Batch batch(4);
    EXPECT_EQ(c->send_request_epoll(4, batch.ctx.data(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(batch.resp(0).status_code(), 404);
    EXPECT_EQ(batch.resp(0).error().code(), "NoSuchKey");
    EXPECT_EQ(batch.resp(1).status_code(), 400);
    EXPECT_EQ(batch.resp(2).status_code(), 501);
    EXPECT_TRUE(batch.resp(3).is_ok());
    EXPECT_EQ(server.seen().size(), 4u);
    // Every request went out as a signed rename.
    for (const auto& r : server.seen()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header.count("authorization"), 1u);
        EXPECT_EQ(r.header.at("x-kuc-rename-key"), "src" + std::to_string(slot_of(r)));
    }
}

// Throttling answers wait for their own pause while the other slots go on; the limiter hears of
// them. Other transient failures back off exponentially without a limiter.
TEST_F(EpollBatch, RetryPausesPerSlot) {
    struct {
        const char* name;
        int fails;  // answers before success (-1: always)
        Reply (*answer)();
        int retry, rate_retry_delay_ms;
        int expect_status;
        // Allowed range between attempts: the lower bound is the pause itself, the upper one only
        // catches a pause far too long (shared machines delay threads by hundreds of ms).
        std::vector<std::pair<int64_t, int64_t>> gaps_ms;
    } cases[] = {
        {"429_retry_after_2s",
         1,
         [] { return error(429, "TooManyRequests", "Retry-After: 2\r\n"); },
         2,
         1000,
         0,
         {{2000, 3500}}},
        {"503_slowdown_default_pause",
         1,
         [] { return error(503, "SlowDown"); },
         2,
         1000,
         0,
         {{1000, 2500}}},
        {"500_backoff_doubles_then_settles",
         -1,
         [] { return error(500, "InternalError"); },
         3,
         100,
         500,
         {{50, 1000}, {100, 1100}, {200, 1200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arrivals arrivals;
        std::atomic<int> answered{0};
        HttpTestServer server([&](const SeenRequest& r) {
            const int slot = slot_of(r);
            arrivals.add(slot);
            if (slot == 0 && (c.fails < 0 || answered++ < c.fails)) return c.answer();
            return ok();
        });
        _options.retry = c.retry;
        _options.rate_retry_delay_ms = c.rate_retry_delay_ms;
        auto cl = client(server);
        Batch batch(20);
        EXPECT_EQ(cl->send_request_epoll(20, batch.ctx.data(), 2, nullptr, nullptr), 0);
        const int64_t returned_ms = arrivals.now();
        EXPECT_EQ(batch.resp(0).status_code(), c.expect_status == 0 ? 200 : c.expect_status);
        auto at = arrivals.of(0);
        ASSERT_EQ(at.size(), c.gaps_ms.size() + 1);
        for (size_t i = 0; i < c.gaps_ms.size(); ++i) {
            const int64_t gap = at[i + 1] - at[i];
            EXPECT_GE(gap, c.gaps_ms[i].first) << "retry " << i + 1;
            EXPECT_LE(gap, c.gaps_ms[i].second) << "retry " << i + 1;
        }
        // The window of two was not held up by the waiting slot: the rest finished long before.
        for (int s = 1; s < 20; ++s) {
            auto t = arrivals.of(s);
            ASSERT_EQ(t.size(), 1u);
            EXPECT_LT(t[0], at[1]);
        }
        // The batch returned only after the last retry was answered.
        EXPECT_GE(returned_ms, at.back());
    }
}

// A throttled slot teaches the shared limiter (its pause comes from retry-after); with the
// limiter pacing the batch, other transient failures restart without a pause of their own.
TEST_F(EpollBatch, LimiterHearsThrottlingAndPacesRestarts) {
    std::atomic<int> answered{0};
    Arrivals arrivals;
    HttpTestServer server([&](const SeenRequest& r) {
        arrivals.add(slot_of(r));
        if (slot_of(r) == 0 && answered++ < 3) return error(500, "InternalError");
        if (slot_of(r) == 1 && arrivals.of(1).size() == 1)
            return error(429, "TooManyRequests", "Retry-After: 1\r\n");
        return ok();
    });
    _options.retry = 3;
    auto cl = client(server);
    RateLimiter limiter(0, 0);
    AdaptiveRateConfig acfg;
    acfg.max_qps = 2000;
    acfg.initial_qps = 2000;
    limiter.enable_adaptive(acfg);
    Batch batch(10);
    EXPECT_EQ(cl->send_request_epoll(10, batch.ctx.data(), 4, nullptr, &limiter), 0);
    EXPECT_TRUE(batch.resp(0).is_ok());
    EXPECT_TRUE(batch.resp(1).is_ok());
    auto at0 = arrivals.of(0);
    ASSERT_EQ(at0.size(), 4u);
    // Whether before or after the 429 (rate 1400, bucket emptied), restarts wait only for a permit.
    EXPECT_LT(at0.back() - at0.front(), 200);
    auto at1 = arrivals.of(1);
    ASSERT_EQ(at1.size(), 2u);
    EXPECT_GE(at1[1] - at1[0], 1000);
    EXPECT_EQ(limiter.throttle_signals(), 1);
    EXPECT_EQ(limiter.decrease_events(), 1);
    EXPECT_LT(limiter.qps(), 2000);
}

// Successful answers let an adaptive limiter climb back, one step per probe interval.
TEST_F(EpollBatch, SuccessesRaiseAnAdaptiveRate) {
    HttpTestServer server([](const SeenRequest&) {
        Reply r = ok();
        r.delay_ms = 5;
        return r;
    });
    auto cl = client(server);
    RateLimiter limiter(0, 0);
    AdaptiveRateConfig acfg;
    acfg.max_qps = 4000;
    acfg.initial_qps = 1000;
    acfg.probe_interval_ms = 1;
    limiter.enable_adaptive(acfg);
    Batch batch(40);
    EXPECT_EQ(cl->send_request_epoll(40, batch.ctx.data(), 4, nullptr, &limiter), 0);
    EXPECT_GT(limiter.qps(), 1000);
}

// Attempt starts follow the limiter: burst first, then one per 1/rate.
TEST_F(EpollBatch, LimiterPacesStarts) {
    Arrivals arrivals;
    HttpTestServer server([&](const SeenRequest& r) {
        arrivals.add(slot_of(r));
        return ok();
    });
    auto cl = client(server);
    RateLimiter limiter(100, 5);
    Batch batch(35);
    const auto t0 = Clock::now();
    EXPECT_EQ(cl->send_request_epoll(35, batch.ctx.data(), 10, nullptr, &limiter), 0);
    const int64_t elapsed = ms_since(t0);
    EXPECT_GE(elapsed, 290);  // 30 permits beyond the burst at 100/s
    EXPECT_LT(elapsed, 1500);
    EXPECT_EQ(arrivals.total(), 35u);
    // Two batches on two threads share the budget.
    Batch left(30), right(30);
    const auto t2 = Clock::now();
    std::thread other(
        [&] { EXPECT_EQ(cl->send_request_epoll(30, right.ctx.data(), 10, nullptr, &limiter), 0); });
    EXPECT_EQ(cl->send_request_epoll(30, left.ctx.data(), 10, nullptr, &limiter), 0);
    other.join();
    EXPECT_GE(ms_since(t2), 540);  // at most 5 of the 60 from a refilled bucket
    // A disabled limiter is not in force.
    RateLimiter off(0, 0);
    Batch fast(35);
    const auto t1 = Clock::now();
    EXPECT_EQ(cl->send_request_epoll(35, fast.ctx.data(), 10, nullptr, &off), 0);
    EXPECT_LT(ms_since(t1), 250);
}

TEST_F(EpollBatch, TransportFailureIsRetriedWithItsText) {
    std::atomic<int> answered{0};
    HttpTestServer server([&](const SeenRequest&) {
        Reply r = ok();
        if (answered++ == 0) r.delay_ms = 2500;
        return r;
    });
    _options.timeout = 1;
    _options.retry = 0;
    auto cl = client(server);
    Batch batch(1);
    EXPECT_EQ(cl->send_request_epoll(1, batch.ctx.data(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(batch.resp(0).status_code(), 1001);
    EXPECT_EQ(batch.resp(0).error().code(), "HttpExecuteFailure");
    EXPECT_EQ(batch.resp(0).error().detailed_curl_error(),
              stringfy_ret_code(CURL_ERROR_BASE + CURLE_OPERATION_TIMEDOUT));

    _options.retry = 1;
    _options.rate_retry_delay_ms = 50;
    answered = 0;
    auto retrying = client(server);
    Batch again(1);
    EXPECT_EQ(retrying->send_request_epoll(1, again.ctx.data(), 0, nullptr, nullptr), 0);
    EXPECT_TRUE(again.resp(0).is_ok());
    EXPECT_EQ(answered.load(), 2);
}

TEST_F(EpollBatch, CancelAbandonsUnsettledSlots) {
    HttpTestServer server([](const SeenRequest& r) {
        Reply reply = ok();
        if (slot_of(r) >= 2) reply.delay_ms = 3000;
        return reply;
    });
    auto cl = client(server);

    std::atomic<bool> cancel{true};
    Batch before(5);
    EXPECT_EQ(cl->send_request_epoll(5, before.ctx.data(), 0, &cancel, nullptr), 1011);
    EXPECT_TRUE(server.seen().empty());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(before.resp(i).status_code(), 1011);
        EXPECT_EQ(before.resp(i).error().code(), "BatchAbandoned");
        EXPECT_EQ(before.resp(i).error().message(), "request not sent in batch");
    }

    // Cancelled midway: answered slots keep their outcome, the others are abandoned at once,
    // without waiting for the transfers in flight.
    cancel = false;
    Batch midway(10);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(cl->send_request_epoll(10, midway.ctx.data(), 4, &cancel, nullptr), 1011);
    const int64_t elapsed = ms_since(t0);
    canceller.join();
    EXPECT_LT(elapsed, 1500);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        if (i < 2) {
            EXPECT_TRUE(midway.resp(i).is_ok());
        } else {
            EXPECT_EQ(midway.resp(i).error().code(), "BatchAbandoned");
            EXPECT_EQ(midway.resp(i).status_code(), 1011);
        }
    }
}

TEST_F(EpollBatch, InvalidKeyStopsTheBatch) {
    HttpTestServer server([](const SeenRequest&) { return ok(); });
    auto cl = client(server);
    Batch batch(30);
    static_cast<ObjectRequest*>(batch.ctx[15].request)->set_object_name("a/../b");
    EXPECT_EQ(cl->send_request_epoll(30, batch.ctx.data(), 5, nullptr, nullptr), 1007);
    EXPECT_EQ(batch.resp(15).error().code(), "BuildRequestFailure");
    EXPECT_EQ(batch.resp(15).status_code(), 1007);
    int ok_count = 0;
    for (int i = 0; i < 30; ++i) {
        if (i == 15) continue;
        if (batch.resp(i).is_ok()) {
            ++ok_count;
            EXPECT_LT(i, 15);
        } else {
            EXPECT_EQ(batch.resp(i).error().code(), "BatchAbandoned");
            EXPECT_EQ(batch.resp(i).status_code(), 1007);
        }
    }
    // Slot 15 is reached only once ten earlier ones have settled.
    EXPECT_GE(ok_count, 10);
}

}  // namespace
}  // namespace zarvo::tov::sdk
