/*
 * Checks HttpRequest and HttpResponse. HttpRequest builds a URL from protocol, host, uri and query
 * parameters, keeps a header list, resolves an endpoint into protocol and host, and clears all of
 * that on reset(). HttpResponse first receives a status line, then header lines, then the body.
 * Header parsing depends on the status already recorded, and whether the body goes to the attached
 * stream or into an in-memory error message depends on that status. Malformed status or header
 * lines are reported as 1000 with the outputs left empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kucsdk/http/http_request.h"
#include "kucsdk/http/http_response.h"
#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client_options.h"
#include "kucsdk/util/log_util.h"

namespace zarvo::tov::sdk {
namespace {

// The namespace-scope initialiser uses the comma operator, so the SDK log level is set to fatal
// before any test runs. This keeps the deliberately malformed lines below from producing log
// output.
const bool kQuiet = (sdk_set_log_level(SDK_LOG_FATAL), true);

TEST(HttpRequestTest, GenerateUrl) {
    struct Case {
        std::string uri;
        std::vector<std::pair<std::string, std::string>> params;
        std::string want;
    };
    // These cases show the expected URL rules. Parameters come out sorted by name, so append
    // precedes offset, and an empty value leaves a bare name. A space becomes %20. A '/' is
    // encoded in the query but not in the path. In the path, '+' and '=' are encoded while '~' is
    // kept.
    const std::vector<Case> cases = {
        {"/b/k",
         {{"partNumber", "3"}, {"uploadId", "a b"}},
         "http://h:1/b/k?partNumber=3&uploadId=a%20b"},
        {"/b/", {{"uploads", ""}}, "http://h:1/b/?uploads"},
        {"/b/k", {{"offset", "0"}, {"append", ""}}, "http://h:1/b/k?append&offset=0"},
        {"/b/d i r/~f+=", {}, "http://h:1/b/d%20i%20r/~f%2B%3D"},
        {"/b", {{"prefix", "a/b c"}}, "http://h:1/b?prefix=a%2Fb%20c"},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.set_protocol("http");
        req.set_host("h:1");
        req.set_uri(c.uri);
        for (const auto& [k, v] : c.params) req.add_parameter(k, v);
        EXPECT_EQ(req.generate_url(), c.want);
    }
}

// A header with an empty value is listed as "Range;" rather than "Range:". has_header matches
// whole names without regard to case, so the prefixes "Content" and "Rang" and the empty name all
// miss. A raw "name:value" line is found by its name.
TEST(HttpRequestTest, HeadersAndReset) {
    HttpRequest req;
    req.append_header("Content-Type", "text/plain");
    req.append_header("Range", "");
    req.append_header("Content-Length", int64_t{42});
    req.append_header("x-kuc-raw:1");
    EXPECT_EQ(req.header_lines(), (std::vector<std::string>{"Content-Type:text/plain", "Range;",
                                                            "Content-Length:42", "x-kuc-raw:1"}));
    const std::vector<std::pair<std::string, bool>> probes = {
        {"content-type", true}, {"RANGE", true}, {"Content-Length", true}, {"X-KUC-RAW", true},
        {"Content", false},     {"Rang", false}, {"host", false},          {"", false},
    };
    for (const auto& [name, want] : probes) EXPECT_EQ(req.has_header(name), want) << name;

    // An integer value is stored as its decimal text, and the one-argument form stores an empty
    // value.
    req.add_parameter("n", int64_t{-7});
    req.add_parameter("flag");
    EXPECT_EQ(req.parameters().at("n"), "-7");
    EXPECT_EQ(req.parameters().at("flag"), "");

    // The stream is read three bytes in first, so a tell() of 0 afterwards proves that reset()
    // rewinds the stream before detaching it. reset() must also clear headers, parameters,
    // protocol, host and uri.
    std::string data = "abcdef";
    MemoryInputStream in(data);
    char buf[3];
    in.read(buf, 3);
    req.set_in_stream(&in);
    req.set_protocol("https");
    req.set_host("h");
    req.set_uri("/x");
    req.reset();
    EXPECT_EQ(in.tell(), 0);
    EXPECT_EQ(req.in_stream(), nullptr);
    EXPECT_EQ(req.header_list(), nullptr);
    EXPECT_TRUE(req.parameters().empty());
    EXPECT_EQ(req.protocol() + req.host() + req.uri(), "");
}

// set_endpoint returns whether the bucket ends up in the host, and endpoint() keeps the string
// exactly as given. The cases cover the following. A missing scheme defaults to http, and a path
// is dropped. With auto_cname on, an official-domain host gets the bucket prefixed once, not twice
// when it is already there. Another domain is left alone. With cname enabled, the host is used as
// is but counts as holding the bucket. For the service bucket, the first label is stripped,
// leaving the bare official domain.
TEST(HttpRequestTest, SetEndpoint) {
    struct Case {
        std::string endpoint;
        std::string bucket;
        bool cname;
        bool auto_cname;
        std::string protocol;
        std::string host;
        bool in_host;
    };
    const std::string off = std::string("tov-cn-north-1") + kOfficialDomainSuffix;
    const std::vector<Case> cases = {
        {"http://127.0.0.1:9000", "b", false, true, "http", "127.0.0.1:9000", false},
        {"127.0.0.1:9000/some/path", "b", false, true, "http", "127.0.0.1:9000", false},
        {"https://" + off, "bkt", false, true, "https", "bkt." + off, true},
        {off, "bkt", false, false, "http", off, false},
        {off, "", false, true, "http", off, false},
        {"https://bkt." + off, "bkt", false, true, "https", "bkt." + off, true},
        // A host whose first label only starts with the bucket name belongs to another bucket.
        {"https://bktx." + off, "bkt", false, true, "https", "bktx." + off, false},
        {"a.b.example.com", "bkt", false, true, "http", "a.b.example.com", false},
        {"x.example.com", "bkt", false, true, "http", "x.example.com", false},
        {"https://my.domain.example/p", "bkt", true, true, "https", "my.domain.example", true},
        {"https://svc." + off, g_service_bucket_mock, false, true, "https", off, false},
    };
    for (const auto& c : cases) {
        ClientOptions options;
        options.cname_enabled = c.cname;
        options.auto_cname_enabled = c.auto_cname;
        HttpRequest req;
        EXPECT_EQ(req.set_endpoint(c.endpoint, options, c.bucket), c.in_host) << c.endpoint;
        EXPECT_EQ(req.protocol(), c.protocol) << c.endpoint;
        EXPECT_EQ(req.host(), c.host) << c.endpoint;
        EXPECT_EQ(req.endpoint(), c.endpoint);
    }
}

// A valid line fills version, code and reason, and the reason may be empty when a space follows
// the code. A non-numeric, negative, overflowing or missing code, or an empty line, gives 1000
// with every field left empty or 0.
TEST(HttpResponseTest, StatusLine) {
    struct Case {
        std::string line;
        int rc;
        std::string version;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK", 0, "HTTP/1.1", 200, "OK"},
        {"HTTP/1.1 404 Not Found", 0, "HTTP/1.1", 404, "Not Found"},
        {"HTTP/2 200 ", 0, "HTTP/2", 200, ""},
        {"HTTP/1.1 2x0 OK", 1000, "", 0, ""},
        {"HTTP/1.1 200", 1000, "", 0, ""},
        {"HTTP/1.1  OK", 1000, "", 0, ""},
        {"HTTP/1.1 -20 OK", 1000, "", 0, ""},
        {"HTTP/1.1 99999999999999999999 OK", 1000, "", 0, ""},
        {"", 1000, "", 0, ""},
    };
    for (const auto& c : cases) {
        HttpResponse resp;
        EXPECT_EQ(resp.parse_status_line(c.line), c.rc) << c.line;
        EXPECT_EQ(resp.http_version(), c.version) << c.line;
        EXPECT_EQ(resp.status_code(), c.status) << c.line;
        EXPECT_EQ(resp.reason_phrase(), c.reason) << c.line;
    }
}

// Names are lowercased, and spaces around name and value are trimmed. The split is at the first
// colon, so "b:c" keeps its later colon. When the status so far is 100, 301 or 302, the line is
// treated as a status line instead. The fixed name and value shown are then set even when that
// parse fails with 1000.
TEST(HttpResponseTest, HeaderLines) {
    struct Case {
        std::string line;
        int status;  // status of the answer so far
        int rc;
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"Content-Length:  42 ", 200, 0, "content-length", "42"},
        {" X-Kuc-Meta-A : b:c ", 200, 0, "x-kuc-meta-a", "b:c"},
        {"Empty:", 200, 0, "empty", ""},
        {"no colon here", 200, 1000, "", ""},
        {"HTTP/1.1 200 OK", 302, 0, "mock-parse-header-as-status", "mock"},
        {"HTTP/1.1 200 OK", 100, 0, "mock-parse-header-as-status", "mock"},
        {"garbage", 301, 1000, "mock-parse-header-as-status", "mock"},
    };
    for (const auto& c : cases) {
        HttpResponse resp;
        resp.set_status_code(c.status);
        std::string name, value;
        EXPECT_EQ(resp.parse_header_line(c.line, &name, &value), c.rc) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// The status line must come first and sets has_recv_status_line. A Content-Length larger than the
// 8-byte stream is dropped while still returning 0, leaving total_size at 0. Six bytes fit, so
// that header is kept. An empty line is accepted and a line without a colon gives 1000. write_body
// then stores only what the stream takes: 8 of 10 bytes.
TEST(HttpResponseTest, WriteHeaderAndBody) {
    char buf[8];
    MemoryOutputStream out(buf, sizeof(buf));
    HttpResponse resp;
    resp.set_body_stream(&out);
    EXPECT_EQ(resp.write_header("HTTP/1.1 200 OK"), 0);
    EXPECT_TRUE(resp.has_recv_status_line());
    EXPECT_EQ(resp.write_header("Content-Length: 20"), 0);  // refused by the buffer: dropped
    EXPECT_EQ(resp.header("content-length"), "");
    EXPECT_EQ(resp.total_size, 0);
    EXPECT_EQ(resp.write_header("Content-Length: 6"), 0);
    EXPECT_EQ(resp.header("content-length"), "6");
    EXPECT_EQ(resp.total_size, 6);
    EXPECT_EQ(resp.write_header("ETag: \"e\""), 0);
    EXPECT_EQ(resp.write_header(""), 0);
    EXPECT_EQ(resp.write_header("bogus"), 1000);
    EXPECT_EQ(resp.write_body("0123456789", 10), 8);  // a full buffer takes what fits
    EXPECT_EQ(std::string(buf, 8), "01234567");

    // With a 503 status, the body bypasses the stream and accumulates in memory. Content-Length
    // 100 is therefore kept despite the 8-byte buffer, and the two writes concatenate into the
    // error message.
    HttpResponse err;
    err.set_body_stream(&out);
    ASSERT_EQ(err.write_header("HTTP/1.1 503 Slow Down"), 0);
    EXPECT_EQ(err.write_header("Content-Length: 100"), 0);  // error bodies do not use the stream
    EXPECT_EQ(err.header("content-length"), "100");
    EXPECT_EQ(err.write_body("{\"code\":", 8), 8);
    EXPECT_EQ(err.write_body("\"SlowDown\"}", 11), 11);
    EXPECT_EQ(err.get_error_message(), "{\"code\":\"SlowDown\"}");

    // With no body stream attached, write_body still reports all 7 bytes as consumed, though
    // nothing is stored.
    HttpResponse none;
    ASSERT_EQ(none.write_header("HTTP/1.1 200 OK"), 0);
    EXPECT_EQ(none.write_body("dropped", 7), 7);
}

}  // namespace
}  // namespace zarvo::tov::sdk
