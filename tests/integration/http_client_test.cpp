// Signed exchanges through the transport against the store emulator, which checks every
// signature on its own: the signer, URL builder and transport must agree byte for byte.
#include "kucsdk/http/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kucsdk/auth/signer.h"
#include "kucsdk/http/http_reactor.h"
#include "kucsdk/model/stream.h"
#include "kucsdk/util/crypto.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"
#include "kucsdk/util/time_util.h"
#include "support/emulator_process.h"

namespace zarvo::tov::sdk {
namespace {

using test::EmulatorOptions;
using test::EmulatorProcess;

// Each test starts its own emulator process, builds requests with request(), signs them with
// DefaultSigner and sends them through send(); a signature the emulator disagrees with comes back
// as an HTTP status, not a transport error.
class SignedHttpTest : public ::testing::Test {
  protected:
    // Only fatal log messages are kept, so the deliberately rejected exchanges produce no log
    // noise.
    void SetUp() override { sdk_set_log_level(SDK_LOG_FATAL); }

    // A request addressed to the emulator, with the headers the dispatcher adds before signing.
    static std::unique_ptr<HttpRequest> request(const EmulatorProcess& emu, HttpMethod method,
                                                const std::string& uri) {
        auto req = std::make_unique<HttpRequest>();
        req->set_protocol("http");
        req->set_host(emu.endpoint());
        req->set_method(method);
        req->set_uri(uri);
        // Host is set to exactly the endpoint given to set_host, so the Host header the signer
        // covers matches the one the transport sends.
        req->append_header("Host", emu.endpoint());
        req->append_header("User-Agent", "zarvo/tov/sdk@0.8.14");
        req->append_header("x-kuc-request-id", "00000000-1111-2222-3333-444444444444");
        req->append_header("x-kuc-date", TimeUtil::now_utctime());
        return req;
    }

    static int send(HttpRequest* req, HttpResponse* resp) {
        // A new HttpClient is used for each call, so no state carries from one exchange to the
        // next. The return value is the transport code, which is 0 even for HTTP error statuses
        // such as 403.
        return HttpClient().execute(*req, resp);
    }
};

TEST_F(SignedHttpTest, PutAndGetKeysThatNeedEncoding) {
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    DefaultSigner signer(1200, Credential("test-ak", "test-sk"));
    // The keys cover a space, '+', '=', '~', raw high bytes and the characters !'()*;,&$@#. An
    // encoder may treat each of these differently, and any mismatch between the signed path and
    // the sent path shows up as a non-200 status.
    const std::vector<std::string> keys = {"plain", "dir/with space", "a+b=c~d", "\xE4\xB8\xAD/x",
                                           "odd!'()*;,&$@#"};
    for (const auto& key : keys) {
        const std::string body = "body of " + key;
        auto put = request(emu, HTTP_METHOD_PUT, "/test-bucket/" + key);
        MemoryInputStream in(body);
        // The request is given only the stream's address, so `in` must outlive the send below in
        // this iteration.
        put->set_in_stream(&in);
        put->append_header("Content-Type", "text/plain");
        // The header is the base64 of md5_digest over the exact body bytes sent.
        put->append_header("Content-MD5", StringUtil::base64_encode(md5_digest(body)));
        // The value is sent with surrounding spaces, and the GET below expects it back without
        // them.
        put->append_header("x-kuc-meta-note", " spaced value ");
        signer.sign(put.get());
        HttpResponse put_resp;
        ASSERT_EQ(send(put.get(), &put_resp), 0) << key;
        EXPECT_EQ(put_resp.status_code(), 200) << key << " " << put_resp.get_error_message();

        auto get = request(emu, HTTP_METHOD_GET, "/test-bucket/" + key);
        signer.sign(get.get());
        std::string got;
        StringOutputStream out(&got);
        HttpResponse get_resp;
        // The GET body is written into `got` through this stream.
        get_resp.set_body_stream(&out);
        ASSERT_EQ(send(get.get(), &get_resp), 0) << key;
        EXPECT_EQ(get_resp.status_code(), 200) << key << " " << get_resp.get_error_message();
        EXPECT_EQ(got, body);
        EXPECT_EQ(get_resp.header("x-kuc-meta-note"), "spaced value");
    }

    // A listing whose query values need encoding.
    auto list = request(emu, HTTP_METHOD_GET, "/test-bucket");
    // Both query values contain characters that need encoding, and they must be encoded the same
    // way for signing and on the wire. The check below only requires the prefix to appear in the
    // listing text.
    list->add_parameter("prefix", "dir/with space");
    list->add_parameter("delimiter", "/");
    signer.sign(list.get());
    std::string listing;
    StringOutputStream out(&listing);
    HttpResponse list_resp;
    list_resp.set_body_stream(&out);
    ASSERT_EQ(send(list.get(), &list_resp), 0);
    EXPECT_EQ(list_resp.status_code(), 200) << list_resp.get_error_message();
    EXPECT_NE(listing.find("dir/with space"), std::string::npos) << listing;
}

TEST_F(SignedHttpTest, WrongSecretIsRejected) {
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    auto req = request(emu, HTTP_METHOD_HEAD, "/test-bucket");
    // The transport still succeeds and returns 0; the rejection shows only as a 403.
    DefaultSigner(1200, Credential("test-ak", "wrong-sk")).sign(req.get());
    HttpResponse resp;
    ASSERT_EQ(send(req.get(), &resp), 0);
    EXPECT_EQ(resp.status_code(), 403);
}

TEST_F(SignedHttpTest, SecurityTokenAsHeaderAndInPresignedUrl) {
    EmulatorOptions options;
    // The token contains '/', '+' and '=', which change under query encoding, so the pre-signed
    // case below also tests how the token is encoded.
    options.token = "sts/token+=";
    EmulatorProcess emu(options);
    ASSERT_TRUE(emu.ok()) << emu.error();
    const Credential with_token("test-ak", "test-sk", options.token);

    struct Case {
        std::string name;
        Credential cred;
        int want;
    };
    // Only a signature carrying exactly the emulator's configured token passes; sending no token
    // or a different one both give 403.
    const std::vector<Case> cases = {
        {"token", with_token, 200},
        {"no token", Credential("test-ak", "test-sk"), 403},
        {"other token", Credential("test-ak", "test-sk", "other"), 403},
    };
    for (const auto& c : cases) {
        auto req = request(emu, HTTP_METHOD_HEAD, "/test-bucket");
        DefaultSigner(1200, c.cred).sign(req.get());
        HttpResponse resp;
        ASSERT_EQ(send(req.get(), &resp), 0);
        EXPECT_EQ(resp.status_code(), c.want) << c.name;
    }

    // Pre-signed: only Host is signed, the token and the authorization travel in the query.
    auto url_req = std::make_unique<HttpRequest>();
    url_req->set_protocol("http");
    url_req->set_host(emu.endpoint());
    url_req->set_method(HTTP_METHOD_HEAD);
    url_req->set_uri("/test-bucket");
    url_req->append_header("Host", emu.endpoint());
    DefaultSigner signer(1200, with_token);
    // The authorization value is added as a query parameter, so generate_url encodes it together
    // with the rest. On failure the message prints that URL.
    url_req->add_parameter("authorization", signer.url_generate_auth(url_req.get(), 600));
    HttpResponse resp;
    ASSERT_EQ(send(url_req.get(), &resp), 0);
    EXPECT_EQ(resp.status_code(), 200) << url_req->generate_url();
}

TEST_F(SignedHttpTest, ReactorBatchOfSignedHeads) {
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    DefaultSigner signer(1200, Credential("test-ak", "test-sk"));
    constexpr int kN = 6;
    std::vector<std::unique_ptr<HttpRequest>> reqs;
    std::vector<std::unique_ptr<HttpResponse>> resps;
    std::vector<HttpRequestContext> ctxs(kN);
    // The signed HEADs are queued on one HttpReactor with execute. perform then returns one
    // finished context per call, or null when none is ready, in which case wait blocks for
    // activity.
    HttpReactor reactor;
    for (int i = 0; i < kN; ++i) {
        // Even: an existing bucket; odd: a missing object.
        reqs.push_back(
            request(emu, HTTP_METHOD_HEAD,
                    i % 2 == 0 ? "/test-bucket" : "/test-bucket/missing" + std::to_string(i)));
        signer.sign(reqs.back().get());
        resps.push_back(std::make_unique<HttpResponse>());
        ctxs[i].request = reqs.back().get();
        ctxs[i].response = resps.back().get();
        ASSERT_EQ(reactor.execute(&ctxs[i]), 0);
    }
    int done = 0;
    // The loop is capped at 10000 passes, so a stuck transfer fails the test instead of hanging
    // it.
    for (int spins = 0; done < kN && spins < 10000; ++spins) {
        if (reactor.perform() != nullptr) {
            ++done;
        } else {
            ASSERT_EQ(reactor.wait(), 0);
        }
    }
    ASSERT_EQ(done, kN);
    for (int i = 0; i < kN; ++i) {
        EXPECT_EQ(ctxs[i].rc, 0);
        // rc is also 0 for the 404s, because a missing object is an HTTP answer and not a
        // transport failure.
        EXPECT_EQ(resps[i]->status_code(), i % 2 == 0 ? 200 : 404) << i;
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
