// tov-rename-tool: renames every object below a prefix with the client library's pipelined batch
// (one request per object, WINDOW in flight on one event loop, no rate limit), as the reference
// side of the directory-rename benchmark.
//
//   tov-rename-tool ENDPOINT AK SK BUCKET SRC_PREFIX DST_PREFIX WINDOW [SDK_LOG_FILE]
//
// Prints "renamed=N failed=F list_ms=L rename_ms=T qps=Q"; only the renames are timed. With
// SDK_LOG_FILE the library logs there at INFO (its batch summary carries the peak in flight).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/tov/request/bucket_requests.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/bucket_responses.h"
#include "kucsdk/tov/response/object_responses.h"
#include "kucsdk/util/log_util.h"

namespace sdk = zarvo::tov::sdk;
using Clock = std::chrono::steady_clock;

namespace {

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

bool list_all(sdk::Client& c, const std::string& bucket, const std::string& prefix,
              std::vector<std::string>* keys) {
    std::string marker;
    for (;;) {
        sdk::ListObjectsRequest req(bucket);
        req.set_prefix(prefix);
        req.set_max_keys(1000);
        req.set_marker(marker);
        sdk::ListObjectsResponse resp;
        if (c.list_objects(req, &resp) != 0 || !resp.is_ok()) {
            std::fprintf(stderr, "list %s failed: status %d\n", prefix.c_str(), resp.status_code());
            return false;
        }
        for (const auto& s : resp.contents()) keys->push_back(s.key);
        if (!resp.is_truncated()) return true;
        marker = resp.next_marker();
        if (marker.empty() && !resp.contents().empty()) marker = resp.contents().back().key;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: tov-rename-tool ENDPOINT AK SK BUCKET SRC_PREFIX DST_PREFIX WINDOW "
                     "[SDK_LOG_FILE]\n");
        return 2;
    }
    const std::string endpoint = argv[1];
    const std::string bucket = argv[4];
    const std::string src = argv[5];
    const std::string dst = argv[6];
    const int window = std::atoi(argv[7]);
    if (argc > 8) {
        sdk::sdk_set_log_filename(argv[8]);
        sdk::sdk_set_log_level(sdk::SDK_LOG_INFO);
    } else {
        sdk::sdk_set_log_level(sdk::SDK_LOG_ERROR);
    }
    sdk::ClientOptions options;
    options.endpoint = endpoint.find("://") == std::string::npos ? "http://" + endpoint : endpoint;
    sdk::Client client(argv[2], argv[3], options);

    auto t0 = Clock::now();
    std::vector<std::string> keys;
    if (!list_all(client, bucket, src, &keys)) return 1;
    const int64_t list_ms = ms_since(t0);

    std::vector<sdk::KucRequestContext> ctx(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        ctx[i].request =
            new sdk::RenameObjectRequest(bucket, dst + keys[i].substr(src.size()), keys[i]);
        ctx[i].response = new sdk::RenameObjectResponse();
        ctx[i].is_own = true;
    }
    t0 = Clock::now();
    const int ret = client.send_request_epoll(static_cast<int>(ctx.size()), ctx.data(), window,
                                              nullptr, nullptr);
    const int64_t rename_ms = ms_since(t0);
    size_t failed = 0;
    for (const auto& c : ctx) failed += c.response->is_fail();
    std::printf("renamed=%zu failed=%zu list_ms=%lld rename_ms=%lld qps=%.0f\n",
                keys.size() - failed, failed, static_cast<long long>(list_ms),
                static_cast<long long>(rename_ms),
                keys.size() * 1000.0 / static_cast<double>(rename_ms > 0 ? rename_ms : 1));
    return ret == 0 && failed == 0 ? 0 : 1;
}
