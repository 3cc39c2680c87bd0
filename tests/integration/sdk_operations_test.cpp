// Every store operation of the client, round-tripped against the emulator on a free
// loopback port.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"
#include "support/emulator_process.h"

namespace zarvo::tov::sdk {
namespace {

using test::EmulatorOptions;
using test::EmulatorProcess;

class SdkOperations : public ::testing::Test {
  protected:
    static EmulatorOptions emulator_options() {
        EmulatorOptions o;
        o.buckets = {"flat-bucket", "tree-bucket:hierarchy", "xh-bucket:hierarchy_xh"};
        return o;
    }

    void SetUp() override {
        sdk_set_log_level(SDK_LOG_WARN);
        ASSERT_TRUE(_emu.ok()) << _emu.error();
        ClientOptions options;
        options.endpoint = _emu.url();
        options.retry = 0;
        _client = std::make_unique<Client>("test-ak", "test-sk", options);
    }

    // Builds a single PutObject on kBucket. It returns the client's status code, which is 0 on
    // success. The body stream is a local that the request holds only by pointer, so it must
    // outlive the put_object call.
    int put(const std::string& key, const std::string& data, ObjectMetaData* meta = nullptr) {
        PutObjectRequest req(kBucket, key);
        MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
        req.set_stream(&body);
        if (meta != nullptr) req.set_meta(meta);
        PutObjectResponse resp;
        return _client->put_object(req, &resp);
    }

    // Reads the body into a local string and returns it even when the call fails. A bound of -1
    // leaves that side of the range open. Both bounds are inclusive: 7..11 of "hello, store" gives
    // the five bytes "store". The status code goes to ret only when the caller asks for it.
    std::string get(const std::string& key, int64_t start = -1, int64_t end = -1,
                    int* ret = nullptr) {
        GetObjectRequest req(kBucket, key);
        req.set_range(start, end);
        std::string data;
        GetObjectResponse resp(&data);
        int r = _client->get_object(req, &resp);
        if (ret != nullptr) *ret = r;
        return data;
    }

    // The metadata is copied out whatever the status, so on a failed call the caller receives
    // whatever the response holds.
    int head(const std::string& key, ObjectMetaData* meta = nullptr) {
        HeadObjectRequest req(kBucket, key);
        HeadObjectResponse resp;
        int r = _client->head_object(req, &resp);
        if (meta != nullptr) *meta = resp.meta();
        return r;
    }

    // Every helper targets this flat bucket. The tests use the other two buckets only through
    // head_bucket.
    static constexpr const char* kBucket = "flat-bucket";
    // Declared before _client, so the emulator is constructed first. gtest builds a new fixture
    // for each test, so each test gets its own emulator with the three buckets above.
    EmulatorProcess _emu{emulator_options()};
    std::unique_ptr<Client> _client;
};

// The HEAD answer gives the bucket type for each configured spec. A missing bucket answers 404,
// yet its response still reports FLAT.
TEST_F(SdkOperations, Buckets) {
    struct {
        const char* bucket;
        int ret;
        BucketType type;
    } cases[] = {{"flat-bucket", 0, FLAT},
                 {"tree-bucket", 0, HIERARCHY},
                 {"xh-bucket", 0, HIERARCHY_XH},
                 {"missing-bucket", 404, FLAT}};
    // Each case checks both the status code and the type the response exposes afterwards, tagged
    // with the bucket name for failure output.
    for (const auto& c : cases) {
        HeadBucketRequest req(c.bucket);
        HeadBucketResponse resp;
        EXPECT_EQ(_client->head_bucket(req, &resp), c.ret) << c.bucket;
        EXPECT_EQ(resp.bucket_type(), c.type) << c.bucket;
    }

    // The meta type is given as the string "HIERARCHY". A later HEAD must map it back to the
    // HIERARCHY enum.
    PutBucketRequest create("new-tree");
    create.set_meta_type("HIERARCHY");
    PutBucketResponse created;
    ASSERT_EQ(_client->put_bucket(create, &created), 0) << created.error().message();
    HeadBucketRequest head("new-tree");
    HeadBucketResponse headed;
    ASSERT_EQ(_client->head_bucket(head, &headed), 0);
    EXPECT_EQ(headed.bucket_type(), HIERARCHY);

    GetBucketLocationRequest loc(kBucket);
    GetBucketLocationResponse located;
    ASSERT_EQ(_client->get_bucket_location(loc, &located), 0);
    EXPECT_EQ(located.location(), "tov-local-1");
}

// The key contains a slash and a space, so it exercises key encoding on every operation below. The
// integer user metadata value comes back from HEAD as the string "33188".
TEST_F(SdkOperations, PutHeadGetDeleteWithMetadata) {
    ObjectMetaData meta;
    meta.set_content_type("text/plain");
    meta.set_user_meta("tovfs-mode", 33188);
    meta.set_user_meta("tovfs-uid", "1000");
    const std::string data = "hello, store";
    ASSERT_EQ(put("dir/a b.txt", data, &meta), 0);

    ObjectMetaData got;
    ASSERT_EQ(head("dir/a b.txt", &got), 0);
    EXPECT_EQ(got.content_length(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(got.content_type(), "text/plain");
    EXPECT_EQ(got.user_meta().at("tovfs-mode"), "33188");
    EXPECT_EQ(got.user_meta().at("tovfs-uid"), "1000");
    EXPECT_TRUE(got.has_etag());
    EXPECT_GT(got.last_modified(), 0);

    // ret starts at -1 so the check below proves get_object actually wrote 0 into it.
    int ret = -1;
    EXPECT_EQ(get("dir/a b.txt", -1, -1, &ret), data);
    EXPECT_EQ(ret, 0);
    // The object is 12 bytes long. Range 7..11 and range 7..(open end) both select the last five
    // bytes.
    EXPECT_EQ(get("dir/a b.txt", 7, 11), "store");
    EXPECT_EQ(get("dir/a b.txt", 7, -1), "store");

    DeleteObjectRequest del(kBucket, "dir/a b.txt");
    DeleteObjectResponse deleted;
    EXPECT_EQ(_client->delete_object(del, &deleted), 0);
    HeadObjectRequest again(kBucket, "dir/a b.txt");
    HeadObjectResponse missing;
    EXPECT_EQ(_client->head_object(again, &missing), 404);
    EXPECT_EQ(missing.error().code(), "UnknownError");  // HEAD answers carry no body

    // A 404 GET still parses the error body, yielding the code NoSuchKey and a request id, but the
    // error text must not land in the caller's output string.
    std::string body;
    GetObjectRequest get_missing(kBucket, "dir/a b.txt");
    GetObjectResponse not_found(&body);
    EXPECT_EQ(_client->get_object(get_missing, &not_found), 404);
    EXPECT_EQ(not_found.error().code(), "NoSuchKey");
    EXPECT_FALSE(not_found.error().request_id().empty());
    EXPECT_TRUE(body.empty());
}

// Range 2..5 is four bytes, exactly filling the four-byte buffer. instance_length still reports
// the whole 10-byte object, not the length of the range.
TEST_F(SdkOperations, GetIntoFixedBuffer) {
    ASSERT_EQ(put("buf", "0123456789"), 0);
    char buffer[4] = {};
    MemoryOutputStream out(buffer, sizeof(buffer));
    GetObjectRequest req(kBucket, "buf");
    req.set_range(2, 5);
    GetObjectResponse resp(&out);
    ASSERT_EQ(_client->get_object(req, &resp), 0);
    EXPECT_EQ(std::string(buffer, 4), "2345");
    EXPECT_EQ(resp.meta().instance_length(), 10);
}

// Stats are reset first, so the final zero count proves that none of these requests reached the
// emulator. Each one is refused client-side with 1007 and BuildRequestFailure. The cases cover
// empty, slash-only and dot-dot keys, a bucket name with capitals and an underscore, and a bad
// rename source.
TEST_F(SdkOperations, RefusedBeforeSending) {
    _emu.reset_stats();
    struct {
        const char* key;
    } cases[] = {{""}, {"/"}, {"//"}, {"a/../b"}};
    for (const auto& c : cases) {
        std::string data;
        GetObjectRequest req(kBucket, c.key);
        GetObjectResponse resp(&data);
        EXPECT_EQ(_client->get_object(req, &resp), 1007) << c.key;
    }
    HeadObjectRequest bad_bucket("Bad_Bucket", "k");
    HeadObjectResponse resp;
    EXPECT_EQ(_client->head_object(bad_bucket, &resp), 1007);
    EXPECT_EQ(resp.error().code(), "BuildRequestFailure");
    // The constructor takes the destination first and the source second, so this checks that the
    // source key is validated too.
    RenameObjectRequest rename(kBucket, "dst", "a/../b");
    RenameObjectResponse renamed;
    EXPECT_EQ(_client->rename_object(rename, &renamed), 1007);
    EXPECT_EQ(_emu.stats_total(), 0u);
}

// An append must name the object's current length as its offset. Appending "abc" at 0 gives 3, and
// "defg" at 3 gives 7. Reusing offset 3 conflicts with 409 and leaves the content "abcdefg"
// unchanged.
TEST_F(SdkOperations, AppendGrowsAnObject) {
    AppendObjectRequest first(kBucket, "log");
    MemoryInputStream a(std::string("abc"));
    first.set_stream(&a);
    first.set_offset(0);
    AppendObjectResponse r1;
    ASSERT_EQ(_client->append_object(first, &r1), 0) << r1.error().message();
    EXPECT_EQ(r1.next_append_offset(), 3u);

    AppendObjectRequest second(kBucket, "log");
    MemoryInputStream b(std::string("defg"));
    second.set_stream(&b);
    second.set_offset(3);
    AppendObjectResponse r2;
    ASSERT_EQ(_client->append_object(second, &r2), 0) << r2.error().message();
    EXPECT_EQ(r2.next_append_offset(), 7u);

    AppendObjectRequest stale(kBucket, "log");
    MemoryInputStream c(std::string("x"));
    stale.set_stream(&c);
    stale.set_offset(3);
    AppendObjectResponse r3;
    EXPECT_EQ(_client->append_object(stale, &r3), 409);

    ObjectMetaData meta;
    ASSERT_EQ(head("log", &meta), 0);
    EXPECT_EQ(meta.next_append_offset(), 7u);
    EXPECT_EQ(get("log"), "abcdefg");
}

TEST_F(SdkOperations, ListWithPrefixDelimiterAndPaging) {
    // Each body equals its key, so the listed size of "d/a" is 3.
    for (const char* key : {"d/a", "d/b", "d/c", "d/sub/x", "e"}) ASSERT_EQ(put(key, key), 0);
    ListObjectsRequest req(kBucket);
    req.set_prefix("d/");
    req.set_delimiter("/");
    // Two keys per page: d/a and d/b fill page one, which is marked truncated.
    req.set_max_keys(2);
    ListObjectsResponse page1;
    ASSERT_EQ(_client->list_objects(req, &page1), 0);
    ASSERT_EQ(page1.contents().size(), 2u);
    EXPECT_EQ(page1.contents()[0].key, "d/a");
    EXPECT_EQ(page1.contents()[0].size, 3);
    EXPECT_TRUE(page1.is_truncated());

    // Paging resumes after next_marker with a large limit. The rest of the listing is d/c, while
    // d/sub/x folds into the common prefix "d/sub/" because of the "/" delimiter.
    req.set_marker(page1.next_marker());
    req.set_max_keys(1000);
    ListObjectsResponse page2;
    ASSERT_EQ(_client->list_objects(req, &page2), 0);
    ASSERT_EQ(page2.contents().size(), 1u);
    EXPECT_EQ(page2.contents()[0].key, "d/c");
    EXPECT_EQ(page2.common_prefixes(), std::vector<std::string>{"d/sub/"});
    EXPECT_FALSE(page2.is_truncated());
}

// Content type is set at init and user metadata at completion; both show up on the finished
// object. Part one is 5 << 20 = 5,242,880 bytes, and part two is 4 bytes.
TEST_F(SdkOperations, MultipartUploadCompleteAndAbort) {
    ObjectMetaData meta;
    meta.set_content_type("application/octet-stream");
    InitMultiUploadRequest init(kBucket, "big");
    init.set_meta(&meta);
    InitMultiUploadResponse started;
    ASSERT_EQ(_client->init_multipart_upload(init, &started), 0) << started.error().message();
    ASSERT_FALSE(started.upload_id().empty());

    const std::string part1(5 << 20, 'a');
    const std::string part2 = "tail";
    CompleteMultipartUploadRequest complete(kBucket, "big", started.upload_id());
    int number = 1;
    for (const std::string* data : {&part1, &part2}) {
        UploadPartRequest req(kBucket, "big", started.upload_id(), number);
        MemoryInputStream body(data->data(), static_cast<int64_t>(data->size()));
        req.set_stream(&body);
        UploadPartResponse resp;
        ASSERT_EQ(_client->upload_part(req, &resp), 0) << resp.error().message();
        ASSERT_FALSE(resp.etag().empty());
        // Part numbers and ETags are recorded in upload order, 1 then 2, for the completion
        // request.
        complete.add_part(number++, resp.etag());
    }
    ObjectMetaData user;
    user.set_user_meta("tovfs-gid", 5);
    complete.set_meta(&user);
    CompleteMultipartUploadResponse done;
    ASSERT_EQ(_client->complete_multipart_upload(complete, &done), 0) << done.error().message();
    EXPECT_FALSE(done.etag().empty());

    ObjectMetaData got;
    ASSERT_EQ(head("big", &got), 0);
    EXPECT_EQ(got.content_length(), static_cast<int64_t>(part1.size() + part2.size()));
    EXPECT_EQ(got.user_meta().at("tovfs-gid"), "5");
    // The range starts two bytes before the end of part one and runs open-ended, so it must read
    // "aa" followed by "tail" across the part boundary.
    EXPECT_EQ(get("big", static_cast<int64_t>(part1.size()) - 2, -1), "aatail");

    InitMultiUploadRequest init2(kBucket, "gone");
    InitMultiUploadResponse started2;
    ASSERT_EQ(_client->init_multipart_upload(init2, &started2), 0);
    // Aborting succeeds once. The same upload id then answers 404 NoSuchUpload.
    AbortMultipartUploadRequest abort(kBucket, "gone", started2.upload_id());
    AbortMultipartUploadResponse aborted;
    EXPECT_EQ(_client->abort_multipart_upload(abort, &aborted), 0);
    AbortMultipartUploadRequest again(kBucket, "gone", started2.upload_id());
    AbortMultipartUploadResponse unknown;
    EXPECT_EQ(_client->abort_multipart_upload(again, &unknown), 404);
    EXPECT_EQ(unknown.error().code(), "NoSuchUpload");
}

// Three uploads fall under "m/", two of them on the same key, plus one upload elsewhere. Sorting
// the (key, upload id) pairs gives the order the listing must return across pages.
TEST_F(SdkOperations, ListMultipartUploadsByPrefixInPages) {
    std::vector<std::pair<std::string, std::string>> started;  // key, upload id
    for (const char* key : {"m/b", "m/a", "m/b", "other"}) {
        InitMultiUploadRequest init(kBucket, key);
        InitMultiUploadResponse resp;
        ASSERT_EQ(_client->init_multipart_upload(init, &resp), 0) << resp.error().message();
        if (std::string(key) != "other") started.emplace_back(key, resp.upload_id());
    }
    std::sort(started.begin(), started.end());

    ListMultipartUploadsRequest req(kBucket);
    req.set_prefix("m/");
    req.set_max_keys(2);
    std::vector<std::pair<std::string, std::string>> listed;
    std::vector<bool> truncated;
    // Five pages is only a bound so that a listing which never clears its truncated flag cannot
    // loop forever. Three uploads at two per page should take exactly two pages.
    for (int n = 0; n < 5; ++n) {
        ListMultipartUploadsResponse page;
        ASSERT_EQ(_client->list_multipart_uploads(req, &page), 0) << page.error().message();
        EXPECT_EQ(page.prefix(), "m/");
        for (const UploadSummary& u : page.uploads()) {
            listed.emplace_back(u.key, u.upload_id);
            // initiated is compared against the current epoch seconds, allowing 60 seconds of
            // skew.
            EXPECT_LE(std::abs(u.initiated - std::time(nullptr)), 60) << u.initiated;
        }
        truncated.push_back(page.is_truncated());
        if (!page.is_truncated()) break;
        // Both markers are carried forward. Two uploads share the key m/b, so paging resumes from
        // the (key, upload id) pair of the last entry listed.
        req.set_marker(page.next_marker());
        req.set_upload_id_marker(page.next_upload_id_marker());
    }
    EXPECT_EQ(listed, started);
    EXPECT_EQ(truncated, (std::vector<bool>{true, false}));

    ListMultipartUploadsRequest bad(kBucket);
    bad.set_upload_id_marker("x");  // without a key marker
    ListMultipartUploadsResponse refused;
    EXPECT_EQ(_client->list_multipart_uploads(bad, &refused), 400);
    EXPECT_EQ(refused.error().code(), "InvalidArgument");
}

// The destination comes first and the source second. Afterwards the old key answers 404, and
// renaming that now-missing source again also answers 404.
TEST_F(SdkOperations, Rename) {
    ASSERT_EQ(put("a b", "data"), 0);
    RenameObjectRequest req(kBucket, "c", "a b");
    RenameObjectResponse resp;
    ASSERT_EQ(_client->rename_object(req, &resp), 0) << resp.error().message();
    EXPECT_EQ(head("a b"), 404);
    EXPECT_EQ(get("c"), "data");

    RenameObjectRequest missing(kBucket, "d", "a b");
    RenameObjectResponse not_found;
    EXPECT_EQ(_client->rename_object(missing, &not_found), 404);
}

// libcurl write callback. It appends size * n bytes to the string given as CURLOPT_WRITEDATA and
// returns that count; returning anything less would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The signature travels in the query string, so curl fetches the object with no credentials of its
// own. A key that fails validation yields an empty URL instead of a signed one.
TEST_F(SdkOperations, PresignedUrlIsAcceptedByAPlainHttpClient) {
    ASSERT_EQ(put("shared/file", "presigned body"), 0);
    GetObjectRequest req(kBucket, "shared/file");
    const std::string url = _client->generate_url(req, 600);
    ASSERT_NE(url.find("authorization="), std::string::npos) << url;

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body, "presigned body");

    GetObjectRequest bad(kBucket, "a/../b");
    EXPECT_EQ(_client->generate_url(bad, 600), "");
}

}  // namespace
}  // namespace zarvo::tov::sdk
