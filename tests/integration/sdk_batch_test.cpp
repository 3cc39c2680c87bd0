// Small batches over the multi interface and concurrent use of one Client from many
// threads, against the emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"
#include "support/emulator_process.h"

namespace zarvo::tov::sdk {
namespace {

using test::EmulatorProcess;

constexpr const char* kBucket = "test-bucket";

class SdkBatch : public ::testing::Test {
  protected:
    // Stores obj0 to obj9, where obj i has i+1 bytes. Stats are then reset, so each count covers
    // only the test's own requests.
    void SetUp() override {
        sdk_set_log_level(SDK_LOG_ERROR);
        ASSERT_TRUE(_emu.ok()) << _emu.error();
        _options.endpoint = _emu.url();
        _client = std::make_unique<Client>("test-ak", "test-sk", _options);
        for (int i = 0; i < 10; ++i) {
            PutObjectRequest put(kBucket, "obj" + std::to_string(i));
            MemoryInputStream body(std::string(i + 1, 'x'));
            put.set_stream(&body);
            PutObjectResponse resp;
            ASSERT_EQ(_client->put_object(put, &resp), 0);
        }
        ASSERT_TRUE(_emu.reset_stats());
    }

    // n HEAD slots; even slots name existing objects, odd ones missing keys.
    std::vector<KucRequestContext> heads(int n) {
        std::vector<KucRequestContext> ctx(n);
        for (int i = 0; i < n; ++i) {
            // Even slots take keys obj0, obj2 and so on through i%10, with content length i%10+1;
            // odd slots get missing keys, which answer 404.
            std::string key =
                i % 2 == 0 ? "obj" + std::to_string(i % 10) : "missing" + std::to_string(i);
            ctx[i].request = new HeadObjectRequest(kBucket, key);
            ctx[i].response = new HeadObjectResponse();
            // Marks the slot as holding the request and response allocated just above.
            ctx[i].is_own = true;
        }
        return ctx;
    }

    uint64_t head_count() { return _emu.stats()["HeadObject"]; }

    EmulatorProcess _emu;
    ClientOptions _options;
    std::unique_ptr<Client> _client;
};

TEST_F(SdkBatch, BatchSettlesEverySlot) {
    struct {
        int n;
        int max_parallel;
    } cases[] = {{1, 0}, {2, 0}, {20, 3}, {25, 0}, {7, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ASSERT_TRUE(_emu.reset_stats());
        auto ctx = heads(c.n);
        ASSERT_EQ(_client->send_request(c.n, ctx.data(), c.max_parallel, nullptr), 0);
        for (int i = 0; i < c.n; ++i) {
            auto* resp = static_cast<HeadObjectResponse*>(ctx[i].response);
            if (i % 2 == 0) {
                EXPECT_TRUE(resp->is_ok()) << i;
                EXPECT_EQ(resp->meta().content_length(), i % 10 + 1) << i;
            } else {
                EXPECT_EQ(resp->status_code(), 404) << i;
            }
        }
        // Exactly n HEADs shows the 404s were not retried.
        EXPECT_EQ(head_count(), static_cast<uint64_t>(c.n));
    }
}

TEST_F(SdkBatch, BatchRetriesServerErrorsOnly) {
    _options.retry = 2;
    Client client("test-ak", "test-sk", _options);
    // The first three HEADs fail with 503. With retry set to 2 each is retried until it succeeds,
    // so 6 slots cost 6 + 3 = 9 requests.
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"HeadObject","status":503,"count":3}])"));
    auto ctx = heads(6);
    ASSERT_EQ(client.send_request(6, ctx.data(), 2, nullptr), 0);
    for (auto& slot : ctx) EXPECT_LT(slot.response->status_code(), 500);
    EXPECT_EQ(head_count(), 9u);

    // 403 is not retried in a batch, and a spent budget settles the slot with its status.
    ASSERT_TRUE(_emu.reset_stats());
    // With one slot at a time, slot 0 gets the 403 and is not retried (1 request). Slot 1 gets 500
    // every time and uses both retries (3 requests), which makes 4.
    ASSERT_TRUE(_emu.set_faults(R"([{"op":"HeadObject","status":403,"count":1},
                                    {"op":"HeadObject","status":500}])"));
    auto failing = heads(2);
    ASSERT_EQ(client.send_request(2, failing.data(), 1, nullptr), 0);
    EXPECT_EQ(failing[0].response->status_code(), 403);
    EXPECT_EQ(failing[1].response->status_code(), 500);
    EXPECT_EQ(head_count(), 4u);
}

TEST_F(SdkBatch, BatchCancelledMidwayReturnsAbandoned) {
    // Each HEAD takes 200 ms, and the batch runs two at a time. Stopping at 300 ms must end the
    // 12-slot batch, which would need about 1.2 s, in under a second.
    ASSERT_TRUE(_emu.set_faults(R"({"op":"HeadObject","delay_ms":200})"));
    const int n = 12;
    auto ctx = heads(n);
    std::atomic<bool> stop{false};
    std::thread canceller([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    auto start = std::chrono::steady_clock::now();
    int ret = _client->send_request(n, ctx.data(), 2, &stop);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    canceller.join();
    EXPECT_EQ(ret, 1011);
    EXPECT_LT(elapsed, 1.0);
    int settled = 0, abandoned = 0;
    for (int i = 0; i < n; ++i) {
        KucResponse* resp = ctx[i].response;
        if (resp->error().code() == "BatchAbandoned") {
            ++abandoned;
            EXPECT_EQ(resp->status_code(), 1011);
            EXPECT_EQ(resp->error().message(), "request not sent in batch");
            EXPECT_EQ(resp->error().request_id(), ctx[i].request->request_id());
        } else {
            ++settled;
        }
    }
    // The first pair finishes at about 200 ms, before the stop, so at least two slots settle.
    EXPECT_GE(settled, 2);
    EXPECT_GE(abandoned, n - 6);
    EXPECT_EQ(settled + abandoned, n);
}

TEST_F(SdkBatch, BatchBuildFailureFailsTheUnsettledSlots) {
    std::vector<KucRequestContext> ctx(3);
    // The "a/../b" key makes building fail. The test expects 1007 for all three slots, including
    // the well-formed ones on either side.
    HeadObjectRequest good(kBucket, "obj0"), bad(kBucket, "a/../b"), later(kBucket, "obj2");
    HeadObjectResponse r0, r1, r2;
    KucRequest* reqs[] = {&good, &bad, &later};
    KucResponse* resps[] = {&r0, &r1, &r2};
    for (int i = 0; i < 3; ++i) {
        ctx[i].request = reqs[i];
        ctx[i].response = resps[i];
    }
    EXPECT_EQ(_client->send_request(3, ctx.data(), 3, nullptr), 1007);
    for (KucResponse* r : {static_cast<KucResponse*>(&r0), static_cast<KucResponse*>(&r1),
                           static_cast<KucResponse*>(&r2)}) {
        EXPECT_EQ(r->error().code(), "BuildRequestFailure");
        EXPECT_EQ(r->status_code(), 1007);
    }
}

TEST_F(SdkBatch, ConcurrentRequestsShareOneClient) {
    // Setting this option here does not change _client, which SetUp already built with the earlier
    // options.
    _options.is_use_curl_pool = false;
    const int threads = 6, per_thread = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
                // The key prefix makes each body distinct, and i*37 varies its length, so a
                // mixed-up GET would fail the comparison.
                const std::string data = key + std::string(static_cast<size_t>(i * 37), 'd');
                PutObjectRequest put(kBucket, key);
                MemoryInputStream body(data);
                put.set_stream(&body);
                PutObjectResponse put_resp;
                if (_client->put_object(put, &put_resp) != 0) ++failures;
                std::string got;
                GetObjectRequest get(kBucket, key);
                GetObjectResponse get_resp(&got);
                if (_client->get_object(get, &get_resp) != 0 || got != data) ++failures;
                auto ctx = heads(2);
                if (_client->send_request(2, ctx.data(), 0, nullptr) != 0 ||
                    !ctx[0].response->is_ok()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // The 150 puts are counted alone, because SetUp reset the stats after its own 10 puts.
    EXPECT_EQ(_emu.stats()["PutObject"], static_cast<uint64_t>(threads * per_thread));
}

TEST_F(SdkBatch, ConcurrentRequestsWithHandlePool) {
    _options.is_use_curl_pool = true;
    Client pooled("test-ak", "test-sk", _options);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                HeadObjectRequest req(kBucket, "obj" + std::to_string(i % 10));
                HeadObjectResponse resp;
                if (pooled.head_object(req, &resp) != 0) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads of 30 HEADs each give exactly 120 requests, so none was retried or lost.
    EXPECT_EQ(head_count(), 120u);
}

}  // namespace
}  // namespace zarvo::tov::sdk
