// Object, listing, append, multipart and rename behaviour of tov-emulator, and
// its answers to bad input, driven over HTTP with an independent client.
#include <gtest/gtest.h>
#include <json/json.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "support/emulator_process.h"
#include "support/emulator_test_client.h"

namespace zarvo::tov::test {
namespace {

// Parse errors are ignored. A body that is not JSON leaves `v` null, so later member reads give
// empty strings, false or zero, and the checks fail on comparison rather than throwing.
Json::Value parse(const std::string& body) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(body);
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

// Gives an empty string for bodies that are not JSON or have no code, such as HEAD replies.
std::string code_of(const HttpResult& r) { return parse(r.body)["code"].asString(); }

class EmulatorObjects : public ::testing::Test {
  protected:
    // Every test gets its own emulator process. The `:hierarchy` suffix makes hier-bucket
    // hierarchical, which the directory test checks through its bucket-type header.
    void SetUp() override {
        EmulatorOptions o;
        o.buckets = {"test-bucket", "hier-bucket:hierarchy"};
        _emu = std::make_unique<EmulatorProcess>(o);
        ASSERT_TRUE(_emu->ok()) << _emu->error();
        _client = std::make_unique<TestClient>(_emu->endpoint(), "test-ak", "test-sk");
    }

    HttpResult put(const std::string& path, const std::string& body, Pairs headers = {}) {
        return _client->send("PUT", path, {}, std::move(headers), body);
    }
    HttpResult get(const std::string& path, Pairs headers = {}) {
        return _client->send("GET", path, {}, std::move(headers));
    }
    HttpResult head(const std::string& path) { return _client->send("HEAD", path); }
    // A rename is a POST to the destination key, with the source key percent-encoded in
    // x-kuc-rename-key.
    HttpResult rename(const std::string& bucket, const std::string& src, const std::string& dst) {
        return _client->send("POST", "/" + bucket + "/" + dst, {},
                             {{"x-kuc-rename-key", pct(src, false)}});
    }
    // Keys and common prefixes of one listing page, with its paging members.
    struct Page {
        std::vector<std::string> keys, prefixes;
        bool truncated = false;
        std::string next;
        long status = 0;
    };
    // Missing members read as empty, so a failed listing shows up as an empty page carrying its
    // status.
    Page list(const std::string& bucket, const Pairs& query) {
        HttpResult r = _client->send("GET", "/" + bucket, query);
        Page p;
        p.status = r.status;
        Json::Value v = parse(r.body);
        for (const auto& c : v["contents"]) p.keys.push_back(c["key"].asString());
        for (const auto& c : v["commonPrefixes"]) p.prefixes.push_back(c["prefix"].asString());
        p.truncated = v["isTruncated"].asBool();
        p.next = v["nextMarker"].asString();
        return p;
    }

    std::unique_ptr<EmulatorProcess> _emu;
    std::unique_ptr<TestClient> _client;
};

TEST_F(EmulatorObjects, PutHeadGetWithMetadataRangesAndDelete) {
    ASSERT_EQ(put("/test-bucket/dir/obj", "0123456789",
                  {{"Content-Type", "text/plain"},
                   {"x-kuc-meta-tovfs-mode", "33188"},
                   {"x-kuc-storage-class", "STANDARD_IA"}})
                  .status,
              200);
    HttpResult h = head("/test-bucket/dir/obj");
    ASSERT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), "10");
    EXPECT_EQ(h.header("etag"), "\"781e5e245d69b566979b86e28d23f2c7\"");  // md5 of 0123456789
    EXPECT_EQ(h.header("content-type"), "text/plain");
    EXPECT_EQ(h.header("x-kuc-meta-tovfs-mode"), "33188");
    EXPECT_EQ(h.header("x-kuc-storage-class"), "STANDARD_IA");
    EXPECT_EQ(h.header("x-kuc-object-type"), "Normal");
    EXPECT_NE(h.header("last-modified").find(" GMT"), std::string::npos);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(get("/test-bucket/dir/obj").body, "0123456789");

    struct RangeCase {
        const char* range;
        long status;
        const char* body;
        const char* content_range;
    } ranges[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"}, {"bytes=5-", 206, "56789", "bytes 5-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},    {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, nullptr, "bytes */10"},  {"bytes=abc", 200, "0123456789", ""},
    };
    for (const auto& c : ranges) {
        HttpResult r = get("/test-bucket/dir/obj", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        // A null body means the body is not checked, as for the 416 case.
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.range;
        }
        EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    }

    std::string data = "digest me";
    // zlib CRC-32 of the body, seeded with 0 and sent as a decimal string in x-kuc-content-crc32.
    auto crc = std::to_string(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    struct DigestCase {
        const char* name;
        Pairs headers;
        long status;
    } digests[] = {
        {"right md5", {{"Content-MD5", "Wl8xUw5blXHZNTrj9ObHbQ=="}}, 200},
        {"wrong md5", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}, 400},
        {"malformed md5", {{"Content-MD5", "not base64"}}, 400},
        {"right crc32", {{"x-kuc-content-crc32", crc}}, 200},
        {"wrong crc32", {{"x-kuc-content-crc32", "12345"}}, 400},
    };
    // A digest that is wrong or not valid base64 rejects the PUT with 400, while a correct MD5 or
    // CRC-32 lets it through.
    for (const auto& c : digests) {
        EXPECT_EQ(put("/test-bucket/digest", data, c.headers).status, c.status) << c.name;
    }

    EXPECT_EQ(_client->send("DELETE", "/test-bucket/dir/obj").status, 204);
    HttpResult gone = head("/test-bucket/dir/obj");
    EXPECT_EQ(gone.status, 404);
    // A HEAD reply carries no body, even for an error.
    EXPECT_TRUE(gone.body.empty());
    HttpResult missing = get("/test-bucket/dir/obj");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(code_of(missing), "NoSuchKey");
    // Error bodies carry a requestId besides the code.
    EXPECT_FALSE(parse(missing.body)["requestId"].asString().empty());
    // Deleting a key that is already gone is refused with 404 rather than treated as done.
    EXPECT_EQ(_client->send("DELETE", "/test-bucket/dir/obj").status, 404);
}

TEST_F(EmulatorObjects, ListingPagesInByteOrderWithPrefixesCounted) {
    // The keys include an uppercase "B", a key of two bytes above 0x7f, and "dir/", which ends
    // with the delimiter.
    for (const char* k : {"a/1", "a/2", "b", "c/x/y", "c/z", "B", "\xc3\xa9", "dir/"})
        ASSERT_EQ(put(std::string("/test-bucket/") + k, "").status, 200) << k;
    // Listing is in byte order, so "B" (0x42) comes before "a" (0x61), and the high-byte key comes
    // last. With a delimiter, "a/1" and "a/2" fold into "a/", and "dir/" shows up only as a
    // prefix. After marker "a/1", the "a/" prefix is not repeated. A maxKeys of 0 gives an empty,
    // untruncated page.
    struct Case {
        const char* name;
        Pairs query;
        std::vector<std::string> keys, prefixes;
        bool truncated;
        const char* next;
    } cases[] = {
        {"all", {}, {"B", "a/1", "a/2", "b", "c/x/y", "c/z", "dir/", "\xc3\xa9"}, {}, false, ""},
        {"delimiter",
         {{"delimiter", "/"}},
         {"B", "b", "\xc3\xa9"},
         {"a/", "c/", "dir/"},
         false,
         ""},
        {"prefix", {{"prefix", "c/"}, {"delimiter", "/"}}, {"c/z"}, {"c/x/"}, false, ""},
        {"page of 3", {{"delimiter", "/"}, {"maxKeys", "3"}}, {"B"}, {"a/", "b"}, true, "b"},
        {"after marker",
         {{"delimiter", "/"}, {"marker", "a/1"}},
         {"b", "\xc3\xa9"},
         {"c/", "dir/"},
         false,
         ""},
        {"zero keys", {{"maxKeys", "0"}}, {}, {}, false, ""},
    };
    // "page of 3": a common prefix takes one of the three places.
    cases[3].keys = {"B", "b"};
    // Corrects the "page of 3" case. The first three entries in order are B, a/ and b, so the keys
    // are B and b, the prefix is a/, and nextMarker is "b".
    cases[3].prefixes = {"a/"};
    for (const auto& c : cases) {
        Page p = list("test-bucket", c.query);
        EXPECT_EQ(p.status, 200) << c.name;
        EXPECT_EQ(p.keys, c.keys) << c.name;
        EXPECT_EQ(p.prefixes, c.prefixes) << c.name;
        EXPECT_EQ(p.truncated, c.truncated) << c.name;
        EXPECT_EQ(p.next, c.next) << c.name;
    }

    // Paging by nextMarker visits everything once.
    std::vector<std::string> seen;
    std::string marker;
    // Ten pages is a bound on the loop. Six entries at two per page need three pages.
    for (int i = 0; i < 10; ++i) {
        Page p = list("test-bucket", {{"delimiter", "/"}, {"maxKeys", "2"}, {"marker", marker}});
        seen.insert(seen.end(), p.keys.begin(), p.keys.end());
        seen.insert(seen.end(), p.prefixes.begin(), p.prefixes.end());
        if (!p.truncated) break;
        marker = p.next;
    }
    // Keys and prefixes are gathered in separate runs, so they are sorted before being compared
    // against every entry appearing exactly once.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "a/", "b", "c/", "dir/", "\xc3\xa9"}));

    HttpResult big = _client->send("GET", "/test-bucket", {{"maxKeys", "5000"}});
    Json::Value v = parse(big.body);
    // A maxKeys above the limit is capped and reported as 1000.
    EXPECT_EQ(v["maxKeys"].asInt(), 1000);
    // The first entry is "B", stored with an empty body, so its size is 0.
    EXPECT_EQ(v["contents"][0]["size"].asInt64(), 0);
    // ISO 8601 in whole seconds, as the client parses it: 2026-12-12T13:00:00Z
    std::string modified = v["contents"][0]["lastModified"].asString();
    // YYYY-MM-DDTHH:MM:SSZ is 20 characters, with 'T' at index 10.
    EXPECT_EQ(modified.size(), 20u) << modified;
    EXPECT_EQ(modified[10], 'T');
    EXPECT_EQ(modified.back(), 'Z');
    EXPECT_EQ(v["name"].asString(), "test-bucket");
}

TEST_F(EmulatorObjects, AppendCreatesGrowsAndRefusesWrongOffsets) {
    // A null `offset` leaves the offset parameter out entirely, which creates the object or starts
    // it anew.
    auto append = [&](const std::string& key, const std::string& data, const char* offset) {
        Pairs q = {{"append", ""}};
        if (offset) q.emplace_back("offset", offset);
        return _client->send("POST", "/test-bucket/" + key, q, {}, data);
    };
    HttpResult first = append("log", "abc", nullptr);
    ASSERT_EQ(first.status, 200) << first.body;
    // The next offset is the object's length after the append: 3 after "abc", then 5 after "de".
    EXPECT_EQ(first.header("x-kuc-next-append-offset"), "3");
    EXPECT_EQ(append("log", "de", "3").header("x-kuc-next-append-offset"), "5");
    ASSERT_EQ(put("/test-bucket/plain", "xyz").status, 200);

    // Each request is sent while the array is built, in this order. An offset that is not the
    // current length (5), an append to a normal object, and an offset on a missing object are all
    // refused with 409.
    struct Case {
        const char* name;
        HttpResult res;
    } refused[] = {
        {"offset behind", append("log", "zz", "2")},
        {"offset ahead", append("log", "zz", "9")},
        {"normal object", append("plain", "zz", "3")},
        {"missing object", append("nothing", "zz", "4")},
    };
    for (const auto& c : refused) EXPECT_EQ(c.res.status, 409) << c.name << ": " << c.res.body;

    HttpResult h = head("/test-bucket/log");
    EXPECT_EQ(h.header("x-kuc-object-type"), "Appendable");
    // The refused appends left the length at 5.
    EXPECT_EQ(h.header("x-kuc-next-append-offset"), "5");
    EXPECT_EQ(get("/test-bucket/log").body, "abcde");
    // Without an offset the object starts anew.
    EXPECT_EQ(append("log", "", nullptr).header("x-kuc-next-append-offset"), "0");
    // The appendable object restarted empty, so the next append must use offset 0.
    EXPECT_EQ(append("log", "q", "0").status, 200);
    EXPECT_EQ(get("/test-bucket/log").body, "q");
}

TEST_F(EmulatorObjects, MultipartAppearsAtCompletionOnly) {
    auto start = [&] {
        return parse(_client->send("POST", "/test-bucket/big", {{"uploads", ""}}).body)["uploadId"]
            .asString();
    };
    std::string id = start();
    ASSERT_FALSE(id.empty());
    // p1 is 1 MiB and p2 is four bytes.
    std::string p1(1 << 20, 'x'), p2 = "tail";
    auto part = [&](const std::string& upload, const char* n, const std::string& data) {
        return _client->send("PUT", "/test-bucket/big", {{"partNumber", n}, {"uploadId", upload}},
                             {}, data);
    };
    HttpResult r1 = part(id, "1", p1), r2 = part(id, "2", p2);
    ASSERT_EQ(r1.status, 200);
    ASSERT_EQ(r2.status, 200);
    // Strips the double quotes around an ETag header value.
    auto unq = [](std::string e) { return e.substr(1, e.size() - 2); };
    std::string e1 = unq(r1.header("etag")), e2 = unq(r2.header("etag"));
    // Uploaded parts alone do not make the object visible.
    EXPECT_EQ(head("/test-bucket/big").status, 404);

    auto complete = [&](const std::string& upload, const std::string& body) {
        return _client->send("POST", "/test-bucket/big", {{"uploadId", upload}},
                             {{"x-kuc-meta-tovfs-uid", "7"}}, body);
    };
    // Builds the completion body from (etag, part number) pairs, in the order given.
    auto parts = [](std::vector<std::pair<std::string, int>> list) {
        std::string s = "{\"parts\":[";
        for (size_t i = 0; i < list.size(); ++i)
            s += (i ? "," : "") + std::string("{\"eTag\":\"") + list[i].first +
                 "\",\"partNumber\":" + std::to_string(list[i].second) + "}";
        return s + "]}";
    };
    // The refused requests run while the array is built. None of them ends the upload, as the
    // later successful completion with the same id shows. Part numbers must lie between 1 and
    // 10000.
    struct Case {
        const char* name;
        HttpResult res;
        long status;
        const char* code;
    } refused[] = {
        {"descending", complete(id, parts({{e2, 2}, {e1, 1}})), 400, "InvalidPartOrder"},
        {"wrong etag", complete(id, parts({{e1, 1}, {"0000", 2}})), 400, "InvalidPart"},
        {"missing part", complete(id, parts({{e1, 1}, {e2, 3}})), 400, "InvalidPart"},
        {"malformed", complete(id, "{\"parts\":[{\"eTag\":1"), 400, "MalformedJSON"},
        {"unknown upload", complete("nope", parts({{e1, 1}})), 404, "NoSuchUpload"},
        {"part number 0", part(id, "0", "x"), 400, "InvalidArgument"},
        {"part number 10001", part(id, "10001", "x"), 400, "InvalidArgument"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(c.res.status, c.status) << c.name << ": " << c.res.body;
        EXPECT_EQ(code_of(c.res), c.code) << c.name;
    }
    EXPECT_EQ(head("/test-bucket/big").status, 404);

    HttpResult done = complete(id, parts({{e1, 1}, {e2, 2}}));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_FALSE(parse(done.body)["eTag"].asString().empty());
    HttpResult got = get("/test-bucket/big");
    EXPECT_EQ(got.body.size(), p1.size() + p2.size());
    // Compared as a plain bool so that a mismatch does not print 1 MiB of data.
    EXPECT_TRUE(got.body == p1 + p2);
    EXPECT_EQ(got.header("x-kuc-meta-tovfs-uid"), "7");
    // A completed upload's id is no longer known, so completing it again gives 404.
    EXPECT_EQ(complete(id, parts({{e1, 1}})).status, 404);  // the upload is gone

    std::string other = start();
    // Aborting with DELETE and the upload id makes later part uploads to it fail with 404.
    EXPECT_EQ(_client->send("DELETE", "/test-bucket/big", {{"uploadId", other}}).status, 204);
    EXPECT_EQ(part(other, "1", "x").status, 404);
}

// Uploads in progress are listed per bucket in (key, upload id) order and page by key and upload
// id, so that several uploads of one key can be split across pages; completed and aborted ones
// are gone.
TEST_F(EmulatorObjects, ListsUploadsInProgressInKeyOrder) {
    auto start = [&](const std::string& path) {
        return parse(_client->send("POST", path, {{"uploads", ""}}).body)["uploadId"].asString();
    };
    struct Upload {
        std::string key, id;
        bool operator==(const Upload&) const = default;
    };
    std::vector<Upload> started;
    // "a/x" is started twice, giving one key two upload ids.
    for (const char* key : {"b/z", "a/x", "a/y", "a/x", "done", "dropped"}) {
        started.push_back({key, start(std::string("/test-bucket/") + key)});
        ASSERT_FALSE(started.back().id.empty());
    }
    // Started only to confirm that listings of test-bucket leave it out.
    ASSERT_FALSE(start("/hier-bucket/a/x").empty());  // another bucket's upload
    const std::string done_id = started[4].id, dropped_id = started[5].id;
    HttpResult part = _client->send("PUT", "/test-bucket/done",
                                    {{"partNumber", "1"}, {"uploadId", done_id}}, {}, "data");
    ASSERT_EQ(part.status, 200);
    // The part's ETag header is already quoted, so it is placed straight into the JSON as a
    // string.
    ASSERT_EQ(_client
                  ->send("POST", "/test-bucket/done", {{"uploadId", done_id}}, {},
                         "{\"parts\":[{\"eTag\":" + part.header("etag") + ",\"partNumber\":1}]}")
                  .status,
              200);
    ASSERT_EQ(_client->send("DELETE", "/test-bucket/dropped", {{"uploadId", dropped_id}}).status,
              204);
    // Drops "done" and "dropped", which are finished, then sorts the rest by key and then id, the
    // order the listing must use.
    started.resize(4);
    std::sort(started.begin(), started.end(), [](const Upload& a, const Upload& b) {
        return a.key != b.key ? a.key < b.key : a.id < b.id;
    });

    struct Page {
        std::vector<Upload> uploads;
        bool truncated = false;
        std::string next, next_id;
    };
    // Puts "uploads" first in the query. Each listed upload must have a 20-character initiated
    // time whose year matches the current UTC time.
    auto list_uploads = [&](Pairs query) {
        query.insert(query.begin(), {"uploads", ""});
        HttpResult r = _client->send("GET", "/test-bucket", query);
        EXPECT_EQ(r.status, 200) << r.body;
        Json::Value v = parse(r.body);
        Page p;
        for (const auto& u : v["uploads"]) {
            p.uploads.push_back({u["key"].asString(), u["uploadId"].asString()});
            // The listing's date format; started just now.
            const std::string initiated = u["initiated"].asString();
            EXPECT_EQ(initiated.size(), 20u) << initiated;
            EXPECT_EQ(initiated.substr(0, 5), utc_time(std::time(nullptr)).substr(0, 5));
        }
        p.truncated = v["isTruncated"].asBool();
        p.next = v["nextMarker"].asString();
        p.next_id = v["nextUploadIdMarker"].asString();
        return p;
    };
    // Zeroes the counters, so the check below counts only the listing calls made from here on.
    ASSERT_TRUE(_emu->reset_stats());
    Page all = list_uploads({});
    EXPECT_EQ(all.uploads, started);
    EXPECT_FALSE(all.truncated);
    EXPECT_EQ(list_uploads({{"prefix", "a/"}}).uploads,
              (std::vector<Upload>{started[0], started[1], started[2]}));
    EXPECT_EQ(list_uploads({{"prefix", "c/"}}).uploads, std::vector<Upload>{});
    // The marker alone skips every upload of "a/x", not just the first.
    EXPECT_EQ(list_uploads({{"marker", "a/x"}}).uploads,
              (std::vector<Upload>{started[2], started[3]}));

    // One upload per page: the two uploads of "a/x" come on pages of their own.
    std::vector<Upload> paged;
    Pairs query = {{"maxKeys", "1"}};
    // With four uploads, one per page, the loop takes four pages, and only the last is
    // untruncated. Each next marker pair is the key and id of the page's last upload.
    for (int n = 0; n < 10; ++n) {
        Page p = list_uploads(query);
        paged.insert(paged.end(), p.uploads.begin(), p.uploads.end());
        if (!p.truncated) break;
        EXPECT_EQ(p.uploads.size(), 1u);
        EXPECT_EQ(p.next, p.uploads.back().key);
        EXPECT_EQ(p.next_id, p.uploads.back().id);
        query = {{"maxKeys", "1"}, {"marker", p.next}, {"uploadIdMarker", p.next_id}};
    }
    EXPECT_EQ(paged, started);
    // Four one-off listings above plus one per paged upload, so 4 + 4 = 8 calls.
    EXPECT_EQ(_emu->stats()["ListMultipartUploads"], 4u + started.size());
    // Listing uploads must not be counted as an object listing.
    EXPECT_EQ(_emu->stats().count("ListObjects"), 0u);

    SignOptions unsigned_req;
    unsigned_req.sign = false;
    // Sent without a signature, so it must be refused even though the bucket exists.
    HttpResult refused =
        _client->send("GET", "/test-bucket", {{"uploads", ""}}, {}, "", unsigned_req);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(code_of(refused), "AccessDenied");
}

TEST_F(EmulatorObjects, RenameOnFlatBucketsMovesOneKey) {
    ASSERT_EQ(put("/test-bucket/src", "one").status, 200);
    ASSERT_EQ(put("/test-bucket/dst", "old").status, 200);
    ASSERT_EQ(put("/test-bucket/d/", "").status, 200);
    ASSERT_EQ(put("/test-bucket/d/child", "c").status, 200);

    // The destination already exists and is overwritten with the source's data.
    EXPECT_EQ(rename("test-bucket", "src", "dst").status, 200);
    EXPECT_EQ(get("/test-bucket/dst").body, "one");
    EXPECT_EQ(head("/test-bucket/src").status, 404);
    // The source is gone after the first rename, so a second one finds nothing.
    EXPECT_EQ(rename("test-bucket", "src", "dst").status, 404);
    EXPECT_EQ(rename("test-bucket", "d/", "e/").status, 200);
    // In a flat bucket, renaming "d/" moves only that one key. The children stay under d/.
    EXPECT_EQ(head("/test-bucket/d/child").status, 200);  // only the marker moved
    EXPECT_EQ(head("/test-bucket/e/").status, 200);
    // No key "a b" exists, so the rename fails with 404.
    EXPECT_EQ(rename("test-bucket", "a b", "c").status, 404);
}

TEST_F(EmulatorObjects, HierarchicalBucketsKeepDirectoriesAsObjects) {
    HttpResult hb = head("/hier-bucket");
    EXPECT_EQ(hb.header("x-kuc-bucket-type"), "namespace");
    EXPECT_EQ(hb.header("x-kuc-bucket-type-details"), "namespace");
    EXPECT_EQ(head("/test-bucket").header("x-kuc-bucket-type-details"), "");

    ASSERT_EQ(put("/hier-bucket/d1/d2/f", "data").status, 200);
    ASSERT_EQ(put("/hier-bucket/full/x", "x").status, 200);
    // Writing d1/d2/f creates the parent directories. They answer HEAD as Directory objects, with
    // or without the trailing slash.
    for (const char* dir : {"d1", "d1/", "d1/d2"}) {
        HttpResult h = head(std::string("/hier-bucket/") + dir);
        EXPECT_EQ(h.status, 200) << dir;
        EXPECT_EQ(h.header("x-kuc-object-type"), "Directory") << dir;
    }
    // A directory that still has children cannot be deleted.
    HttpResult del = _client->send("DELETE", "/hier-bucket/d1/");
    EXPECT_EQ(del.status, 400);
    EXPECT_EQ(code_of(del), "DirectoryNotEmpty");

    // In a hierarchical bucket, renaming a directory moves everything under it.
    EXPECT_EQ(rename("hier-bucket", "d1/", "moved/").status, 200);
    EXPECT_EQ(get("/hier-bucket/moved/d2/f").body, "data");
    EXPECT_EQ(head("/hier-bucket/d1").status, 404);
    // The rename is refused with 409 because the destination directory full/ already exists.
    EXPECT_EQ(rename("hier-bucket", "moved/", "full/").status, 409);
    EXPECT_EQ(rename("hier-bucket", "nothing/", "x/").status, 404);
    // The listing shows the directories as keys ending in "/", alongside the files.
    EXPECT_EQ(list("hier-bucket", {}).keys,
              (std::vector<std::string>{"full/", "full/x", "moved/", "moved/d2/", "moved/d2/f"}));

    EXPECT_EQ(_client->send("DELETE", "/hier-bucket/full/x").status, 204);
    // Once emptied, the directory can be deleted by its name without the slash.
    EXPECT_EQ(_client->send("DELETE", "/hier-bucket/full").status, 204);
    EXPECT_EQ(head("/hier-bucket/full").status, 404);

    // A bucket made with PUT bucket and a metaType.
    HttpResult made = _client->send("PUT", "/xh-bucket", {}, {}, "{\"metaType\":\"HIERARCHY_XH\"}");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(head("/xh-bucket").header("x-kuc-bucket-type-details"), "namespace-xh");
    // Creating a bucket that already exists gives 409.
    EXPECT_EQ(_client->send("PUT", "/xh-bucket").status, 409);
}

TEST_F(EmulatorObjects, BadInputGetsFourHundredJsonErrors) {
    HttpResult loc = _client->send("GET", "/test-bucket", {{"location", ""}});
    EXPECT_EQ(parse(loc.body)["locationConstraint"].asString(), "tov-local-1");

    // 100 KiB, used to push a single header value past the server's size limit.
    std::string huge(100 * 1024, 'h');
    // Every request runs while the array is built, in order, so each later case also runs after
    // all the earlier refusals.
    struct Case {
        const char* name;
        HttpResult res;
        long status;
        const char* code;
    } cases[] = {
        {"malformed bucket json", _client->send("PUT", "/new-bucket", {}, {}, "{nope"), 400,
         "MalformedJSON"},
        {"unknown meta type", _client->send("PUT", "/new-bucket", {}, {}, "{\"metaType\":\"X\"}"),
         400, "InvalidArgument"},
        {"invalid bucket name", _client->send("GET", "/Bad_Bucket/k"), 400, "InvalidBucketName"},
        {"dot-dot key", _client->send("GET", "/test-bucket/a/../b"), 400, "InvalidObjectName"},
        {"unknown bucket", _client->send("GET", "/no-bucket/k"), 404, "NoSuchBucket"},
        {"unknown method", _client->send("PATCH", "/test-bucket/k"), 405, "MethodNotAllowed"},
        {"unknown query", _client->send("GET", "/test-bucket/k", {{"acl", ""}}), 400,
         "InvalidArgument"},
        {"bad maxKeys", _client->send("GET", "/test-bucket", {{"maxKeys", "-1"}}), 400,
         "InvalidArgument"},
        {"bad offset", _client->send("POST", "/test-bucket/k", {{"append", ""}, {"offset", "x"}}),
         400, "InvalidArgument"},
        {"bad uploads maxKeys",
         _client->send("GET", "/test-bucket", {{"uploads", ""}, {"maxKeys", "x"}}), 400,
         "InvalidArgument"},
        {"uploadIdMarker without marker",
         _client->send("GET", "/test-bucket", {{"uploads", ""}, {"uploadIdMarker", "abc"}}), 400,
         "InvalidArgument"},
        {"delimiter on uploads",
         _client->send("GET", "/test-bucket", {{"uploads", ""}, {"delimiter", "/"}}), 400,
         "InvalidArgument"},
        {"uploads of unknown bucket", _client->send("GET", "/no-bucket", {{"uploads", ""}}), 404,
         "NoSuchBucket"},
        {"post without operation", _client->send("POST", "/test-bucket/k"), 400, "InvalidRequest"},
        {"bad escape", http_exchange("GET", _emu->url() + "/test-bucket/%zz", {}, ""), 400,
         "InvalidURI"},
        {"oversized header",
         http_exchange("GET", _emu->url() + "/test-bucket/k", {"x-kuc-big: " + huge}, ""), 431,
         "RequestHeaderTooLarge"},
    };
    // Each case must give both the expected status and the expected JSON code.
    for (const auto& c : cases) {
        EXPECT_EQ(c.res.status, c.status) << c.name << ": " << c.res.body;
        EXPECT_EQ(code_of(c.res), c.code) << c.name << ": " << c.res.body;
    }
    // Still serving after all of that.
    EXPECT_EQ(head("/test-bucket").status, 200);
}

}  // namespace
}  // namespace zarvo::tov::test
