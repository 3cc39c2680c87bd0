// tov-emulator's control interface (counters, faults, limits), keep-alive with
// concurrent clients, persistence under --data-dir, and its command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/emulator_test_client.h"
#include "support/emulator_process.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a null value when the text does not parse, so a field looked up in it then reads as 0
// through asUInt64.
Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs)) return Json::Value();
    return v;
}

// Each test starts with object k holding "value" and with counters reset afterwards, so that setup
// PUT is never counted.
class EmulatorControl : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(_emu.ok()) << _emu.error();
        ASSERT_EQ(_client.send("PUT", "/test-bucket/k", {}, {}, "value").status, 200);
        ASSERT_TRUE(_emu.reset_stats());
    }
    Json::Value stats() { return parse_json(_emu.stats_text()); }
    // _emu is declared before _client, and members are built in declaration order, so
    // _emu.endpoint() is ready when _client is made.
    EmulatorProcess _emu;
    TestClient _client{_emu.endpoint(), "test-ak", "test-sk"};
};

TEST_F(EmulatorControl, CountsRequestsByOperationUntilReset) {
    for (int i = 0; i < 3; ++i) _client.send("HEAD", "/test-bucket/k");
    _client.send("GET", "/test-bucket/k");
    _client.send("GET", "/test-bucket", {{"prefix", "k"}});
    _client.send("HEAD", "/test-bucket");
    // Three HEADs on the object, a GET on it, a listing by prefix and a HEAD on the bucket give
    // four operation names and six requests.
    auto stats = _emu.stats();
    EXPECT_EQ(stats["HeadObject"], 3u);
    EXPECT_EQ(stats["GetObject"], 1u);
    EXPECT_EQ(stats["ListObjects"], 1u);
    EXPECT_EQ(stats["HeadBucket"], 1u);
    // An operation never seen has no entry at all rather than a zero.
    EXPECT_EQ(stats.count("PutObject"), 0u);
    EXPECT_EQ(_emu.stats_total(), 6u);
    ASSERT_TRUE(_emu.reset_stats());
    EXPECT_TRUE(_emu.stats().empty());
    EXPECT_EQ(_emu.stats_total(), 0u);
}

TEST_F(EmulatorControl, InjectsCountedProbableDelayedAndDroppedFaults) {
    // count 2 makes this fault hit the next two GetObject calls only, each with a retry-after of
    // 1.
    ASSERT_TRUE(_emu.set_faults(
        R"([{"op":"GetObject","status":503,"code":"SlowDown","retry_after":1,"count":2}])"));
    for (int i = 0; i < 2; ++i) {
        HttpResult r = _client.send("GET", "/test-bucket/k");
        EXPECT_EQ(r.status, 503);
        EXPECT_NE(r.body.find("\"SlowDown\""), std::string::npos) << r.body;
        EXPECT_EQ(r.header("retry-after"), "1");
    }
    // The third GET gets through, and HEAD on the same key never matched the fault.
    EXPECT_EQ(_client.send("GET", "/test-bucket/k").status, 200);
    EXPECT_EQ(_client.send("HEAD", "/test-bucket/k").status, 200);  // other operations untouched

    // The wildcard op with probability 1.0 hits every request; with 0.0 it hits none.
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"*","status":500,"probability":1.0}])"));
    EXPECT_EQ(_client.send("HEAD", "/test-bucket").status, 500);
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"*","status":500,"probability":0.0}])"));
    EXPECT_EQ(_client.send("HEAD", "/test-bucket").status, 200);

    // A lone object is accepted as well as an array; delay_ms with no status lets the answer
    // succeed after at least 300 ms.
    ASSERT_TRUE(_emu.set_faults(R"({"op":"HeadObject","delay_ms":300})"));
    auto t0 = Clock::now();
    EXPECT_EQ(_client.send("HEAD", "/test-bucket/k").status, 200);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));

    // The connection is closed without an answer, so curl reports a transport error; the count of
    // 1 lets the next GET through.
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"GetObject","drop_connection":true,"count":1}])"));
    HttpResult dropped = _client.send("GET", "/test-bucket/k");
    EXPECT_NE(dropped.curl, CURLE_OK);
    EXPECT_EQ(_client.send("GET", "/test-bucket/k").body, "value");

    // clear_faults removes even a fault that would fail every request.
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"*","status":503}])"));
    ASSERT_TRUE(_emu.clear_faults());
    EXPECT_EQ(_client.send("HEAD", "/test-bucket/k").status, 200);

    // Refused specs: text that does not parse, an unknown op, no op, a probability above 1, an op
    // with no effect, and a bare number.
    for (const char* bad :
         {"{nope", R"([{"op":"NoSuchOp","status":503}])", R"([{"status":200}])",
          R"([{"op":"*","probability":2,"status":503}])", R"([{"op":"*"}])", "42"}) {
        EXPECT_FALSE(_emu.set_faults(bad)) << bad;
    }
}

TEST_F(EmulatorControl, LimitsAnswerTooManyRequestsAboveTheRate) {
    // At most 5 GetObject per second, against 20 requests sent back to back.
    ASSERT_TRUE(_emu.set_limits(R"({"op":"GetObject","qps":5})"));
    int ok = 0, throttled = 0;
    for (int i = 0; i < 20; ++i) {
        HttpResult r = _client.send("GET", "/test-bucket/k");
        if (r.status == 200) ++ok;
        if (r.status == 429) {
            ++throttled;
            EXPECT_NE(r.body.find("\"TooManyRequests\""), std::string::npos);
        }
    }
    // Some pass and some get 429; since the two counts add up to 20, no other status appears.
    EXPECT_GE(ok, 5);
    EXPECT_GE(throttled, 5);
    EXPECT_EQ(ok + throttled, 20);
    // The limit applies to GetObject only.
    EXPECT_EQ(_client.send("HEAD", "/test-bucket/k").status, 200);
    ASSERT_TRUE(_emu.clear_limits());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(_client.send("GET", "/test-bucket/k").status, 200);
    // A limit without qps is refused.
    EXPECT_FALSE(_emu.set_limits(R"({"op":"GetObject"})"));
}

TEST_F(EmulatorControl, ConcurrentKeepAliveClientsEachUseOneConnection) {
    constexpr int kClients = 8, kRequests = 50;
    // A presigned URL needs no per-request headers, so every thread can send it as is.
    std::string url = _client.presign("HEAD", "/test-bucket/k", {});
    std::atomic<int> good{0};
    std::atomic<long> connects{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&] {
            // One curl handle per thread, which keeps its connection open between transfers.
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
            for (int i = 0; i < kRequests; ++i) {
                long status = 0;
                if (curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    status == 200)
                    ++good;
                long n = 0;
                // CURLINFO_NUM_CONNECTS gives the new connections the last transfer made; summed
                // over every transfer it should come to one per client.
                curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &n);
                connects += n;
            }
            curl_easy_cleanup(curl);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kClients * kRequests);
    EXPECT_EQ(connects, kClients);  // one new connection per client, then reused
    // Presigned HEADs count as HeadObject like signed ones: 8 * 50 = 400.
    EXPECT_EQ(_emu.stats()["HeadObject"], static_cast<std::uint64_t>(kClients * kRequests));
}

// --latency-ms: every store answer waits N ms on a timer, so answers to concurrent connections
// all arrive after about N ms even with one server thread (a thread that slept through each
// wait would answer the k-th connection after k * N ms); the control interface answers at once.
TEST(EmulatorLatency, DelaysEveryStoreAnswerWithoutHoldingUpOtherConnections) {
    constexpr auto kLatency = std::chrono::milliseconds(1000);
    constexpr int kClients = 6;
    EmulatorOptions o;
    // A single server thread, so answers can only overlap if the waits do not hold that thread.
    o.threads = 1;
    o.extra_args = {"--latency-ms", std::to_string(kLatency.count())};
    EmulatorProcess emu(o);
    ASSERT_TRUE(emu.ok()) << emu.error();
    TestClient client{emu.endpoint(), "test-ak", "test-sk"};
    auto t0 = Clock::now();
    ASSERT_EQ(client.send("PUT", "/test-bucket/k", {}, {}, "value").status, 200);
    // The PUT itself waits out the latency.
    EXPECT_GE(Clock::now() - t0, kLatency);

    t0 = Clock::now();
    ASSERT_TRUE(emu.reset_stats());
    // The control interface answers without the delay.
    EXPECT_LT(Clock::now() - t0, kLatency);

    std::vector<Clock::duration> took(kClients);
    std::vector<long> status(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value so each thread writes only its own slot of took and status.
        threads.emplace_back([&, i] {
            auto start = Clock::now();
            // Odd clients send HEAD, even ones GET.
            status[i] = client.send(i % 2 ? "HEAD" : "GET", "/test-bucket/k").status;
            took[i] = Clock::now() - start;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(status[i], 200) << i;
        EXPECT_GE(took[i], kLatency) << i;
        // With 6 clients and 1000 ms, a server answering one after another would keep the last
        // client about 6 s; each must finish under 2 s.
        EXPECT_LT(took[i], 2 * kLatency) << "client " << i << " waited for another's answer";
    }
    // Only the six reads are counted; the PUT came before the reset.
    EXPECT_EQ(emu.stats_total(), static_cast<std::uint64_t>(kClients));
}

// Sends raw bytes on a new connection, half-closes it and returns everything the
// server wrote until it closed or 3 s passed.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    // If connect fails nothing is sent and the result is empty.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::write(fd, bytes.data(), bytes.size());
        ::shutdown(fd, SHUT_WR);
        auto deadline = Clock::now() + std::chrono::seconds(3);
        char buf[4096];
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Polls in 100 ms steps until data arrives or the 3 s deadline passes.
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            // 0 means the server closed the connection and a negative value is a read error; both
            // end the loop.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

TEST_F(EmulatorControl, MalformedHttpGetsAnAnswerOrACloseNeverACrash) {
    // Each case sends raw bytes and names how the answer must begin; the over-size case declares
    // 6442450944 bytes, 6 GiB, and sends no body.
    struct Case {
        const char* name;
        std::string bytes;
        const char* expect_prefix;  // "" = the server just closes
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"bad content length", "GET /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
        {"body over 5 GiB", "PUT /test-bucket/k HTTP/1.1\r\nContent-Length: 6442450944\r\n\r\n",
         "HTTP/1.1 413"},
        {"truncated body", "PUT /test-bucket/k HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc", ""},
        {"two pipelined requests",
         "GET /_emu/stats HTTP/1.1\r\nHost: x\r\n\r\nGET /_emu/stats HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        std::string answer = raw_exchange(_emu.port(), c.bytes);
        // rfind(prefix, 0) == 0 tests that the answer starts with the prefix; for an empty prefix
        // it is always true, so the close-only case also checks that nothing came back.
        EXPECT_EQ(answer.rfind(c.expect_prefix, 0), 0u) << c.name << ": " << answer;
        if (*c.expect_prefix == '\0') {
            EXPECT_TRUE(answer.empty()) << c.name << ": " << answer;
        }
    }
    // The pipelined case is sent again; searching from position 1 finds a second status line, so
    // both requests were answered.
    std::string two = raw_exchange(_emu.port(), cases[4].bytes);
    EXPECT_NE(two.find("HTTP/1.1 200", 1), std::string::npos) << two;

    // A chunked upload is read like any other body.
    std::string chunked_body(300 * 1024, 'c');
    std::string path = "/test-bucket/chunked";
    // Signed by the test client but sent through http_exchange, so the Transfer-Encoding header
    // goes out as given.
    HttpResult put = http_exchange(
        "PUT", _emu.url() + path,
        {"Transfer-Encoding: chunked", "Host: " + _emu.endpoint(),
         "Authorization: " +
             _client.authorization("PUT", path, {}, {{"Host", _emu.endpoint()}}, SignOptions())},
        chunked_body);
    EXPECT_EQ(put.status, 200) << put.body;
    // Compared with EXPECT_TRUE so a failure does not print 300 KiB bodies.
    EXPECT_TRUE(_client.send("GET", path).body == chunked_body);
    // The server still serves ordinary requests after all the malformed ones.
    EXPECT_EQ(_client.send("HEAD", "/test-bucket/k").status, 200);
}

TEST_F(EmulatorControl, StatsCountUploadsInProgressUntilCompletedOrAborted) {
    // Starts a multipart upload on key m with ?uploads and returns the uploadId from the JSON
    // answer, or an empty string when there is none.
    auto start = [&] {
        return parse_json(_client.send("POST", "/test-bucket/m", {{"uploads", ""}}).body)["uploadId"]
            .asString();
    };
    std::string done = start(), aborted = start(), open = start();
    ASSERT_FALSE(done.empty());
    // Three uploads started and none finished.
    EXPECT_EQ(stats()["uploads_in_progress"].asUInt64(), 3u);

    HttpResult part =
        _client.send("PUT", "/test-bucket/m", {{"partNumber", "1"}, {"uploadId", done}}, {}, "p");
    ASSERT_EQ(part.status, 200);
    // The ETag header goes into the JSON without added quotes, so it has to arrive already quoted
    // for the body to parse.
    std::string body = "{\"parts\":[{\"eTag\":" + part.header("etag") + ",\"partNumber\":1}]}";
    // Completing with its one part ends done; aborting ends aborted with 204.
    ASSERT_EQ(_client.send("POST", "/test-bucket/m", {{"uploadId", done}}, {}, body).status, 200);
    EXPECT_EQ(_client.send("DELETE", "/test-bucket/m", {{"uploadId", aborted}}).status, 204);
    // Refused completions and aborts change nothing.
    EXPECT_EQ(_client.send("DELETE", "/test-bucket/m", {{"uploadId", "nope"}}).status, 404);
    EXPECT_EQ(_client.send("POST", "/test-bucket/m", {{"uploadId", open}}, {}, "{").status, 400);
    // Only open remains: 3 started, one completed and one aborted, while the 404 and 400 answers
    // changed nothing.
    EXPECT_EQ(stats()["uploads_in_progress"].asUInt64(), 1u);
    // Not a counter: a reset leaves it.
    ASSERT_TRUE(_emu.reset_stats());
    // uploads_in_progress survives a reset.
    EXPECT_EQ(stats()["uploads_in_progress"].asUInt64(), 1u);
}

TEST_F(EmulatorControl, StatsCountAnswersByStatusInjectedAndRefusedIncluded) {
    // The first two GETs get 503 and the third gets 200.
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"GetObject","status":503,"count":2}])"));
    EXPECT_EQ(_client.send("GET", "/test-bucket/k").status, 503);
    EXPECT_EQ(_client.send("GET", "/test-bucket/k").status, 503);
    EXPECT_EQ(_client.send("GET", "/test-bucket/k").status, 200);
    EXPECT_EQ(_client.send("HEAD", "/test-bucket/missing").status, 404);
    TestClient wrong_key{_emu.endpoint(), "test-ak", "not-the-secret"};
    EXPECT_EQ(wrong_key.send("GET", "/test-bucket/k").status, 403);
    EXPECT_EQ(raw_exchange(_emu.port(), "GARBAGE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"HeadObject","drop_connection":true,"count":1}])"));
    // Dropped without an answer, so no status is recorded for it.
    EXPECT_NE(_client.send("HEAD", "/test-bucket/k").curl, CURLE_OK);  // no answer: not counted

    // Expected per-status counts: 200, 400, 403 and 404 once each and 503 twice, six in total; the
    // setup PUT was reset away.
    Json::Value want(Json::objectValue);
    want["200"] = 1;
    want["400"] = 1;
    want["403"] = 1;
    want["404"] = 1;
    want["503"] = 2;
    Json::Value got = stats();
    EXPECT_EQ(got["statuses"], want) << got.toStyledString();  // /_emu answers are not counted
    EXPECT_EQ(got["total"].asUInt64(), 6u);
    ASSERT_TRUE(_emu.reset_stats());
    // A reset empties the status map to an empty object.
    EXPECT_EQ(stats()["statuses"], Json::Value(Json::objectValue));
}

TEST(EmulatorPersistence, DataDirSurvivesRestart) {
    TempDir dir("emu-data");
    EmulatorOptions o;
    // The second bucket is declared as name:hierarchy.
    o.buckets = {"test-bucket", "hier-bucket:hierarchy"};
    o.data_dir = (dir / "store").string();
    // 3 MiB with one byte changed at offset 12345, so a read from the wrong place or a cut-short
    // copy fails the comparison.
    std::string big(3 << 20, 'b');
    big[12345] = 'X';
    {
        EmulatorProcess emu(o);
        ASSERT_TRUE(emu.ok()) << emu.error();
        TestClient c(emu.endpoint(), "test-ak", "test-sk");
        ASSERT_EQ(
            c.send("PUT", "/test-bucket/small", {}, {{"x-kuc-meta-tovfs-uid", "42"}}, "s").status,
            200);
        ASSERT_EQ(c.send("PUT", "/test-bucket/big", {}, {}, big).status, 200);
        EXPECT_TRUE(c.send("GET", "/test-bucket/big").body == big);  // served from its file
        ASSERT_EQ(c.send("PUT", "/hier-bucket/m/x", {}, {}, big).status, 200);
        // Renames m/ to n/ in the hierarchy bucket; after the restart n/x must hold the data and
        // m/ must be gone.
        ASSERT_EQ(c.send("POST", "/hier-bucket/n/", {}, {{"x-kuc-rename-key", "m/"}}).status, 200);
        ASSERT_EQ(c.send("PUT", "/test-bucket/gone", {}, {}, "g").status, 200);
        ASSERT_EQ(c.send("DELETE", "/test-bucket/gone").status, 204);
        // Appends "ab" at offset 0, so the next append offset is 2.
        ASSERT_EQ(c.send("POST", "/test-bucket/log", {{"append", ""}}, {}, "ab").status, 200);
        ASSERT_EQ(c.send("PUT", "/hier-bucket/a/b", {}, {}, "h").status, 200);
        // Creates a bucket from a body naming metaType HIERARCHY; after the restart it reports
        // bucket type namespace.
        ASSERT_EQ(c.send("PUT", "/made-later", {}, {}, "{\"metaType\":\"HIERARCHY\"}").status, 200);
        EXPECT_EQ(emu.stop(), 0);  // SIGTERM ends it cleanly
    }
    EmulatorOptions again = o;
    // Without bucket arguments, every bucket has to come back from the data directory.
    again.buckets.clear();
    EmulatorProcess emu(again);
    ASSERT_TRUE(emu.ok()) << emu.error();
    TestClient c(emu.endpoint(), "test-ak", "test-sk");
    HttpResult small = c.send("GET", "/test-bucket/small");
    EXPECT_EQ(small.body, "s");
    EXPECT_EQ(small.header("x-kuc-meta-tovfs-uid"), "42");
    EXPECT_TRUE(c.send("GET", "/test-bucket/big").body == big);
    EXPECT_EQ(c.send("HEAD", "/test-bucket/gone").status, 404);
    // Appending at offset 2 succeeds only if the earlier 2 bytes survived, and it moves the next
    // offset to 3.
    HttpResult log = c.send("POST", "/test-bucket/log", {{"append", ""}, {"offset", "2"}}, {}, "c");
    EXPECT_EQ(log.header("x-kuc-next-append-offset"), "3");
    // Writing a/b made a a directory.
    EXPECT_EQ(c.send("HEAD", "/hier-bucket/a").header("x-kuc-object-type"), "Directory");
    EXPECT_TRUE(c.send("GET", "/hier-bucket/n/x").body == big);
    EXPECT_EQ(c.send("HEAD", "/hier-bucket/m/").status, 404);
    EXPECT_EQ(c.send("HEAD", "/made-later").header("x-kuc-bucket-type"), "namespace");
}

// Runs the emulator binary through the shell with its output discarded and returns its exit code,
// or -1 when it did not exit normally, as when killed by a signal.
int run_emulator(const std::string& args) {
    std::string cmd = std::string(TOV_EMULATOR_BIN) + " " + args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmulatorCommandLine, HelpAndArgumentErrors) {
    // -h exits with 0.
    EXPECT_EQ(run_emulator("-h"), 0);
    const char* bad[] = {
        "--ak a --sk s",                                             // no --listen
        "--listen 127.0.0.1:0 --sk s",                               // no --ak
        "--listen nowhere --ak a --sk s",                            //
        "--listen 127.0.0.1:70000 --ak a --sk s",                    //
        "--listen 127.0.0.1:0 --ak a --sk s --bucket Bad_Name",      //
        "--listen 127.0.0.1:0 --ak a --sk s --bucket ok-name:tree",  //
        "--listen 127.0.0.1:0 --ak a --sk s --threads 0",            //
        "--listen 127.0.0.1:0 --ak a --sk s --frobnicate",           //
        "--listen 127.0.0.1:0 --ak a --sk s --region",               //
        "--listen 127.0.0.1:0 --ak a --sk s --latency-ms soon",      //
        "--listen 127.0.0.1:0 --ak a --sk s --latency-ms 600001",    //
    };
    // Each argument set, missing a required flag, with an unusable value, an unknown flag or a
    // flag without its value, must exit with code 2.
    for (const char* args : bad) EXPECT_EQ(run_emulator(args), 2) << args;
}

}  // namespace
}  // namespace zarvo::tov::test
