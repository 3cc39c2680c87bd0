// Wire form of every store operation: method, path, query, headers and body as the
// request objects build them (before the client adds host, date and signature).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kucsdk/http/http_request.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/tov/request/bucket_requests.h"
#include "kucsdk/tov/request/multipart_requests.h"
#include "kucsdk/tov/request/object_requests.h"

namespace zarvo::tov::sdk {
namespace {

// The result of one build: ret is what build_http_request returned (-1 until it is set), followed
// by the method, raw path, query string from its '?' on, header lines and body bytes the request
// wrote into the HttpRequest.
struct Built {
    int ret = -1;
    HttpMethod method = HTTP_METHOD_INVALID;
    std::string uri;
    std::string query;  // the part of the URL after the path
    std::vector<std::string> headers;
    std::string body;
};

Built build(KucRequest& req, bool cname = false) {
    HttpRequest http;
    http.set_protocol("http");
    http.set_host("h");
    Built b;
    b.ret = req.build_http_request(&http, cname);
    b.method = http.method();
    b.uri = http.uri();
    std::string url = http.generate_url();
    auto q = url.find('?');
    b.query = q == std::string::npos ? "" : url.substr(q);
    b.headers = http.header_lines();
    // The buffer is sized to the stream's reported size and then shrunk to what read returned. A
    // negative read result is clamped to 0, so a failed read gives an empty body rather than a
    // resize to a huge unsigned size.
    if (InputStream* in = http.in_stream()) {
        b.body.resize(static_cast<size_t>(in->get_size()));
        b.body.resize(
            static_cast<size_t>(std::max<int64_t>(0, in->read(b.body.data(), in->get_size()))));
    }
    return b;
}

// Exact match on a whole line, so name, separator and value must all agree, e.g.
// "Range:bytes=0-99".
bool has_line(const Built& b, const std::string& line) {
    return std::find(b.headers.begin(), b.headers.end(), line) != b.headers.end();
}

// Matches by name only: a line that starts with "name:" or equals "name;". Because the colon is
// part of the prefix, "If-Match" does not match "If-None-Match:e", and the check is
// case-sensitive, so "x-kuc-if-match:e1" does not count as If-Match.
bool has_name(const Built& b, const std::string& name) {
    return std::any_of(b.headers.begin(), b.headers.end(), [&](const std::string& l) {
        return l.compare(0, name.size() + 1, name + ":") == 0 || l == name + ";";
    });
}

// One row of the table. make builds a new request on every call, so no case shares state with
// another. lines are checked with has_line (the whole line), absent with has_name (the name only),
// and body must match exactly, with "" when no body is sent.
struct WireCase {
    const char* name;
    std::function<std::unique_ptr<KucRequest>()> make;
    HttpMethod method;
    const char* uri;
    const char* query;
    std::vector<std::string> lines;   // header lines that must be present
    std::vector<std::string> absent;  // header names that must not be present
    const char* body;
};

// In the expected queries the keys are in alphabetical order and values are percent-encoded ('/'
// as %2F, space as %20, '+' as %2B). Options left at their defaults add no parameter, and flags
// such as "uploads" or "append" appear with no '='.
std::vector<WireCase> wire_cases() {
    return {
        {"list_with_prefix_and_delimiter",
         [] {
             auto r = std::make_unique<ListObjectsRequest>("bkt");
             r->set_prefix("dir/");
             r->set_delimiter("/");
             r->set_max_keys(1000);
             return r;
         },
         HTTP_METHOD_GET,
         "/bkt",
         "?delimiter=%2F&maxKeys=1000&prefix=dir%2F",
         {},
         {},
         ""},
        {"list_defaults_send_no_query",
         [] { return std::make_unique<ListObjectsRequest>("bkt"); },
         HTTP_METHOD_GET,
         "/bkt",
         "",
         {},
         {},
         ""},
        {"list_with_marker_and_zero_keys",
         [] {
             auto r = std::make_unique<ListObjectsRequest>("bkt");
             r->set_marker("a b");
             // A zero is still sent as maxKeys=0, while the defaults case sends no maxKeys at all,
             // so zero counts as a set value and not as unset.
             r->set_max_keys(0);
             return r;
         },
         HTTP_METHOD_GET,
         "/bkt",
         "?marker=a%20b&maxKeys=0",
         {},
         {},
         ""},
        {"list_uploads_with_markers",
         [] {
             auto r = std::make_unique<ListMultipartUploadsRequest>("bkt");
             r->set_prefix("dir/");
             r->set_marker("a b");
             // The upload-id marker appears as uploadIdMarker and sorts together with the bare
             // "uploads" flag, which comes last.
             r->set_upload_id_marker("u1");
             r->set_max_keys(1000);
             return r;
         },
         HTTP_METHOD_GET,
         "/bkt",
         "?marker=a%20b&maxKeys=1000&prefix=dir%2F&uploadIdMarker=u1&uploads",
         {},
         {},
         ""},
        {"list_uploads_defaults",
         [] { return std::make_unique<ListMultipartUploadsRequest>("bkt"); },
         HTTP_METHOD_GET,
         "/bkt",
         "?uploads",
         {},
         {},
         ""},
        {"head_bucket",
         [] { return std::make_unique<HeadBucketRequest>("bkt"); },
         HTTP_METHOD_HEAD,
         "/bkt",
         "",
         {},
         {},
         ""},
        {"bucket_location",
         [] { return std::make_unique<GetBucketLocationRequest>("bkt"); },
         HTTP_METHOD_GET,
         "/bkt",
         "?location",
         {},
         {},
         ""},
        {"put_bucket_plain_has_no_body",
         [] { return std::make_unique<PutBucketRequest>("bkt"); },
         HTTP_METHOD_PUT,
         "/bkt",
         "",
         {},
         {},
         ""},
        {"put_bucket_hierarchy",
         [] {
             auto r = std::make_unique<PutBucketRequest>("bkt");
             r->set_meta_type("HIERARCHY");
             // With the HIERARCHY meta type the body is JSON with keys in alphabetical order and a
             // trailing newline; the next case shows that an unrecognised meta type such as
             // "OTHER" sends no body at all.
             r->set_enable_multi_az(true);
             return r;
         },
         HTTP_METHOD_PUT,
         "/bkt",
         "",
         {},
         {},
         "{\"enableMultiAz\":true,\"metaType\":\"HIERARCHY\"}\n"},
        {"put_bucket_unknown_meta_type_has_no_body",
         [] {
             auto r = std::make_unique<PutBucketRequest>("bkt");
             r->set_meta_type("OTHER");
             return r;
         },
         HTTP_METHOD_PUT,
         "/bkt",
         "",
         {},
         {},
         ""},
        {"head_object_with_version_and_prefix",
         [] {
             auto r = std::make_unique<HeadObjectRequest>("bkt", "d/k");
             r->set_version_id("v1");
             // The version id goes into the query and the head-prefix option into
             // x-kuc-head-prefix:true. Only If-None-Match was set, so If-Match must not appear.
             r->set_support_head_prefix(true);
             r->set_if_none_match("e");
             return r;
         },
         HTTP_METHOD_HEAD,
         "/bkt/d/k",
         "?versionId=v1",
         {"x-kuc-head-prefix:true", "If-None-Match:e"},
         {"If-Match"},
         ""},
        {"get_closed_range",
         [] {
             auto r = std::make_unique<GetObjectRequest>("bkt", "k");
             // Both ends are inclusive: 0..99 gives bytes=0-99, which is 100 bytes.
             r->set_range(0, 99);
             return r;
         },
         HTTP_METHOD_GET,
         "/bkt/k",
         "",
         {"Range:bytes=0-99"},
         {},
         ""},
        {"get_open_end",
         [] {
             auto r = std::make_unique<GetObjectRequest>("bkt", "k");
             // An end of -1 leaves the range open, giving bytes=100-. The traffic limit is sent
             // unchanged as a header.
             r->set_range(100, -1);
             r->set_traffic_limit(8192);
             return r;
         },
         HTTP_METHOD_GET,
         "/bkt/k",
         "",
         {"Range:bytes=100-", "x-kuc-traffic-limit:8192"},
         {},
         ""},
        {"get_suffix_range",
         [] {
             auto r = std::make_unique<GetObjectRequest>("bkt", "k");
             // A start of -1 makes a suffix range, bytes=-99, which asks for the last 99 bytes.
             r->set_range(-1, 99);
             return r;
         },
         HTTP_METHOD_GET,
         "/bkt/k",
         "",
         {"Range:bytes=-99"},
         {},
         ""},
        {"get_whole_object",
         [] { return std::make_unique<GetObjectRequest>("bkt", "k"); },
         HTTP_METHOD_GET,
         "/bkt/k",
         "",
         {},
         {"Range"},
         ""},
        {"append_at_offset_zero",
         [] {
             auto r = std::make_unique<AppendObjectRequest>("bkt", "k");
             // An explicit offset of 0 is still sent as offset=0, while the next case, with no
             // offset, sends only "?append".
             r->set_offset(0);
             return r;
         },
         HTTP_METHOD_POST,
         "/bkt/k",
         "?append&offset=0",
         {},
         {},
         ""},
        {"append_without_offset",
         [] { return std::make_unique<AppendObjectRequest>("bkt", "k"); },
         HTTP_METHOD_POST,
         "/bkt/k",
         "?append",
         {},
         {},
         ""},
        {"delete_recursive_with_token",
         [] {
             auto r = std::make_unique<DeleteObjectRequest>("bkt", "d/");
             r->set_delete_recursive(true);
             // The token is fully percent-encoded, '/', '+', space and '=' included, giving
             // t%2F%2B%20%3D. The if-match value travels as x-kuc-if-match, so a plain If-Match
             // header must not appear.
             r->set_delete_token("t/+ =");
             r->set_if_match("e1");
             return r;
         },
         HTTP_METHOD_DELETE,
         "/bkt/d/",
         "",
         {"x-kuc-delete-recursive:true", "x-kuc-delete-token:t%2F%2B%20%3D", "x-kuc-if-match:e1"},
         {"If-Match"},
         ""},
        {"start_multipart_sends_basic_meta_only",
         [] {
             auto r = std::make_unique<InitMultiUploadRequest>("bkt", "k");
             auto* meta = new ObjectMetaData();
             meta->set_content_type("text/plain");
             meta->set_user_meta("mode", 420);
             // Starting an upload sends the content type but not the user metadata, so
             // x-kuc-meta-mode must be absent.
             r->set_meta(meta, true);
             return r;
         },
         HTTP_METHOD_POST,
         "/bkt/k",
         "?uploads",
         {"Content-Type:text/plain"},
         {"x-kuc-meta-mode"},
         ""},
        {"upload_part",
         [] { return std::make_unique<UploadPartRequest>("bkt", "dir/file name.bin", "a+b=", 3); },
         HTTP_METHOD_PUT,
         "/bkt/dir/file name.bin",
         "?partNumber=3&uploadId=a%2Bb%3D",
         {},
         {},
         ""},
        {"complete_multipart",
         [] {
             auto r = std::make_unique<CompleteMultipartUploadRequest>("bkt", "k", "u1");
             r->add_part(1, "e1");
             r->add_part(2, "e2");
             auto* meta = new ObjectMetaData();
             meta->set_user_meta("uid", 0);
             // Completion is the reverse of starting: user metadata is sent, including a zero
             // value as x-kuc-meta-uid:0, but Content-Type is dropped. The parts become a JSON
             // body in the order they were added.
             meta->set_content_type("ignored/at-completion");
             r->set_meta(meta, true);
             return r;
         },
         HTTP_METHOD_POST,
         "/bkt/k",
         "?uploadId=u1",
         {"x-kuc-meta-uid:0"},
         {"Content-Type"},
         R"({"parts":[{"eTag":"e1","partNumber":1},{"eTag":"e2","partNumber":2}]})"},
        {"complete_without_parts_has_no_body",
         [] { return std::make_unique<CompleteMultipartUploadRequest>("bkt", "k", "u1"); },
         HTTP_METHOD_POST,
         "/bkt/k",
         "?uploadId=u1",
         {},
         {},
         ""},
        {"abort_multipart",
         [] { return std::make_unique<AbortMultipartUploadRequest>("bkt", "k", "u 1"); },
         HTTP_METHOD_DELETE,
         "/bkt/k",
         "?uploadId=u%201",
         {},
         {},
         ""},
        {"rename_encodes_source",
         [] { return std::make_unique<RenameObjectRequest>("bkt", "c", "a b/\xE4"); },
         HTTP_METHOD_POST,
         "/bkt/c",
         "",
         {"x-kuc-rename-key:a%20b/%E4"},
         {},
         ""},
        {"put_object_with_meta_and_acl",
         [] {
             auto r = std::make_unique<PutObjectRequest>("bkt", "k");
             auto* meta = new ObjectMetaData();
             meta->set_content_type("application/x-directory");
             meta->set_cache_control("no-cache");
             meta->set_user_meta("mode", "16877");
             r->set_meta(meta, true);
             r->set_object_acl("private");
             r->set_object_grant_read("id=1");
             // The tag pair is encoded as key=value and followed by '&'. No stream is set, so no
             // x-kuc-content-crc32 header is expected.
             r->add_tag("a b", "c");
             r->set_if_none_match("*");
             return r;
         },
         HTTP_METHOD_PUT,
         "/bkt/k",
         "",
         {"Content-Type:application/x-directory", "Cache-Control:no-cache", "x-kuc-meta-mode:16877",
          "x-kuc-acl:private", "x-kuc-tagging:a%20b=c&", "If-None-Match:*"},
         {"x-kuc-grant-read", "x-kuc-content-crc32"},
         ""},
    };
}

class WireForm : public ::testing::TestWithParam<WireCase> {};

// ASSERT on ret stops the test before it compares the fields of a failed build, and each failed
// header check prints the line or name it was looking for.
TEST_P(WireForm, BuildsMethodPathQueryHeadersAndBody) {
    const WireCase& c = GetParam();
    auto req = c.make();
    Built b = build(*req);
    ASSERT_EQ(b.ret, 0);
    EXPECT_EQ(b.method, c.method);
    EXPECT_EQ(b.uri, c.uri);
    EXPECT_EQ(b.query, c.query);
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(b, line)) << line;
    for (const auto& name : c.absent) EXPECT_FALSE(has_name(b, name)) << name;
    EXPECT_EQ(b.body, c.body);
}

// Each case's name field becomes its test name, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, WireForm, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With cname set, the bucket leaves the path: "/bkt/dir/k" becomes "/dir/k", and a path that held
// only the bucket becomes "/".
TEST(RequestBuild, PathOmitsBucketWhenItTravelsInTheHost) {
    GetObjectRequest get("bkt", "dir/k");
    EXPECT_EQ(build(get, true).uri, "/dir/k");
    ListObjectsRequest list("bkt");
    EXPECT_EQ(build(list, true).uri, "/");
}

// 1007 is the build result for a rejected bucket name and 0 for an accepted one. HeadBucketRequest
// is used because it takes only the bucket.
TEST(RequestBuild, BucketNameValidation) {
    struct {
        const char* bucket;
        int ret;
    } cases[] = {
        {"My_Bucket", 1007}, {"ab", 1007}, {"Tov_Service_Bucket_Mock", 0}, {"", 0}, {"a-b", 0}};
    for (const auto& c : cases) {
        HeadBucketRequest req(c.bucket);
        EXPECT_EQ(build(req).ret, c.ret) << c.bucket;
    }
}

// The id is 36 characters of lowercase hex and dashes. It is made on the first build and kept on
// the second, so a rebuilt request carries the same x-kuc-request-id. Headers added with
// set_request_header are sent as given.
TEST(RequestBuild, RequestIdIsLowerCaseUuidKeptAcrossBuilds) {
    HeadObjectRequest req("bkt", "k");
    req.set_request_header("x-extra", "1");
    Built first = build(req);
    ASSERT_EQ(req.request_id().size(), 36u);
    EXPECT_EQ(req.request_id().find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(has_line(first, "x-kuc-request-id:" + req.request_id()));
    EXPECT_TRUE(has_line(first, "x-extra:1"));
    Built second = build(req);
    EXPECT_TRUE(has_line(second, "x-kuc-request-id:" + req.request_id()));
}

// A source key with a ".." segment makes the build fail with 1007.
TEST(RequestBuild, RenameRefusesInvalidSourceKey) {
    RenameObjectRequest req("bkt", "c", "a/../b");
    EXPECT_EQ(build(req).ret, 1007);
}

// For the nine-byte body the header carries 3421780262, the same CRC-32 value that the digest test
// in sdk_model_test expects. The value is also kept in crc32_digest.
TEST(RequestBuild, UploadCarriesCrc32OfTheBodyAndReusesIt) {
    MemoryInputStream body(std::string("123456789"));
    PutObjectRequest req("bkt", "k");
    req.set_stream(&body);
    Built first = build(req);
    ASSERT_EQ(first.ret, 0);
    EXPECT_TRUE(has_line(first, "x-kuc-content-crc32:3421780262"));
    EXPECT_EQ(first.body, "123456789");
    EXPECT_EQ(req.crc32_digest(), 3421780262u);
    // The first build read the stream to its end, so it is rewound before the retry; without this
    // the retry body would be empty.
    body.seek(0);
    Built retry = build(req);
    EXPECT_TRUE(has_line(retry, "x-kuc-content-crc32:3421780262"));
}

TEST(RequestBuild, Md5AndCrc32cWhenRequested) {
    MemoryInputStream body(std::string("123456789"));
    UploadPartRequest req("bkt", "k", "u", 1);
    req.set_stream(&body);
    // Each digest has to be switched on. The MD5 header carries the base64 of the 16 raw digest
    // bytes, not the hex form shown above.
    req.set_calc_md5_on(true);
    req.set_calc_crc32c_on(true);
    req.set_traffic_limit(100);
    Built b = build(req);
    ASSERT_EQ(b.ret, 0);
    // MD5("123456789") = 25f9e794323b453885f5181f1b624d0b.
    EXPECT_TRUE(has_line(b, "Content-MD5:JfnnlDI7RTiF9RgfG2JNCw=="));
    // The CRC-32C value matches the one the digest test in sdk_model_test expects for the same
    // nine bytes.
    EXPECT_TRUE(has_line(b, "x-kuc-content-crc32c:3808858755"));
    EXPECT_TRUE(has_line(b, "x-kuc-traffic-limit:100"));
}

}  // namespace
}  // namespace zarvo::tov::sdk
