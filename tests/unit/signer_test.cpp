/*
 * Checks the request signer against fixed vectors. The canonical request is built from the method,
 * the URL-encoded path, the sorted query parameters and a filtered, lower-cased header block, and
 * generate_auth_at signs it with a key derived from the credential, the signing time and the
 * expiry. With the credential and the time fixed, each signature is a known hex string. The
 * presigned-URL test shows a security token moving into the query instead of a header. The table
 * tests pin the parameter and header filters case by case.
 */
#include "kucsdk/auth/signer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kucsdk/http/http_request.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::sdk {
namespace {

// Fixed Unix time passed to generate_auth_at so that the timestamp field of the auth string, and
// the key derived from it, is the same on every run.
constexpr int64_t kMay1 = 1714550950;  // 2024-05-01T08:09:10Z

// Expected values below were computed outside this code base, from the canonical texts
// written out in each test:
//   key=$(printf '%s' 'kuc-auth-v1/AKIDEXAMPLE/2024-05-01T08:09:10Z/1200' |
//         openssl dgst -sha256 -hmac 'secretKeyExample' | awk '{print $2}')
//     -> 41e46ecdd61d79f1d7dbcb128db80f530702aafc921e9ec6b3cd1ebca5c22a5e
//   printf '<canonical request>' | openssl dgst -sha256 -hmac "$key"
// and cross-checked with Python's hmac module.
const Credential kCred("AKIDEXAMPLE", "secretKeyExample");
// The comma expression runs during static initialisation, so the SDK log level drops to warnings
// before any test starts; the bool exists only to hold that call.
const bool kQuiet = (sdk_set_log_level(SDK_LOG_WARN), true);

// Shows which inputs reach the canonical text. The Authorization parameter is dropped and the
// other parameters are sorted by name. Of the headers, only content-md5, host and x-kuc-date
// survive; user-agent, x-kuc-request-id, range, if-match and the blank-valued header are left out.
TEST(SignerTest, FixedVectorUploadPart) {
    HttpRequest req;
    req.set_method(HTTP_METHOD_PUT);
    req.set_uri("/bucket/dir/file name~.bin");
    req.add_parameter("partNumber", 3);
    req.add_parameter("uploadId", "a+b=c");
    req.add_parameter("Authorization", "not-signed");
    req.append_header("Host", "127.0.0.1:9000");
    req.append_header("User-Agent", "zarvo/tov/sdk@0.8.14");
    req.append_header("Content-MD5", "  XrY7u+Ae7tCTyyK7j1rNww==  ");
    req.append_header("x-kuc-request-id", "0f1e2d3c");
    req.append_header("x-kuc-meta-blank:   ");  // only spaces: not signed
    req.append_header("Range", "");             // sent as "Range;": not signed
    req.append_header("If-Match", "\"etag\"");
    req.append_header("x-kuc-date", "2024-05-01T08:09:10Z");

    // Header values are trimmed and then URL-encoded with '/' encoded as well, so the MD5's '+'
    // and '=' and the colons in host and date become %2B, %3D and %3A. The path keeps its slashes
    // and '~' but has its blank encoded.
    const std::string canonical =
        "PUT\n"
        "/bucket/dir/file%20name~.bin\n"
        "partNumber=3&uploadId=a%2Bb%3Dc\n"
        "content-md5:XrY7u%2BAe7tCTyyK7j1rNww%3D%3D\n"
        "host:127.0.0.1%3A9000\n"
        "x-kuc-date:2024-05-01T08%3A09%3A10Z";
    EXPECT_EQ(DefaultSigner::get_canonical_request(&req), canonical);

    DefaultSigner signer(1200, kCred);
    // The auth string is the prefix, ak, timestamp, expiry, the ';'-joined signed header names and
    // the hex signature, separated by '/'; the digest was computed separately from the canonical
    // text above.
    EXPECT_EQ(signer.generate_auth_at(&req, 1200, kMay1),
              "kuc-auth-v1/AKIDEXAMPLE/2024-05-01T08:09:10Z/1200/content-md5;host;x-kuc-date/"
              "82282e850de0e968a56c66e6abd69eee65c29473cf280da3331cd9a0411cf7b0");
}

// A credential that carries a token makes generate_auth_at sign an x-kuc-security-token header,
// which sorts after x-kuc-date in the name list.
TEST(SignerTest, SecurityTokenSignedAsHeader) {
    HttpRequest req;
    req.set_method(HTTP_METHOD_GET);
    req.set_uri("/b/k");
    req.append_header("Host", "h");
    req.append_header("x-kuc-date", "d");
    DefaultSigner signer(1200, Credential("AKIDEXAMPLE", "secretKeyExample", "tok/+="));
    // Canonical: "GET\n/b/k\n\nhost:h\nx-kuc-date:d\nx-kuc-security-token:tok%2F%2B%3D"
    EXPECT_EQ(signer.generate_auth_at(&req, 1200, kMay1),
              "kuc-auth-v1/AKIDEXAMPLE/2024-05-01T08:09:10Z/1200/"
              "host;x-kuc-date;x-kuc-security-token/"
              "03ef0801b290c2708d72d034bcb134b77c7fb293e99a3d6a8294ef69b2a77389");
    // has_header finds the token header under a mixed-case name, which shows that the header added
    // during signing stays on the request.
    EXPECT_TRUE(req.has_header("X-Kuc-Security-Token"));
}

// url_generate_auth puts the token into the query parameters instead of the headers, so only host
// is signed and the token enters the canonical query line.
TEST(SignerTest, PresignedUrlCarriesTokenInQuery) {
    HttpRequest req;
    req.set_method(HTTP_METHOD_GET);
    req.set_protocol("http");
    req.set_host("h");
    req.set_uri("/b/k");
    req.append_header("Host", "h");
    DefaultSigner signer(1200, Credential("AKIDEXAMPLE", "secretKeyExample", "tok/+="));
    // url_generate_auth uses the real clock, so only the shape of its result is checked here, not
    // its digest.
    std::string auth = signer.url_generate_auth(&req, 1200);
    EXPECT_TRUE(std::regex_match(
        auth, std::regex(R"(kuc-auth-v1/AKIDEXAMPLE/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/1200/host/)"
                         R"([0-9a-f]{64})")))
        << auth;
    EXPECT_EQ(req.parameters().at("x-kuc-security-token"), "tok/+=");
    EXPECT_FALSE(req.has_header("x-kuc-security-token"));
    // Canonical: "GET\n/b/k\nx-kuc-security-token=tok%2F%2B%3D\nhost:h"
    EXPECT_EQ(signer.generate_auth_at(&req, 1200, kMay1),
              "kuc-auth-v1/AKIDEXAMPLE/2024-05-01T08:09:10Z/1200/host/"
              "cd438d5a7bf0471f6fd6f751814359b7318141854af24cb8051a5b5ecbc0b7b4");
    // The authorization parameter is added after the token, yet the URL lists it first, so
    // generate_url orders parameters by name rather than by insertion.
    req.add_parameter("authorization", auth);
    const std::string url = req.generate_url();
    const std::string head = "http://h/b/k?authorization=";
    const std::string tail = "&x-kuc-security-token=tok%2F%2B%3D";
    ASSERT_TRUE(url.starts_with(head + "kuc-auth-v1%2FAKIDEXAMPLE%2F")) << url;
    ASSERT_TRUE(url.ends_with(tail)) << url;
    const std::string encoded = url.substr(head.size(), url.size() - head.size() - tail.size());
    // Every '/' and ':' in the auth string must be percent-encoded in the URL, and decoding the
    // slice between head and tail must give the auth string back exactly.
    EXPECT_EQ(encoded.find_first_of("/:"), std::string::npos);
    EXPECT_EQ(StringUtil::url_decode(encoded), auth);
}

// Equal inputs give equal signatures, while changing the expiry by one, the time by one second or
// the secret key changes the result.
TEST(SignerTest, SignAppendsAuthorizationAndTimeAndExpiryMatter) {
    auto build = [](HttpRequest* r) {
        r->set_method(HTTP_METHOD_HEAD);
        r->set_uri("/b/k");
        r->append_header("Host", "h");
    };
    HttpRequest a, b;
    build(&a);
    build(&b);
    DefaultSigner signer(900, kCred);
    EXPECT_EQ(signer.generate_auth_at(&a, 900, kMay1), signer.generate_auth_at(&b, 900, kMay1));
    EXPECT_NE(signer.generate_auth_at(&a, 900, kMay1), signer.generate_auth_at(&a, 901, kMay1));
    EXPECT_NE(signer.generate_auth_at(&a, 900, kMay1), signer.generate_auth_at(&a, 900, kMay1 + 1));
    EXPECT_NE(
        signer.generate_auth_at(&a, 900, kMay1),
        DefaultSigner(900, Credential("AKIDEXAMPLE", "other")).generate_auth_at(&a, 900, kMay1));
    // sign uses the current time and appends Authorization after Host as the second header line;
    // \S{20} matches the timestamp field.
    signer.sign(&a);
    auto lines = a.header_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Authorization:kuc-auth-v1/AKIDEXAMPLE/)"
                                                      R"(\S{20}/900/host/[0-9a-f]{64})")))
        << lines[1];
    // An existing Authorization header is never signed.
    EXPECT_EQ(DefaultSigner::get_canonical_headers(&a).second, "host");
    EXPECT_EQ(signer.get_ak(), "AKIDEXAMPLE");
    EXPECT_EQ(signer.get_sk(), "secretKeyExample");
}

// Parameter names and values are trimmed and empty values keep their '='. Pairs whose name is
// blank, or is authorization in any case and with any padding, are dropped. Both sides are encoded
// with '/' encoded too, and sorting is by raw bytes, so 'Z' precedes 'a'.
TEST(SignerTest, CanonicalQuery) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"uploads", ""}}, "uploads="},
        {{{"append", ""}, {"offset", "0"}}, "append=&offset=0"},
        {{{" key ", " v "}}, "key=v"},
        {{{"Authorization", "x"}, {"AUTHORIZATION ", "y"}, {"a", "1"}}, "a=1"},
        {{{"   ", "x"}, {"b", "2"}}, "b=2"},
        {{{"a b", "c d"}, {"prefix", "dir/sub/~x"}}, "a%20b=c%20d&prefix=dir%2Fsub%2F~x"},
        {{{"b", "1"}, {"Z", "2"}, {"a", "3"}}, "Z=2&a=3&b=1"},  // byte order: upper case first
    };
    for (const auto& c : cases) {
        HttpRequest req;
        for (const auto& [k, v] : c.params) req.add_parameter(k, v);
        // Streaming c.want labels a failure with the expected string.
        EXPECT_EQ(DefaultSigner::get_canonical_params(&req), c.want) << c.want;
    }
}

// Only host, content-type, content-length, content-md5 and x-kuc- names other than
// x-kuc-request-id are signed. Names are lower-cased, values are trimmed and encoded, and a
// repeated name appears once per value, with its values in sorted order. A line without a value
// ("Expect:", "x-kuc-meta-e;") or with only blanks adds nothing.
TEST(SignerTest, CanonicalHeaders) {
    struct Case {
        std::vector<std::string> lines;
        std::string block;
        std::string names;
    };
    const std::vector<Case> cases = {
        {{"Host:h", "User-Agent:ua", "Range:bytes=0-1", "If-Match:e"}, "host:h", "host"},
        {{"X-Kuc-Meta-B: 2 ", "x-kuc-meta-a:1", "Content-Type:text/plain"},
         "content-type:text%2Fplain\nx-kuc-meta-a:1\nx-kuc-meta-b:2",
         "content-type;x-kuc-meta-a;x-kuc-meta-b"},
        {{"x-kuc-meta-d:2", "x-kuc-meta-d:1"},
         "x-kuc-meta-d:1\nx-kuc-meta-d:2",
         "x-kuc-meta-d;x-kuc-meta-d"},
        {{"x-kuc-request-id:r", "authorization:a", "Expect:", "x-kuc-meta-e;", "x-kuc-f:  "},
         "",
         ""},
        {{"Content-Length:0", "content-md5:a=", "x-kuc-copy-source:/b/a b"},
         "content-length:0\ncontent-md5:a%3D\nx-kuc-copy-source:%2Fb%2Fa%20b",
         "content-length;content-md5;x-kuc-copy-source"},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        for (const auto& l : c.lines) req.append_header(l.c_str());
        // get_canonical_headers returns the newline-joined block and the ';'-joined names as a
        // pair, and both are empty when nothing qualifies.
        auto [block, names] = DefaultSigner::get_canonical_headers(&req);
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(names, c.names);
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
