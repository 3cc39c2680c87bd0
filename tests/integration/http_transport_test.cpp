/*
 * Drives HttpClient end to end against a local HttpTestServer, whose handler returns a canned
 * Reply for each SeenRequest. Each test then checks both sides: the parsed HttpResponse, and what
 * the server recorded (method, target, lower-cased headers, body, connection counts). A test fills
 * an HttpRequest through the fixture's address helper, attaches input or output streams, and calls
 * execute. execute returns 0 when an exchange completes, whatever the HTTP status, and
 * CURL_ERROR_BASE plus a libcurl code when the transport fails. The later tests use EasyCurlPool
 * directly or through HttpClient to pin how handles and their keep-alive connections are grown,
 * reused and dropped.
 */
#include "kucsdk/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "kucsdk/model/kuc_request.h"
#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client_options.h"
#include "kucsdk/util/log_util.h"

namespace zarvo::tov::sdk {
namespace {

using test::HttpTestServer;
using test::Reply;
using test::SeenRequest;

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { sdk_set_log_level(SDK_LOG_WARN); }

    // Points a request at the test server over plain http. Tests that need a different Host, such
    // as the proxy case, call set_host again afterwards.
    void address(HttpRequest* req, const HttpTestServer& server, HttpMethod method,
                 const std::string& uri) {
        req->set_protocol("http");
        req->set_host(server.host());
        req->set_method(method);
        req->set_uri(uri);
    }

    // Time since start on the monotonic clock, in milliseconds; it bounds how long failing or
    // cancelled transfers may take.
    static int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }
};

TEST_F(HttpClientTest, GetSendsRequestAndLowerCasesHeaders) {
    // The padded X-Kuc-Debug-Id value checks trimming, and the repeated X-Dup checks that the
    // later value (2) is the one kept.
    HttpTestServer server([](const SeenRequest&) {
        return Reply{HttpTestServer::status(200, "OK") +
                         "X-Kuc-Debug-Id:  dbg-1 \r\nX-Dup: 1\r\nX-Dup: 2\r\n",
                     "hello"};
    });
    HttpRequest req;
    // The space and plus in the path are expected as %20 and %2B, while the slashes stay as they
    // are.
    address(&req, server, HTTP_METHOD_GET, "/b/dir/a b+c");
    // A parameter with a value is sent as uploadId=x%3Dy, with its '=' encoded; a parameter with
    // no value goes bare, joined by '&'.
    req.add_parameter("uploadId", "x=y");
    req.add_parameter("uploads");
    req.append_header("X-Kuc-Meta-K", "v");
    // An empty header value must still reach the server as a header with an empty value, not be
    // dropped.
    req.append_header("X-Empty", "");
    std::string body;
    StringOutputStream out(&body);
    HttpResponse resp;
    resp.set_body_stream(&out);
    HttpClient client;
    ASSERT_EQ(client.execute(req, &resp), 0);

    EXPECT_EQ(resp.http_version(), "HTTP/1.1");
    EXPECT_EQ(resp.status_code(), 200);
    EXPECT_EQ(resp.reason_phrase(), "OK");
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(resp.header("x-kuc-debug-id"), "dbg-1");
    EXPECT_EQ(resp.header("x-dup"), "2");
    // The test expects a content-length of 5, matching the five-byte body, and both size counters
    // at the same 5.
    EXPECT_EQ(resp.header("content-length"), "5");
    EXPECT_EQ(resp.total_size, 5);
    EXPECT_EQ(resp.transferred_size, 5);
    EXPECT_EQ(resp.header("X-Kuc-Debug-Id"), "");  // names are stored lower case only

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/b/dir/a%20b%2Bc?uploadId=x%3Dy&uploads");
    EXPECT_EQ(seen[0].header.at("x-kuc-meta-k"), "v");
    EXPECT_EQ(seen[0].header.count("x-empty"), 1u);
    EXPECT_EQ(seen[0].header.at("x-empty"), "");
    // No expect header may be sent, even on a GET.
    EXPECT_EQ(seen[0].header.count("expect"), 0u);
}

TEST_F(HttpClientTest, PutAndPostSendBodyWithProgress) {
    HttpTestServer server([](const SeenRequest&) {
        return Reply{HttpTestServer::status(200, "OK"), ""};
    });
    for (HttpMethod method : {HTTP_METHOD_PUT, HTTP_METHOD_POST}) {
        HttpRequest req;
        address(&req, server, method, "/b/k");
        // The same 300000-byte payload is sent with PUT and then POST, and must arrive byte for
        // byte.
        std::string payload(300000, 'p');
        MemoryInputStream in(payload);
        req.set_in_stream(&in);
        int64_t reported = 0;
        req.trans_progress_data = &reported;
        // Each call adds its increment to the counter passed as data, so the increments must sum
        // to exactly the payload size.
        req.trans_progress_cb = [](int64_t inc, int64_t, int64_t, void* data) {
            *static_cast<int64_t*>(data) += inc;
        };
        HttpResponse resp;
        HttpClient client;
        ASSERT_EQ(client.execute(req, &resp), 0);
        EXPECT_EQ(resp.status_code(), 200);
        EXPECT_EQ(reported, 300000);
        // The request's total_size is expected to be filled in from the input stream's length.
        EXPECT_EQ(req.total_size, 300000);
        auto seen = server.seen();
        EXPECT_EQ(seen.back().method, method == HTTP_METHOD_PUT ? "PUT" : "POST");
        EXPECT_EQ(seen.back().body, payload);
        EXPECT_EQ(seen.back().header.count("expect"), 0u);
    }
}

TEST_F(HttpClientTest, MethodsWithoutBody) {
    HttpTestServer server([](const SeenRequest&) {
        return Reply{HttpTestServer::status(204, "No Content"), ""};
    });
    for (HttpMethod method : {HTTP_METHOD_HEAD, HTTP_METHOD_DELETE, HTTP_METHOD_OPTIONS}) {
        HttpRequest req;
        address(&req, server, method, "/b/k");
        HttpResponse resp;
        // Each method gets a 204 with no body, and the server must record the method name that
        // method_name gives.
        ASSERT_EQ(HttpClient().execute(req, &resp), 0);
        EXPECT_EQ(resp.status_code(), 204);
        EXPECT_EQ(server.seen().back().method, HttpRequest::method_name(method));
    }
}

// Without a handle pool, consecutive requests share one keep-alive connection, whichever
// thread makes them.
TEST_F(HttpClientTest, ConsecutiveRequestsReuseAConnectionWithoutAPool) {
    HttpTestServer server([](const SeenRequest&) {
        return Reply{HttpTestServer::status(200, "OK"), "ok"};
    });
    auto get_three = [&] {
        for (int i = 0; i < 3; ++i) {
            HttpRequest req;
            address(&req, server, HTTP_METHOD_GET, "/b/k" + std::to_string(i));
            HttpResponse resp;
            EXPECT_EQ(HttpClient().execute(req, &resp), 0);
            EXPECT_EQ(resp.status_code(), 200);
        }
    };
    // Each batch of three runs on a fresh thread that is joined. A connection count still at 1
    // after the second thread shows the connection outlives the thread that opened it.
    std::thread(get_three).join();
    EXPECT_EQ(server.seen().size(), 3u);
    EXPECT_EQ(server.connections(), 1);
    std::thread(get_three).join();
    EXPECT_EQ(server.seen().size(), 6u);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, ErrorBodyIsCollectedApart) {
    const std::string json = R"({"code":"NoSuchKey","message":"gone"})";
    HttpTestServer server([&](const SeenRequest&) {
        return Reply{
            HttpTestServer::status(404, "Not Found") + "Content-Type: application/json\r\n", json};
    });
    HttpRequest req;
    address(&req, server, HTTP_METHOD_GET, "/b/missing");
    // The zeroed 4-byte buffer is smaller than the JSON body, so any write of the error body into
    // it would show in tell().
    char small[4] = {0};
    MemoryOutputStream out(small, sizeof(small));  // too small for the error body: unused
    HttpResponse resp;
    resp.set_body_stream(&out);
    ASSERT_EQ(HttpClient().execute(req, &resp), 0);
    EXPECT_EQ(resp.status_code(), 404);
    EXPECT_EQ(resp.get_error_message(), json);
    // Zero bytes in the body stream, with the full JSON in get_error_message, shows that a 404
    // body goes to the error message instead.
    EXPECT_EQ(out.tell(), 0);
    // reset must clear the status, the error message and the status-line flag, but keep the
    // attached body stream.
    resp.reset();
    EXPECT_EQ(resp.get_error_message(), "");
    EXPECT_EQ(resp.status_code(), 0);
    EXPECT_FALSE(resp.has_recv_status_line());
    EXPECT_EQ(resp.body_stream(), &out);
}

TEST_F(HttpClientTest, TransferFailures) {
    struct Case {
        std::string name;
        Reply reply;
        int64_t timeout_ms;
        int want;
    };
    // The short-buffer case sends 20 bytes into the 10-byte buffer below. In the timeout case the
    // reply's third value is 3000 and the request timeout is 300 ms, so the transfer must end on
    // the timeout; its 4-byte body would fit.
    const std::vector<Case> cases = {
        // 20-byte body into a 10-byte buffer: the write callback stops short.
        {"short buffer",
         {HttpTestServer::status(200, "OK"), std::string(20, 'x')},
         5000,
         CURL_ERROR_BASE + CURLE_WRITE_ERROR},
        {"timeout",
         {HttpTestServer::status(200, "OK"), "late", 3000},
         300,
         CURL_ERROR_BASE + CURLE_OPERATION_TIMEDOUT},
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const SeenRequest&) { return c.reply; });
        HttpRequest req;
        address(&req, server, HTTP_METHOD_GET, "/b/k");
        req.set_timeout_ms(c.timeout_ms);
        char buf[10];
        MemoryOutputStream out(buf, sizeof(buf));
        HttpResponse resp;
        resp.set_body_stream(&out);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HttpClient().execute(req, &resp), c.want) << c.name;
        // The 2500 ms bound is under the timeout case's 3000, so passing shows the client's own
        // timeout ended the transfer.
        EXPECT_LT(elapsed_ms(start), 2500) << c.name;
    }
}

TEST_F(HttpClientTest, ConnectionRefused) {
    int port;
    {
        // The server is destroyed when this scope closes, so its port has no listener when the
        // request is made.
        HttpTestServer gone([](const SeenRequest&) { return Reply{}; });
        port = gone.port();
    }
    HttpRequest req;
    req.set_protocol("http");
    req.set_host("127.0.0.1:" + std::to_string(port));
    req.set_method(HTTP_METHOD_GET);
    req.set_uri("/");
    HttpResponse resp;
    EXPECT_EQ(HttpClient().execute(req, &resp), CURL_ERROR_BASE + CURLE_COULDNT_CONNECT);
}

TEST_F(HttpClientTest, CancelAbortsRunningTransfer) {
    HttpTestServer server([](const SeenRequest&) {
        Reply r{HttpTestServer::status(200, "OK"), std::string(200, 'd')};
        // With 200 bytes and a 20 ms drip, the body takes far longer than either the 200 ms cancel
        // or the 600 ms timeout.
        r.drip_ms = 20;  // four seconds in all
        return r;
    });
    // For the cancelable pass the 10 s timeout is well past the 2 s bound, so only the cancel can
    // end it quickly. The other pass relies on its 600 ms timeout.
    for (bool cancelable : {true, false}) {
        KucRequest owner;
        HttpRequest req;
        address(&req, server, HTTP_METHOD_GET, "/b/slow");
        req.set_is_cancelable(cancelable);
        // Linking the request to owner is what lets owner's cancel code reach the running
        // transfer.
        req.set_father_kucrequest(&owner);
        req.set_timeout_ms(cancelable ? 10000 : 600);
        HttpResponse resp;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            owner.set_cancel_code(1);
        });
        auto start = std::chrono::steady_clock::now();
        int rc = HttpClient().execute(req, &resp);
        // The join comes before the checks, so owner and its cancel code stay alive for the whole
        // transfer.
        canceller.join();
        if (cancelable) {
            EXPECT_EQ(rc, CURL_ERROR_BASE + CURLE_ABORTED_BY_CALLBACK);
            EXPECT_LT(elapsed_ms(start), 2000);
        } else {
            // Not cancelable: the code is ignored and only the timeout ends it.
            EXPECT_EQ(rc, CURL_ERROR_BASE + CURLE_OPERATION_TIMEDOUT);
        }
    }
}

TEST_F(HttpClientTest, FollowsRedirectWhenEnabled) {
    HttpTestServer server([](const SeenRequest& r) {
        if (r.target == "/old") {
            return Reply{HttpTestServer::status(302, "Found") + "Location: /new\r\n", ""};
        }
        return Reply{HttpTestServer::status(200, "OK") + "X-Final: yes\r\n", "moved"};
    });
    ClientOptions options;
    // Allows up to two redirects when these options are passed to the client.
    options.follow_redirects_enabled_cnts = 2;
    for (bool follow : {false, true}) {
        HttpRequest req;
        address(&req, server, HTTP_METHOD_GET, "/old");
        std::string body;
        StringOutputStream out(&body);
        HttpResponse resp;
        resp.set_body_stream(&out);
        // With null options the client is expected to stop at the 302, with an empty body and no
        // x-final header; with options it follows Location to /new.
        HttpClient client(follow ? &options : nullptr);
        ASSERT_EQ(client.execute(req, &resp), 0);
        EXPECT_EQ(resp.status_code(), follow ? 200 : 302);
        EXPECT_EQ(body, follow ? "moved" : "");
        EXPECT_EQ(resp.header("x-final"), follow ? "yes" : "");
    }
}

// Socket and proxy options reach libcurl: through the proxy the request line carries the
// absolute URL of the origin; bound or reusable local sockets still complete the exchange.
TEST_F(HttpClientTest, SocketAndProxyOptions) {
    HttpTestServer server([](const SeenRequest& r) {
        // Echoing the request target back as the body lets each case check the exact request line
        // the server saw.
        return Reply{HttpTestServer::status(200, "OK"), r.target};
    });
    struct Case {
        std::string name;
        std::function<void(HttpRequest*, ClientOptions*)> set;
        std::string host;
        std::string want_target;
    };
    const std::vector<Case> cases = {
        {"proxy",
         [&](HttpRequest*, ClientOptions* o) {
             // The proxy is the test server itself. origin.invalid uses the reserved .invalid
             // name, so the request only succeeds if it is sent through the proxy.
             o->proxy_host = "127.0.0.1";
             o->proxy_port = server.port();
         },
         "origin.invalid:8080", "http://origin.invalid:8080/b/k"},
        {"reuse port", [](HttpRequest* r, ClientOptions*) { r->set_reuse_port(true); },
         server.host(), "/b/k"},
        {"interface", [](HttpRequest* r, ClientOptions*) { r->set_local_interface("127.0.0.1"); },
         server.host(), "/b/k"},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        address(&req, server, HTTP_METHOD_GET, "/b/k");
        // Overrides the host set by address; only the proxy case uses a host other than the
        // server's.
        req.set_host(c.host);
        ClientOptions options;
        c.set(&req, &options);
        std::string body;
        StringOutputStream out(&body);
        HttpResponse resp;
        resp.set_body_stream(&out);
        ASSERT_EQ(HttpClient(&options).execute(req, &resp), 0) << c.name;
        EXPECT_EQ(body, c.want_target) << c.name;
    }
}

// Many threads share a small handle pool: every request succeeds, the pool never grows past
// its limit, and pooled handles keep their connections.
TEST_F(HttpClientTest, ConcurrentRequestsSharePool) {
    HttpTestServer server([](const SeenRequest& r) {
        // Echoing the target lets each thread check that it got its own response and not another
        // thread's.
        return Reply{HttpTestServer::status(200, "OK"), r.target};
    });
    // The test sends 150 requests from six threads through at most three handles.
    constexpr int kThreads = 6;
    constexpr int kPerThread = 25;
    constexpr int kPoolMax = 3;
    ClientOptions options;
    EasyCurlPool pool(kPoolMax);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own HttpClient, but all of them share the one pool and options.
            HttpClient client(&options, &pool);
            for (int i = 0; i < kPerThread; ++i) {
                HttpRequest req;
                address(&req, server, HTTP_METHOD_GET,
                        "/t" + std::to_string(t) + "/" + std::to_string(i));
                std::string body;
                StringOutputStream out(&body);
                HttpResponse resp;
                resp.set_body_stream(&out);
                if (client.execute(req, &resp) != 0 || body != req.uri()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(pool.pool_size(), kPoolMax);
    EXPECT_EQ(server.seen().size(), static_cast<size_t>(kThreads * kPerThread));
    // The pool can hold at most three handles, so at most three connections are expected in total.
    EXPECT_LE(server.connections(), kPoolMax);
}

// Requests one after another take the handle used last, so they share its one connection: a
// full pool does not open (and keep) a connection per handle it holds.
TEST_F(HttpClientTest, SequentialRequestsReuseTheLastHandle) {
    HttpTestServer server([](const SeenRequest& r) {
        return Reply{HttpTestServer::status(200, "OK"), r.target};
    });
    ClientOptions options;
    EasyCurlPool pool(8);
    // fill is expected to return the pool's size after filling, here the full 8.
    ASSERT_EQ(pool.fill(), 8);
    HttpClient client(&options, &pool);
    for (int i = 0; i < 20; ++i) {
        HttpRequest req;
        address(&req, server, HTTP_METHOD_GET, "/s" + std::to_string(i));
        std::string body;
        StringOutputStream out(&body);
        HttpResponse resp;
        resp.set_body_stream(&out);
        ASSERT_EQ(client.execute(req, &resp), 0);
    }
    // Even with 8 handles ready, the 20 sequential requests must use only one connection.
    EXPECT_EQ(server.connections(), 1);
}

// A handle left idle past the limit goes (with its connection) when another comes back; the
// pool makes a new one when it needs it again.
TEST_F(HttpClientTest, PoolCleansUpHandlesLeftIdle) {
    // The pool holds up to 4 handles; a handle idle for more than 50 ms may be dropped.
    EasyCurlPool pool(4, std::chrono::milliseconds(50));
    CURL* first = pool.get();
    CURL* second = pool.get();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(pool.pool_size(), 2);
    pool.release(first);
    pool.release(second);
    EXPECT_EQ(pool.pool_size(), 2);
    // After 120 ms, more than the 50 ms limit, both released handles have been idle past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    CURL* again = pool.get();
    // The handle released last is handed out first.
    EXPECT_EQ(again, second);  // the one returned last
    pool.release(again);
    // When again is released, first has sat idle past the limit, so it is removed and the size
    // drops from 2 to 1.
    EXPECT_EQ(pool.pool_size(), 1);
    std::vector<CURL*> taken = {pool.get(), pool.get()};
    // The first get takes the one idle handle. The second grows the pool by min(3 room, 2×1, at
    // least 2) = 2, giving 3.
    EXPECT_EQ(pool.pool_size(), 3);
    for (CURL* h : taken) pool.release(h);
}

// Without a pool, threads that stay alive after many requests at once keep no more connections
// open than the idle handles hold.
TEST_F(HttpClientTest, ConnectionsKeptWithoutAPoolAreBounded) {
    HttpTestServer server([](const SeenRequest& r) {
        // The reply's third value is 200, which keeps the replies slow enough that the 40 requests
        // overlap.
        return Reply{HttpTestServer::status(200, "OK"), r.target, 200};
    });
    ClientOptions options;
    auto request = [&](const std::string& uri) {
        HttpRequest req;
        address(&req, server, HTTP_METHOD_GET, uri);
        std::string body;
        StringOutputStream out(&body);
        HttpResponse resp;
        resp.set_body_stream(&out);
        // Each call builds a new HttpClient with no pool, so the check on open connections covers
        // handles kept without a pool.
        return HttpClient(&options).execute(req, &resp) == 0 && body == uri;
    };
    constexpr int kThreads = 40;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (!request("/slow" + std::to_string(t))) ++failures;
            ++done;
            while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    while (done < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(server.connections(), kThreads);  // they were in flight at once
    // The server sees a connection closed once the handles over the limit are gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 s, because connections close only once the handles over the limit are
    // cleaned up.
    while (server.open_connections() > static_cast<int>(HttpClient::kMaxIdleHandles) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(server.open_connections(), static_cast<int>(HttpClient::kMaxIdleHandles));
    leave = true;
    for (auto& th : threads) th.join();
}

TEST_F(HttpClientTest, PoolGrowsByDoublingUpToLimit) {
    // Each growth adds min(room left, twice the current size, at least 2).
    EasyCurlPool pool(10);
    std::vector<CURL*> taken;
    std::vector<int> sizes;
    for (int i = 0; i < 7; ++i) {
        taken.push_back(pool.get());
        ASSERT_NE(taken.back(), nullptr);
        sizes.push_back(pool.pool_size());
    }
    // Trace from empty: the first get adds min(10, 0, at least 2) = 2. The third adds min(8, 4) =
    // 4, giving 6. The seventh adds min(4, 12) = 4, giving 10.
    EXPECT_EQ(sizes, (std::vector<int>{2, 2, 6, 6, 6, 6, 10}));
    for (CURL* h : taken) pool.release(h);
    EXPECT_EQ(pool.fill(), 10);
    EasyCurlPool full(3);
    // A new 3-handle pool fills straight to its limit of 3.
    EXPECT_EQ(full.fill(), 3);
}

}  // namespace
}  // namespace zarvo::tov::sdk
