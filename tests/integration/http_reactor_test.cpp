/*
 * Exercises HttpReactor directly against a local test server. Requests are queued with execute,
 * and the drain helper alternates perform, which hands back one finished context or null, with
 * wait until every context is back. Slot bundles a request, its response and a string body sink,
 * and ctx.data points back at the Slot so a finished context can be mapped to its owner. The tests
 * cover overlapping transfers, reuse of a reactor across rounds, per-transfer failure codes, the
 * detach callback on destruction, independent reactors on several threads, and connection reuse
 * across small Client batches.
 */
#include "kucsdk/http/http_reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"

namespace zarvo::tov::sdk {
namespace {

using test::HttpTestServer;
using test::Reply;
using test::SeenRequest;

// Slots are held by unique_ptr so their addresses stay fixed. ctx points at request and response,
// and out points at body, so moving a Slot would leave those pointers dangling.
struct Slot {
    HttpRequest request;
    HttpResponse response;
    std::string body;
    StringOutputStream out{&body};
    HttpRequestContext ctx;
};

// Even indices are GETs and odd ones HEADs, each with uri "/b/k<i>" and the given timeout. For
// example, n=3 gives GET /b/k0, HEAD /b/k1 and GET /b/k2.
std::vector<std::unique_ptr<Slot>> make_slots(int n, const std::string& host, int64_t timeout_ms) {
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<Slot>();
        s->request.set_protocol("http");
        s->request.set_host(host);
        s->request.set_method(i % 2 == 0 ? HTTP_METHOD_GET : HTTP_METHOD_HEAD);
        s->request.set_uri("/b/k" + std::to_string(i));
        s->request.set_timeout_ms(timeout_ms);
        s->response.set_body_stream(&s->out);
        s->ctx.request = &s->request;
        s->ctx.response = &s->response;
        s->ctx.data = s.get();
        slots.push_back(std::move(s));
    }
    return slots;
}

// Runs the batch to completion; returns the contexts in the order they finished.
std::vector<HttpRequestContext*> drain(HttpReactor* reactor, size_t n) {
    std::vector<HttpRequestContext*> done;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop stops after 10 s or on a wait error and then returns fewer than n contexts; callers
    // detect this by checking the size.
    while (done.size() < n && std::chrono::steady_clock::now() < deadline) {
        if (HttpRequestContext* ctx = reactor->perform()) {
            done.push_back(ctx);
        } else if (reactor->wait() != 0) {
            break;
        }
    }
    return done;
}

class HttpReactorTest : public ::testing::Test {
  protected:
    void SetUp() override { sdk_set_log_level(SDK_LOG_FATAL); }
};

// Transfers of one batch overlap: five answers delayed 300 ms each finish well under 1.5 s.
TEST_F(HttpReactorTest, BatchRunsConcurrently) {
    HttpTestServer server([](const SeenRequest& r) {
        Reply reply{HttpTestServer::status(200, "OK") + "X-Path: " + r.target + "\r\n", r.target};
        reply.delay_ms = 300;
        return reply;
    });
    constexpr int kN = 5;
    auto slots = make_slots(kN, server.host(), 5000);
    HttpReactor reactor;
    auto start = std::chrono::steady_clock::now();
    for (auto& s : slots) ASSERT_EQ(reactor.execute(&s->ctx), 0);
    // All five count as running straight after execute, before any perform call.
    EXPECT_EQ(reactor.running(), static_cast<size_t>(kN));
    auto done = drain(&reactor, kN);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    ASSERT_EQ(done.size(), static_cast<size_t>(kN));
    // Run one after another, the five answers would take at least 5 × 300 = 1500 ms, so finishing
    // in under 1.5 s shows they overlapped.
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(reactor.running(), 0u);
    EXPECT_EQ(reactor.perform(), nullptr);
    std::set<HttpRequestContext*> unique(done.begin(), done.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kN));
    for (int i = 0; i < kN; ++i) {
        Slot* s = slots[i].get();
        EXPECT_EQ(s->ctx.rc, 0);
        EXPECT_EQ(s->response.status_code(), 200);
        EXPECT_EQ(s->response.header("x-path"), s->request.uri());
        EXPECT_EQ(s->body, i % 2 == 0 ? s->request.uri() : "");  // HEAD has no body
    }
}

// Finished handles are reused; failures come back per transfer with libcurl's code.
TEST_F(HttpReactorTest, BatchReusesHandlesAndReportsFailures) {
    HttpTestServer server([](const SeenRequest& r) {
        // Slot 0 is answered 503 and slot 1 is answered 200. Slot 2 is delayed 2000 ms, well past
        // its 300 ms timeout.
        Reply reply{HttpTestServer::status(r.target == "/b/k0" ? 503 : 200, "X"), "e"};
        if (r.target == "/b/k2") reply.delay_ms = 2000;
        return reply;
    });
    auto slots = make_slots(3, server.host(), 300);
    HttpReactor reactor;
    for (int round = 0; round < 2; ++round) {
        for (auto& s : slots) {
            // The response, body and stream position are reset before each round. Without the
            // seek, the second round would write past the old end of the body.
            s->response.reset();
            s->body.clear();
            s->out.seek(0);
            ASSERT_EQ(reactor.execute(&s->ctx), 0);
        }
        auto done = drain(&reactor, 3);
        ASSERT_EQ(done.size(), 3u);
        EXPECT_EQ(slots[0]->ctx.rc, 0);
        EXPECT_EQ(slots[0]->response.status_code(), 503);
        // A 503 still leaves rc at 0. Its body "e" becomes the error message instead of being
        // written to the body stream.
        EXPECT_EQ(slots[0]->response.get_error_message(), "e");
        EXPECT_EQ(slots[0]->body, "");
        EXPECT_EQ(slots[1]->ctx.rc, 0);
        EXPECT_EQ(slots[1]->response.status_code(), 200);
        // rc carries libcurl's own code for the timeout.
        EXPECT_EQ(slots[2]->ctx.rc, CURLE_OPERATION_TIMEDOUT);
    }
}

TEST_F(HttpReactorTest, DestructionDetachesRunningTransfers) {
    HttpTestServer server([](const SeenRequest&) {
        Reply reply{HttpTestServer::status(200, "OK"), "late"};
        reply.delay_ms = 5000;
        return reply;
    });
    auto slots = make_slots(2, server.host(), 10000);
    std::vector<HttpRequestContext*> detached;
    {
        HttpReactor reactor;
        // The callback must be called once for each context still running when the reactor is
        // destroyed.
        reactor.set_detach_context_callback(
            [&](HttpRequestContext* ctx) { detached.push_back(ctx); });
        for (auto& s : slots) ASSERT_EQ(reactor.execute(&s->ctx), 0);
        // With 5 s answers, nothing can finish within this single perform/wait, so both transfers
        // are still running when the reactor goes out of scope.
        EXPECT_EQ(reactor.perform(), nullptr);
        EXPECT_EQ(reactor.wait(), 0);
    }
    std::set<HttpRequestContext*> got(detached.begin(), detached.end());
    EXPECT_EQ(got, (std::set<HttpRequestContext*>{&slots[0]->ctx, &slots[1]->ctx}));
}

// Several threads each drive their own reactor at once (as request threads do).
TEST_F(HttpReactorTest, ConcurrentReactorsOnSeveralThreads) {
    HttpTestServer server([](const SeenRequest& r) {
        return Reply{HttpTestServer::status(200, "OK"), r.target};
    });
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread owns its reactor and makes fresh slots every round; only the server and
            // the atomic counter are shared.
            HttpReactor reactor;
            for (int round = 0; round < 10; ++round) {
                auto slots = make_slots(2, server.host(), 5000);
                for (auto& s : slots) reactor.execute(&s->ctx);
                for (HttpRequestContext* ctx : drain(&reactor, 2)) {
                    auto* s = static_cast<Slot*>(ctx->data);
                    if (ctx->rc == 0 && s->response.status_code() == 200) ++ok;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads × 10 rounds × 2 requests = 80 successful answers.
    EXPECT_EQ(ok.load(), 4 * 10 * 2);
}

// Small batches (the two HEADs of every lookup) reuse the connections of earlier ones instead
// of connecting anew, whichever thread sends them.
TEST(SmallBatchConnections, ConsecutiveBatchesReuseTheirConnections) {
    // This test has no fixture, so it sets the log level itself.
    sdk_set_log_level(SDK_LOG_FATAL);
    HttpTestServer server([](const SeenRequest&) {
        // With an explicit zero length, the empty body does not have to be ended by closing the
        // connection.
        return Reply{HttpTestServer::status(200, "OK") + "Content-Length: 0\r\n", ""};
    });
    ClientOptions options;
    options.endpoint = "http://" + server.host();
    Client client("ak", "sk", options);
    auto batches = [&] {
        for (int b = 0; b < 5; ++b) {
            std::vector<KucRequestContext> ctx(2);
            for (int i = 0; i < 2; ++i) {
                ctx[i].request = new HeadObjectRequest("bucket", "k" + std::to_string(i));
                ctx[i].response = new HeadObjectResponse();
                ctx[i].is_own = true;
            }
            EXPECT_EQ(client.send_request(2, ctx.data(), 0, nullptr), 0);
            for (auto& c : ctx) EXPECT_EQ(c.response->status_code(), 200);
        }
    };
    std::thread(batches).join();
    EXPECT_EQ(server.seen().size(), 10u);
    // Ten requests in five batches used only two connections. The second thread's batches add
    // none.
    EXPECT_EQ(server.connections(), 2);
    std::thread(batches).join();
    EXPECT_EQ(server.seen().size(), 20u);
    EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace zarvo::tov::sdk
