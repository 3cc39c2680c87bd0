// Decoding of answers: error bodies into the error record, JSON bodies of successful
// answers into the operation's fields, and answers without a usable status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kucsdk/http/http_response.h"
#include "kucsdk/tov/response/bucket_responses.h"
#include "kucsdk/tov/response/object_responses.h"

namespace zarvo::tov::sdk {
namespace {

// Feeds an answer to a response the way the transport does: header lines, then body.
void deliver(KucResponse& resp, const std::vector<std::string>& lines, const std::string& body) {
    // Each header line must be accepted (write_header returns 0). An empty body is never passed to
    // write_body, and handle_response runs last, as it would after the transport finishes.
    HttpResponse* http = resp.mutable_http_response();
    for (const auto& line : lines) ASSERT_EQ(http->write_header(line), 0) << line;
    if (!body.empty()) http->write_body(body.data(), static_cast<int64_t>(body.size()));
    resp.handle_response(*http);
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> lines;
    std::string body;
    // Expected status; 1000 replaces the HTTP status when the body cannot be decoded or no usable
    // status line arrived.
    int status;
    const char* code;
    const char* message;
    const char* request_id;
};

TEST(ErrorBody, Decoding) {
    // Expected: a JSON body's requestId wins over the header's, and the header's request id is
    // kept when the body fails to decode. A 404 with no body expects an empty request id, although
    // the header sends one. A JSON array, or an object followed by extra text, is rejected as
    // MalformedJson.
    const ErrorCase cases[] = {
        {"head_404_without_body",
         {"HTTP/1.1 404 Not Found", "x-kuc-request-id: r0"},
         "",
         404,
         "UnknownError",
         "",
         ""},
        {"json_error_with_code",
         {"HTTP/1.1 404 Not Found", "x-kuc-request-id: hdr"},
         R"({"code":"NoSuchKey","message":"gone","requestId":"r1"})",
         404,
         "NoSuchKey",
         "gone",
         "r1"},
        {"non_json_500",
         {"HTTP/1.1 500 Internal Server Error", "x-kuc-request-id: r2"},
         "<html>oops</html>",
         1000,
         "MalformedJson",
         "",
         "r2"},
        {"json_with_wrong_member_type",
         {"HTTP/1.1 403 Forbidden", "x-kuc-request-id: r3"},
         R"({"code":{"nested":1}})",
         1000,
         "MalformedJson",
         "",
         "r3"},
        {"json_array_is_not_an_error_body",
         {"HTTP/1.1 400 Bad Request"},
         "[1,2]",
         1000,
         "MalformedJson",
         "",
         ""},
        {"trailing_garbage_is_rejected_strictly",
         {"HTTP/1.1 409 Conflict"},
         R"({"code":"X"} tail)",
         1000,
         "MalformedJson",
         "",
         ""},
        {"no_status_line", {}, "", 1000, "Check HTTP status error", "", ""},
        {"status_1xx", {"HTTP/1.1 100 Continue"}, "", 1000, "Check HTTP status error", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadObjectResponse resp;
        // HeadObjectResponse is used for every case, so the error decoding tested here does not
        // depend on which operation the answer belongs to.
        deliver(resp, c.lines, c.body);
        EXPECT_TRUE(resp.is_fail());
        EXPECT_EQ(resp.status_code(), c.status);
        EXPECT_EQ(resp.error().code(), c.code);
        EXPECT_EQ(resp.error().message(), c.message);
        EXPECT_EQ(resp.error().request_id(), c.request_id);
    }
}

TEST(ErrorBody, SuccessClearsAPreviousError) {
    HeadObjectResponse resp;
    // The error set beforehand must be cleared by the successful answer.
    resp.set_error(503, "SlowDown", "");
    deliver(resp, {"HTTP/1.1 200 OK", "etag: \"e\"", "x-kuc-debug-id: d1"}, "");
    EXPECT_TRUE(resp.is_ok());
    EXPECT_EQ(resp.status_code(), 200);
    EXPECT_EQ(resp.debug_id(), "d1");
    // The quotes around the etag header value are stripped.
    EXPECT_EQ(resp.meta().etag(), "e");
    EXPECT_EQ(resp.error().code(), "");
}

TEST(JsonBody, ListingDecodes) {
    ListObjectsResponse resp;
    // A comment inside the JSON is accepted.
    deliver(resp, {"HTTP/1.1 200 OK"}, R"({
        // comments are tolerated in answers
        "name":"b","prefix":"d/","delimiter":"/","marker":"","nextMarker":"d/z",
        "maxKeys":2,"isTruncated":true,
        "commonPrefixes":[{"prefix":"d/sub/"}],
        "contents":[{"key":"d/a","lastModified":"2024-05-01T08:09:10Z","eTag":"\"e1\"",
                     "size":5000000000,"storageClass":"STANDARD",
                     "owner":{"id":"o1","displayName":"me"}}]})");
    ASSERT_TRUE(resp.is_ok()) << resp.error().code();
    EXPECT_EQ(resp.name(), "b");
    EXPECT_EQ(resp.next_marker(), "d/z");
    EXPECT_EQ(resp.max_keys(), 2);
    EXPECT_TRUE(resp.is_truncated());
    EXPECT_EQ(resp.common_prefixes(), std::vector<std::string>{"d/sub/"});
    ASSERT_EQ(resp.contents().size(), 1u);
    const ObjectSummary& s = resp.contents()[0];
    EXPECT_EQ(s.key, "d/a");
    // The ISO timestamp becomes epoch seconds, read as UTC.
    EXPECT_EQ(s.last_modified, 1714550950);
    // Unlike the etag header, the listing's eTag keeps its quotes.
    EXPECT_EQ(s.etag, "\"e1\"");
    // The size is larger than 32 bits can hold, so it must be decoded as a 64-bit value.
    EXPECT_EQ(s.size, 5000000000);
    EXPECT_EQ(s.owner_display_name, "me");
}

TEST(JsonBody, Failures) {
    struct {
        const char* name;
        std::string body;
        bool ok;
        const char* code;
    } cases[] = {
        {"empty_body_is_not_an_error", "", true, ""},
        {"missing_members_read_as_defaults", "{}", true, ""},
        {"syntax_error", "{\"name\":", false, "MalformedJson"},
        {"wrong_member_type", R"({"contents":[{"size":"big"}]})", false, "InvalidContent"},
        {"root_not_an_object", "[1]", false, "InvalidContent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListObjectsResponse resp;
        deliver(resp, {"HTTP/1.1 200 OK"}, c.body);
        EXPECT_EQ(resp.is_ok(), c.ok);
        EXPECT_EQ(resp.error().code(), c.code);
        if (!c.ok) {
            EXPECT_EQ(resp.status_code(), 1000);
        }
    }
}

TEST(OperationAnswers, HeadersAndBodies) {
    AppendObjectResponse append;
    deliver(append, {"HTTP/1.1 200 OK", "x-kuc-next-append-offset: 4096", "etag: \"ab\""}, "");
    // The append offset comes from the header, and the quotes are stripped from the etag.
    EXPECT_EQ(append.next_append_offset(), 4096u);
    EXPECT_EQ(append.etag(), "ab");

    UploadPartResponse part;
    deliver(part, {"HTTP/1.1 200 OK", "etag: plain"}, "");
    EXPECT_EQ(part.etag(), "plain");

    DeleteObjectResponse del;
    deliver(del, {"HTTP/1.1 204 No Content", "x-kuc-version-id: v2"}, "");
    EXPECT_TRUE(del.is_ok());
    EXPECT_EQ(del.deleted_version_id(), "v2");
    // With no delete-number header, -1 is expected.
    EXPECT_EQ(del.delete_number(), -1);

    InitMultiUploadResponse init;
    deliver(init, {"HTTP/1.1 200 OK"}, R"({"bucket":"b","key":"k","uploadId":"u1"})");
    EXPECT_EQ(init.upload_id(), "u1");

    CompleteMultipartUploadResponse done;
    deliver(done, {"HTTP/1.1 200 OK"},
            R"({"bucket":"b","key":"k","location":"/b/k","eTag":"e-2"})");
    EXPECT_EQ(done.etag(), "e-2");

    GetBucketLocationResponse loc;
    deliver(loc, {"HTTP/1.1 200 OK"}, R"({"locationConstraint":"cn-north-1"})");
    EXPECT_EQ(loc.location(), "cn-north-1");

    std::string data;
    // The body is written into the caller's string.
    GetObjectResponse get(&data);
    deliver(
        get,
        {"HTTP/1.1 206 Partial Content", "content-range: bytes 0-2/10", "x-kuc-tagging-count: 3"},
        "abc");
    EXPECT_EQ(data, "abc");
    // The total after the slash in content-range, 10, becomes the instance length, not the 3 bytes
    // received.
    EXPECT_EQ(get.meta().instance_length(), 10);
    EXPECT_EQ(get.tagging_count(), 3);
}

TEST(OperationAnswers, BucketType) {
    struct {
        std::vector<std::string> lines;
        BucketType type;
    } cases[] = {
        {{"HTTP/1.1 200 OK"}, FLAT},
        {{"HTTP/1.1 200 OK", "x-kuc-bucket-type: namespace"}, HIERARCHY},
        {{"HTTP/1.1 200 OK", "x-kuc-bucket-type: namespace",
          "x-kuc-bucket-type-details: namespace-xh"},
         HIERARCHY_XH},
        {{"HTTP/1.1 200 OK", "x-kuc-bucket-type-details: other"}, FLAT},
        {{"HTTP/1.1 404 Not Found", "x-kuc-bucket-type: namespace"}, FLAT},
    };
    for (const auto& c : cases) {
        HeadBucketResponse resp;
        deliver(resp, c.lines, "");
        EXPECT_EQ(resp.bucket_type(), c.type);
        // is_hierarchy_bucket_type must be true for both hierarchy kinds.
        EXPECT_EQ(resp.is_hierarchy_bucket_type(), c.type == HIERARCHY || c.type == HIERARCHY_XH);
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
