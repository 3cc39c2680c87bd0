// The metrics endpoint over loopback: answers, refusals, and that nothing a client sends stops
// it from serving the next scrape.
#include "common/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "common/metrics.h"
#include "support/emulator_test_client.h"
#include "support/metrics_text.h"
#include "support/unique_fd.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::http_exchange;
using test::UniqueFd;

// Sends `bytes` on a new connection, ends the sending side and returns whatever comes back
// until the server closes the connection or 5 s pass.
std::string raw_exchange(uint16_t port, const std::string& bytes) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns an empty answer, the same as a server that closes without replying.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    if (!bytes.empty() && ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return {};
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        // The short 100 ms poll lets the 5 s deadline be checked even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        // Zero means the server closed the connection, which ends the exchange; a negative value
        // is an error.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

class MetricsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resetting the global registry before and after each test keeps counts from leaking
        // between tests.
        g_metrics.reset();
        // An empty string means success. Port 0 lets the system pick a free port, read back
        // through local_address.
        ASSERT_EQ(_server.listen("0"), "");
        _server.start();
        const std::string address = _server.local_address();
        ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
        _port = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
        _url = "http://" + address;
    }
    void TearDown() override { g_metrics.reset(); }

    // A scrape that must succeed, parsed.
    std::map<std::string, double> scrape() {
        test::HttpResult r = http_exchange("GET", _url + "/metrics", {}, "");
        EXPECT_EQ(r.status, 200);
        // The Prometheus text exposition content type, version 0.0.4.
        EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return test::parse_exposition(r.body);
    }

    MetricsServer _server;
    uint16_t _port = 0;
    std::string _url;
};

TEST_F(MetricsServerTest, ServesTheRegistry) {
    g_metrics.record_store_attempt("GetObject", 206, false, 1000);
    g_metrics.cache_misses.inc(7);
    auto s = scrape();
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="GetObject",status="206"})"], 1);
    EXPECT_EQ(s["tovfs2_cache_misses_total"], 7);
    // The values are read at every scrape.
    g_metrics.cache_misses.inc();
    EXPECT_EQ(scrape()["tovfs2_cache_misses_total"], 8);

    test::HttpResult head = http_exchange("HEAD", _url + "/metrics", {}, "");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // A query string does not change the path.
    EXPECT_EQ(http_exchange("GET", _url + "/metrics?x=1", {}, "").status, 200);
}

TEST_F(MetricsServerTest, RefusesAndKeepsServing) {
    struct Case {
        const char* what;
        std::string request;
        const char* status_line;  // empty: the server only closes the connection
    };
    // A single header line of 20000 bytes.
    const std::string huge_header =
        "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
    const Case cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"bad version", "GET /metrics HTTP/9\r\n\r\n", "HTTP/1.1 400"},
        {"bad header line", "GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400"},
        {"header too large", huge_header, "HTTP/1.1 400"},
        {"body too large", "POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\nbbbb",
         "HTTP/1.1 400"},
        {"bad chunked body", "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400"},
        {"other path", "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
        {"root path", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404"},
        {"other method", "DELETE /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
        {"connection closed at once", "", ""},
        {"half a request line", "GET /met", "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        const std::string answer = raw_exchange(_port, c.request);
        // The empty-request case has no status line to check; only the scrape that follows is
        // tested.
        if (*c.status_line != '\0') {
            EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << ": " << answer;
        }
        // Every refusal leaves the endpoint serving the next scrape.
        EXPECT_EQ(http_exchange("GET", _url + "/metrics", {}, "").status, 200) << c.what;
    }
}

TEST_F(MetricsServerTest, KeepAliveServesSeveralRequests) {
    const std::string two =
        "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nConnection: "
        "close\r\n\r\n";
    const std::string answer = raw_exchange(_port, two);
    size_t first = answer.find("HTTP/1.1 200");
    ASSERT_NE(first, std::string::npos) << answer;
    // The search restarts after the first match, so finding a match means two separate 200
    // responses came back on one connection.
    EXPECT_NE(answer.find("HTTP/1.1 200", first + 1), std::string::npos) << answer;
}

TEST(MetricsServerListenTest, RefusesBadAddressesAndTakenPorts) {
    MetricsServer first;
    ASSERT_EQ(first.listen("127.0.0.1:0"), "");
    const std::string taken = first.local_address();
    MetricsServer second;
    // The address is already bound by first, so this listen must return an error text.
    EXPECT_NE(second.listen(taken), "");
    MetricsServer third;
    // An address that cannot be parsed must also be refused with a non-empty error.
    EXPECT_NE(third.listen("nonsense"), "");
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
