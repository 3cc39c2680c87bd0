// Signature checks of tov-emulator, driven over HTTP with an independent client.
#include <gtest/gtest.h>

#include "support/emulator_test_client.h"
#include "support/emulator_process.h"

namespace zarvo::tov::test {
namespace {

// 2024-05-01T08:09:10Z; the emulator's clock is fixed there with --now.
constexpr std::time_t kVectorTime = 1714550950;

// Fixed keys, one bucket and the emulator's clock pinned at kVectorTime, so the precomputed
// signatures below stay valid and are not refused as stale.
EmulatorOptions vector_options() {
    EmulatorOptions o;
    o.ak = "AKIDEXAMPLE";
    o.sk = "SECRETEXAMPLE";
    o.buckets = {"vector-bucket"};
    o.extra_args = {"--now", std::to_string(kVectorTime)};
    return o;
}

// Worked by hand, then computed with the openssl command line:
//   P='kuc-auth-v1/AKIDEXAMPLE/2024-05-01T08:09:10Z/1200'
//   K=$(printf '%s' "$P" | openssl dgst -sha256 -hmac SECRETEXAMPLE -r | cut -d' ' -f1)
//     -> 662fa2aae38dde297126b64489a62bb69963954c7a8395013832d41625c5c139
//   printf '%s' "$C" | openssl dgst -sha256 -hmac "$K" -r
// where C is the canonical request below (no newline after the last header).
struct Vector {
    const char* name;
    const char* url_path;   // as sent on the wire
    const char* canonical;  // documented for the reader; the server rebuilds it
    const char* signature;
};
// Each signature was computed from its canonical text with the fixed keys; the second vector's
// canonical form lists maxKeys before prefix although the URL sends them the other way round, and
// both percent-encode the host and date values.
const Vector kVectors[] = {
    {"get object", "/vector-bucket/dir/file%20name.txt",
     "GET\n/vector-bucket/dir/file%20name.txt\n\nhost:tov.local%3A9000\n"
     "x-kuc-date:2024-05-01T08%3A09%3A10Z",
     "dad5cd5f122e4e36221c91c97e319843107632ae139508618c5a421d63eedcfd"},
    {"list with query", "/vector-bucket?prefix=dir%2F&maxKeys=10",
     "GET\n/vector-bucket\nmaxKeys=10&prefix=dir%2F\nhost:tov.local%3A9000\n"
     "x-kuc-date:2024-05-01T08%3A09%3A10Z",
     "7ea1dbbaf97f661445e805beadbadb3d8fbdeddfe0920371c4a9c0d4ba82e279"},
};
// The Authorization value up to the signature: scheme, key id, date, the 1200 field and the signed
// header names host and x-kuc-date; each test appends a signature to it.
constexpr char kVectorPrefix[] =
    "kuc-auth-v1/AKIDEXAMPLE/2024-05-01T08:09:10Z/1200/host;x-kuc-date/";

// Sends a GET through http_exchange with the given Authorization as is and Host fixed to
// tov.local:9000 whatever port the emulator listens on, so the server rebuilds the same host line
// as the vectors; the date defaults to the vector time.
HttpResult send_vector(const EmulatorProcess& emu, const std::string& url_path,
                       const std::string& authorization,
                       const std::string& date = "2024-05-01T08:09:10Z") {
    return http_exchange(
        "GET", emu.url() + url_path,
        {"Host: tov.local:9000", "x-kuc-date: " + date, "Authorization: " + authorization}, "");
}

TEST(EmulatorAuth, FixedVectorsAcceptedAndOneCharacterChangesRefused) {
    EmulatorProcess emu(vector_options());
    ASSERT_TRUE(emu.ok()) << emu.error();
    TestClient client(emu.endpoint(), "AKIDEXAMPLE", "SECRETEXAMPLE");
    SignOptions at_vector_time;
    at_vector_time.now = kVectorTime;
    // Creates the object the first vector reads, signed at the pinned time to match the emulator's
    // clock; the space in the key is what appears as %20 in the vector's wire path.
    ASSERT_EQ(
        client.send("PUT", "/vector-bucket/dir/file name.txt", {}, {}, "hello", at_vector_time)
            .status,
        200);

    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        std::string auth = std::string(kVectorPrefix) + v.signature;
        HttpResult ok = send_vector(emu, v.url_path, auth);
        EXPECT_EQ(ok.status, 200) << ok.body << "\nexpected canonical:\n" << v.canonical;

        std::string bad_sig = auth;
        // Sets the last hex digit to 0, or to 1 when it already is 0, so the signature differs in
        // exactly one character.
        bad_sig.back() = bad_sig.back() == '0' ? '1' : '0';
        std::string bad_path = v.url_path;
        // Turns the leading v of the bucket name into w, one changed character in the path.
        bad_path[1] = 'w';  // "/wector-bucket..."
        // Each request is sent while the array is built, before any result is checked.
        struct Case {
            const char* what;
            HttpResult res;
        } cases[] = {
            {"signature", send_vector(emu, v.url_path, bad_sig)},
            {"path", send_vector(emu, bad_path, auth)},
            {"date header", send_vector(emu, v.url_path, auth, "2024-05-01T08:09:11Z")},
        };
        for (const auto& c : cases) {
            // Each single change must fail the signature check itself, not some other check.
            EXPECT_EQ(c.res.status, 403) << c.what;
            EXPECT_NE(c.res.body.find("\"SignatureDoesNotMatch\""), std::string::npos)
                << c.what << ": " << c.res.body;
        }
    }
}

// Default emulator, whose accepted key pair is test-ak and test-sk, as the good client shows.
TEST(EmulatorAuth, RefusesBadCredentialsStaleTimesAndUnsignedHeaders) {
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    TestClient good(emu.endpoint(), "test-ak", "test-sk");
    TestClient wrong_sk(emu.endpoint(), "test-ak", "other-sk");
    TestClient wrong_ak(emu.endpoint(), "other-ak", "test-sk");
    std::time_t now = std::time(nullptr);
    SignOptions stale;
    // Signed 120 s ago with a 60 s validity, so already expired when sent.
    stale.now = now - 120;
    stale.expire = 60;
    SignOptions future;
    // Dated one hour ahead of the emulator's clock.
    future.now = now + 3600;
    SignOptions unsigned_req;
    unsigned_req.sign = false;

    struct Case {
        const char* name;
        HttpResult res;
        long status;
        const char* code;
    } cases[] = {
        {"valid", good.send("HEAD", "/test-bucket"), 200, nullptr},
        {"wrong secret", wrong_sk.send("GET", "/test-bucket"), 403, "SignatureDoesNotMatch"},
        {"unknown key", wrong_ak.send("GET", "/test-bucket"), 403, "AccessDenied"},
        {"expired", good.send("GET", "/test-bucket", {}, {}, "", stale), 403,
         "SignatureDoesNotMatch"},
        {"from the future", good.send("GET", "/test-bucket", {}, {}, "", future), 403,
         "SignatureDoesNotMatch"},
        {"not signed", good.send("GET", "/test-bucket", {}, {}, "", unsigned_req), 403,
         "AccessDenied"},
        {"garbage authorization",
         http_exchange("GET", emu.url() + "/test-bucket", {"Authorization: kuc-auth-v1/x"}, ""),
         403, "SignatureDoesNotMatch"},
        // The header is sent but left out of the signature.
        {"unsigned x-kuc header",
         http_exchange(
             "POST", emu.url() + "/test-bucket/b",
             {"x-kuc-rename-key: a",
              "Authorization: " + good.authorization("POST", "/test-bucket/b", {},
                                                     {{"Host", emu.endpoint()}}, SignOptions())},
             ""),
         403, "SignatureDoesNotMatch"},
    };
    // Every answer is checked for its status, for its error code when the case names one, and for
    // both id headers.
    for (const auto& c : cases) {
        EXPECT_EQ(c.res.status, c.status) << c.name << ": " << c.res.body;
        if (c.code) {
            EXPECT_NE(c.res.body.find(std::string("\"") + c.code + "\""), std::string::npos)
                << c.name << ": " << c.res.body;
        }
        // Refused requests must carry a request id and a debug id as well as accepted ones.
        EXPECT_FALSE(c.res.header("x-kuc-request-id").empty()) << c.name;
        EXPECT_FALSE(c.res.header("x-kuc-debug-id").empty()) << c.name;
    }
}

TEST(EmulatorAuth, SecurityTokenAndPresignedUrls) {
    EmulatorOptions o;
    o.token = "sts-token-1";
    EmulatorProcess emu(o);
    ASSERT_TRUE(emu.ok()) << emu.error();
    TestClient with_token(emu.endpoint(), "test-ak", "test-sk", "sts-token-1");
    TestClient other_token(emu.endpoint(), "test-ak", "test-sk", "sts-token-2");
    TestClient no_token(emu.endpoint(), "test-ak", "test-sk");

    ASSERT_EQ(with_token.send("PUT", "/test-bucket/k", {}, {}, "data").status, 200);
    // A different token or no token at all is refused even with the right key pair.
    EXPECT_EQ(other_token.send("GET", "/test-bucket/k").status, 403);
    EXPECT_EQ(no_token.send("GET", "/test-bucket/k").status, 403);

    // The presigned URL carries its own signature in the query, so a plain request with no headers
    // reads the object.
    std::string url = with_token.presign("GET", "/test-bucket/k", {});
    HttpResult got = http_exchange("GET", url, {}, "");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "data");
    // The same URL for another key does not carry a valid signature.
    std::string tampered = url;
    // Changes the key from k to j while keeping the signature and the rest of the query.
    tampered.replace(tampered.find("/k?"), 3, "/j?");
    EXPECT_EQ(http_exchange("GET", tampered, {}, "").status, 403);
}

}  // namespace
}  // namespace zarvo::tov::test
