// The retry policy of single requests, observed through the emulator's request counters
// and injected faults: transient statuses, throttling pauses, final statuses, the
// first-attempt timeout, the backup endpoint and body rewinding.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"
#include "support/emulator_process.h"

namespace zarvo::tov::sdk {
namespace {

using test::EmulatorProcess;
using Clock = std::chrono::steady_clock;

// SetUp writes the key "k" into this bucket on the fixture's default emulator.
constexpr const char* kBucket = "test-bucket";

class SdkRetry : public ::testing::Test {
  protected:
    // A separate client stores "value" under "k". Stats are then reset, so the counters hold only
    // the test's own requests.
    void SetUp() override {
        sdk_set_log_level(SDK_LOG_ERROR);
        ASSERT_TRUE(_emu.ok()) << _emu.error();
        _options.endpoint = _emu.url();
        Client setup("test-ak", "test-sk", _options);
        PutObjectRequest put(kBucket, "k");
        MemoryInputStream body(std::string("value"));
        put.set_stream(&body);
        PutObjectResponse resp;
        ASSERT_EQ(setup.put_object(put, &resp), 0);
        ASSERT_TRUE(_emu.reset_stats());
    }

    // The stats map lacks operations the emulator never saw, so those count as 0.
    uint64_t count(const std::string& op) {
        auto stats = _emu.stats();
        auto it = stats.find(op);
        return it == stats.end() ? 0 : it->second;
    }

    int head(Client& client, const std::string& key, HeadObjectResponse* resp) {
        HeadObjectRequest req(kBucket, key);
        return client.head_object(req, resp);
    }

    EmulatorProcess _emu;
    // Tests change these options and then construct clients from them, so each client is built
    // with the values set just before it.
    ClientOptions _options;
};

// A fault object names the operation and the status it forces, and count is how many requests it
// hits; without count it hits every request. Attempts are retry + 1: three 503s with retry 2 use
// all three sends and return 503, while two 503s let the third send succeed. 501, 400 and 409
// return after one send, and a negative retry still makes one attempt.
TEST_F(SdkRetry, StatusesAndAttemptCounts) {
    struct {
        const char* name;
        const char* faults;  // "" = none
        int retry;
        int ret;
        uint64_t sent;
    } cases[] = {
        {"503_three_times_exhausts_two_retries", R"({"op":"HeadObject","status":503,"count":3})", 2,
         503, 3},
        {"503_twice_then_success", R"({"op":"HeadObject","status":503,"count":2})", 2, 0, 3},
        {"500_is_retried", R"({"op":"HeadObject","status":500,"count":1})", 2, 0, 2},
        {"501_is_final", R"({"op":"HeadObject","status":501,"count":1})", 2, 501, 1},
        {"400_is_final", R"({"op":"HeadObject","status":400,"count":1})", 2, 400, 1},
        {"409_is_final", R"({"op":"HeadObject","status":409,"count":1})", 2, 409, 1},
        {"negative_retry_means_one_attempt", R"({"op":"HeadObject","status":503})", -3, 503, 1},
        {"dropped_connection_is_retried", R"({"op":"HeadObject","drop_connection":true,"count":1})",
         1, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets counters and installs its own fault before building a client with that
        // retry count. Faults are cleared at the end so that a count-less fault cannot leak into
        // the next case.
        ASSERT_TRUE(_emu.reset_stats());
        ASSERT_TRUE(_emu.set_faults(c.faults));
        _options.retry = c.retry;
        Client client("test-ak", "test-sk", _options);
        HeadObjectResponse resp;
        EXPECT_EQ(head(client, "k", &resp), c.ret);
        EXPECT_EQ(count("HeadObject"), c.sent);
        ASSERT_TRUE(_emu.clear_faults());
    }
}

// 404 is final even with two retries allowed, so only one HeadObject is sent.
TEST_F(SdkRetry, MissingKeyIsNotRetried) {
    _options.retry = 2;
    Client client("test-ak", "test-sk", _options);
    HeadObjectResponse resp;
    EXPECT_EQ(head(client, "absent", &resp), 404);
    EXPECT_EQ(count("HeadObject"), 1u);
}

// A 403 SignatureDoesNotMatch is retried: with retry 2, three GetObject requests are sent before
// 403 is returned, and no body reaches the output string.
TEST_F(SdkRetry, WrongSecretKeyIsRetriedThenRefused) {
    _options.retry = 2;
    Client client("test-ak", "wrong-sk", _options);
    std::string data;
    GetObjectRequest req(kBucket, "k");
    GetObjectResponse resp(&data);
    EXPECT_EQ(client.get_object(req, &resp), 403);
    EXPECT_EQ(resp.error().code(), "SignatureDoesNotMatch");
    EXPECT_EQ(count("GetObject"), 3u);
    EXPECT_TRUE(data.empty());
}

// Throttling codes travel in error bodies, which HEAD answers lack: GET shows them.
TEST_F(SdkRetry, ThrottlingPauses) {
    // A Retry-After header of 2 s is waited out even though the base delay is 1000 ms. A SlowDown
    // code without the header waits the 400 ms base delay. A base delay of 0 means no pause. A
    // plain 503 carrying no throttling code is retried at once. Every case takes exactly two
    // GetObject requests.
    struct {
        const char* name;
        const char* faults;
        int rate_retry_delay_ms;
        double min_s;
        double max_s;  // the pause plus the requests' own time on a busy machine
    } cases[] = {
        {"retry_after_2s", R"({"op":"GetObject","status":429,"retry_after":2,"count":1})", 1000,
         2.0, 2.5},
        {"slowdown_without_header_uses_base_delay",
         R"({"op":"GetObject","status":503,"code":"SlowDown","count":1})", 400, 0.4, 0.9},
        {"no_pause_when_base_delay_is_off", R"({"op":"GetObject","status":429,"count":1})", 0, 0.0,
         0.3},
        {"plain_503_is_retried_at_once", R"({"op":"GetObject","status":503,"count":1})", 1000, 0.0,
         0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(_emu.reset_stats());
        ASSERT_TRUE(_emu.set_faults(c.faults));
        _options.retry = 2;
        _options.rate_retry_delay_ms = c.rate_retry_delay_ms;
        Client client("test-ak", "test-sk", _options);
        std::string data;
        GetObjectRequest req(kBucket, "k");
        GetObjectResponse resp(&data);
        auto start = Clock::now();
        EXPECT_EQ(client.get_object(req, &resp), 0);
        EXPECT_EQ(data, "value");
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(elapsed, c.min_s);
        EXPECT_LE(elapsed, c.max_s);
        EXPECT_EQ(count("GetObject"), 2u);
        ASSERT_TRUE(_emu.clear_faults());
    }
}

TEST_F(SdkRetry, LongRetryAfterIsCappedAtTenSeconds) {
    ASSERT_TRUE(_emu.set_faults(R"({"op":"HeadObject","status":429,"retry_after":600,"count":1})"));
    Client client("test-ak", "test-sk", _options);
    HeadObjectResponse resp;
    auto start = Clock::now();
    EXPECT_EQ(head(client, "k", &resp), 0);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(elapsed, 10.0);
    EXPECT_LE(elapsed, 11.6);
}

// Only the first request is delayed by 1500 ms. The 300 ms first-try limit cuts it short, and the
// second attempt succeeds. Elapsed time under 1.4 s shows the first attempt was not waited out.
TEST_F(SdkRetry, FirstAttemptTimeout) {
    ASSERT_TRUE(_emu.set_faults(R"({"op":"HeadObject","delay_ms":1500,"count":1})"));
    _options.retry = 1;
    _options.timeout_ms_first_try = 300;
    Client client("test-ak", "test-sk", _options);
    HeadObjectResponse resp;
    auto start = Clock::now();
    EXPECT_EQ(head(client, "k", &resp), 0);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(elapsed, 1.4);
    EXPECT_EQ(count("HeadObject"), 2u);

    // Without retries the timed-out attempt is the answer.
    ASSERT_TRUE(_emu.set_faults(R"({"op":"HeadObject","delay_ms":1500,"count":1})"));
    // The 300 ms first-try limit still applies, so the single attempt times out. The result is
    // 1001 with curl's own "Timeout was reached" text.
    _options.retry = 0;
    Client impatient("test-ak", "test-sk", _options);
    HeadObjectResponse timed_out;
    EXPECT_EQ(head(impatient, "k", &timed_out), 1001);
    EXPECT_EQ(timed_out.error().code(), "HttpExecuteFailure");
    EXPECT_EQ(timed_out.error().detailed_curl_error(), "Timeout was reached");
}

// Both endpoints fail every HeadObject. With retry 1, two sends go to the primary and then two to
// the backup, and the final 503 is returned.
TEST_F(SdkRetry, BackupEndpointAfterRetriesAreSpent) {
    EmulatorProcess backup;
    ASSERT_TRUE(backup.ok()) << backup.error();
    ASSERT_TRUE(_emu.set_faults(R"({"op":"HeadObject","status":503})"));
    ASSERT_TRUE(backup.set_faults(R"({"op":"HeadObject","status":503})"));
    _options.retry = 1;
    _options.enable_auto_switch_endpoint = true;
    _options.backup_endpoint = backup.url();
    Client client("test-ak", "test-sk", _options);
    HeadObjectResponse resp;
    EXPECT_EQ(head(client, "k", &resp), 503);
    EXPECT_EQ(count("HeadObject"), 2u);
    EXPECT_EQ(backup.stats()["HeadObject"], 2u);

    // A healthy backup answers the request the primary could not.
    ASSERT_TRUE(backup.clear_faults());
    // The primary still fails twice. The healthy backup then answers 404 because "k" was written
    // only to the primary.
    ASSERT_TRUE(_emu.reset_stats());
    HeadObjectResponse from_backup;
    EXPECT_EQ(head(client, "k", &from_backup), 404);  // the backup has no such object
    EXPECT_EQ(count("HeadObject"), 2u);

    // Without the switch the backup is never asked.
    ASSERT_TRUE(backup.reset_stats());
    // A new client with the switch off stops after the primary's 503, and the backup's counters
    // stay at zero.
    _options.enable_auto_switch_endpoint = false;
    Client no_switch("test-ak", "test-sk", _options);
    HeadObjectResponse primary_only;
    EXPECT_EQ(head(no_switch, "k", &primary_only), 503);
    EXPECT_EQ(backup.stats_total(), 0u);
}

// Nothing is listening on the primary address, so its attempts fail without reaching an emulator.
// The backup then succeeds on its first request, which is the only HeadObject counted.
TEST_F(SdkRetry, UnreachableEndpointSwitchesToBackup) {
    _options.endpoint = "127.0.0.1:1";  // nothing listens on port 1
    _options.retry = 1;
    _options.enable_auto_switch_endpoint = true;
    _options.backup_endpoint = _emu.url();
    Client client("test-ak", "test-sk", _options);
    HeadObjectResponse resp;
    EXPECT_EQ(head(client, "k", &resp), 0);
    EXPECT_EQ(count("HeadObject"), 1u);
}

// The stream is positioned at byte 100 before upload. The retried PUT must resend from that
// position, which is why the stored object equals data.substr(100): 300,003 bytes ending in "end".
TEST_F(SdkRetry, RetriedUploadResendsTheBodyFromItsStart) {
    ASSERT_TRUE(_emu.set_faults(R"({"op":"PutObject","status":503,"count":1})"));
    Client client("test-ak", "test-sk", _options);
    const std::string data = std::string(100, '#') + std::string(300000, 'z') + "end";
    MemoryInputStream body(data);
    ASSERT_EQ(body.seek(100), 0);
    PutObjectRequest put(kBucket, "retried");
    put.set_stream(&body);
    PutObjectResponse put_resp;
    ASSERT_EQ(client.put_object(put, &put_resp), 0) << put_resp.error().code();
    EXPECT_EQ(count("PutObject"), 2u);

    std::string got;
    GetObjectRequest get(kBucket, "retried");
    GetObjectResponse get_resp(&got);
    ASSERT_EQ(client.get_object(get, &get_resp), 0);
    EXPECT_EQ(got, data.substr(100));
}

// Every request that carries a body is sent again whole after two retryable failures in a row,
// whether the client gave the body (PutObject, UploadPart, AppendObject) or the request builds it
// anew for each attempt (CompleteMultipartUpload's part list), and on the backup endpoint.
TEST_F(SdkRetry, BodiesAreResentAfterTwoFailuresInARow) {
    // Each fault hits two requests. With retry 2, the third attempt succeeds, so every combination
    // must count exactly three requests of its operation. The counter n gives each combination its
    // own key.
    const char* const faults[] = {R"("status":503,"code":"InternalError")", R"("status":500)",
                                  R"("drop_connection":true)"};
    const std::string part1(5 << 20, 'a');  // the emulator's smallest part but the last
    const std::string part2 = "tail of the upload";
    const char* const ops[] = {"PutObject", "UploadPart", "AppendObject",
                               "CompleteMultipartUpload"};
    _options.retry = 2;
    Client client("test-ak", "test-sk", _options);
    int n = 0;
    for (const char* op : ops) {
        for (const char* fault : faults) {
            const std::string key = std::string(op) + "-" + std::to_string(n++);
            SCOPED_TRACE(key + " " + fault);
            std::string want;
            std::string upload_id;
            std::vector<part_t> parts;
            // The part is recorded even when the upload fails. Its ETag is whatever the response
            // holds at that point.
            auto upload = [&](int number, const std::string& data) {
                UploadPartRequest req(kBucket, key, upload_id, number);
                MemoryInputStream body(data);
                req.set_stream(&body);
                UploadPartResponse resp;
                const int rc = client.upload_part(req, &resp);
                parts.push_back({number, resp.etag()});
                return rc;
            };
            // For the two multipart operations, init and part one happen before stats are reset
            // and faults installed. They are therefore neither faulted nor counted.
            if (std::string(op) != "PutObject" && std::string(op) != "AppendObject") {
                InitMultiUploadRequest init(kBucket, key);
                InitMultiUploadResponse init_resp;
                ASSERT_EQ(client.init_multipart_upload(init, &init_resp), 0);
                upload_id = init_resp.upload_id();
                ASSERT_EQ(upload(1, part1), 0);
                want = part1;
            }
            ASSERT_TRUE(_emu.reset_stats());
            ASSERT_TRUE(
                _emu.set_faults(std::string(R"({"op":")") + op + "\"," + fault + R"(,"count":2})"));
            if (std::string(op) == "PutObject") {
                PutObjectRequest req(kBucket, key);
                MemoryInputStream body(part1);
                req.set_stream(&body);
                PutObjectResponse resp;
                EXPECT_EQ(client.put_object(req, &resp), 0);
                want = part1;
            } else if (std::string(op) == "AppendObject") {
                AppendObjectRequest req(kBucket, key);
                MemoryInputStream body(part2);
                req.set_stream(&body);
                AppendObjectResponse resp;
                EXPECT_EQ(client.append_object(req, &resp), 0);
                want = part2;
            } else {
                EXPECT_EQ(upload(2, part2), 0);
                if (std::string(op) == "UploadPart") {
                    // The UploadPart fault is removed once part two has gone through, before
                    // completion is requested.
                    ASSERT_TRUE(_emu.clear_faults());
                }
                CompleteMultipartUploadRequest req(kBucket, key, upload_id);
                req.set_parts(parts);
                CompleteMultipartUploadResponse resp;
                EXPECT_EQ(client.complete_multipart_upload(req, &resp), 0);
                want += part2;
            }
            EXPECT_EQ(count(op), 3u);
            ASSERT_TRUE(_emu.clear_faults());
            std::string got;
            GetObjectRequest get(kBucket, key);
            GetObjectResponse get_resp(&got);
            ASSERT_EQ(client.get_object(get, &get_resp), 0);
            // Sizes are compared first and the contents through EXPECT_TRUE, so a mismatch does
            // not make gtest print the multi-megabyte strings.
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
        }
    }
}

// The same body goes whole to the backup endpoint once the primary's retries are spent.
TEST_F(SdkRetry, BodiesAreResentToTheBackupEndpoint) {
    // The primary fails every PUT, and the backup fails only its first. With retry 1, this means
    // two sends to each endpoint.
    EmulatorProcess backup;
    ASSERT_TRUE(backup.ok()) << backup.error();
    ASSERT_TRUE(_emu.set_faults(R"({"op":"PutObject","status":503})"));
    ASSERT_TRUE(backup.set_faults(R"({"op":"PutObject","status":500,"count":1})"));
    _options.retry = 1;
    _options.enable_auto_switch_endpoint = true;
    _options.backup_endpoint = backup.url();
    Client client("test-ak", "test-sk", _options);
    const std::string data(300000, 'b');
    MemoryInputStream body(data);
    PutObjectRequest put(kBucket, "to-backup");
    put.set_stream(&body);
    PutObjectResponse resp;
    ASSERT_EQ(client.put_object(put, &resp), 0);
    EXPECT_EQ(count("PutObject"), 2u);
    EXPECT_EQ(backup.stats()["PutObject"], 2u);
    // A reader aimed directly at the backup checks that all 300,000 bytes arrived there intact.
    _options.endpoint = backup.url();
    Client reader("test-ak", "test-sk", _options);
    std::string got;
    GetObjectRequest get(kBucket, "to-backup");
    GetObjectResponse get_resp(&got);
    ASSERT_EQ(reader.get_object(get, &get_resp), 0);
    EXPECT_TRUE(got == data);
}

// The first attempt's 500 error body must not be left in the output string ahead of the retried
// answer. The string must hold exactly "value", and the response must report status 200.
TEST_F(SdkRetry, RetriedGetDoesNotKeepTheFailedAttemptsBody) {
    ASSERT_TRUE(_emu.set_faults(R"({"op":"GetObject","status":500,"count":1})"));
    Client client("test-ak", "test-sk", _options);
    std::string got;
    GetObjectRequest get(kBucket, "k");
    GetObjectResponse resp(&got);
    ASSERT_EQ(client.get_object(get, &resp), 0);
    EXPECT_EQ(got, "value");
    EXPECT_EQ(resp.status_code(), 200);
}

// Every GetObject is delayed 3 s, and another thread cancels the request after 300 ms; both the
// client option and the request flag for cancelling are set. The call returns 1001
// HttpExecuteFailure in under 2 s with one request counted, so no retry follows the cancel.
TEST_F(SdkRetry, ConcurrentCancelStopsRetries) {
    ASSERT_TRUE(_emu.set_faults(R"({"op":"GetObject","delay_ms":3000})"));
    _options.retry = 2;
    _options.client_enable_cancel = true;
    Client client("test-ak", "test-sk", _options);
    std::string data;
    GetObjectRequest req(kBucket, "k");
    req.set_request_cancelable(true);
    GetObjectResponse resp(&data);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.cancel_request(req);
    });
    auto start = Clock::now();
    EXPECT_EQ(client.get_object(req, &resp), 1001);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    canceller.join();
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(resp.error().code(), "HttpExecuteFailure");
    EXPECT_EQ(count("GetObject"), 1u);
}

}  // namespace
}  // namespace zarvo::tov::sdk
