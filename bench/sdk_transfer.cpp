// Benchmark driver for bench/sdk-transfer.sh: times a ranged GET of one large object
// into memory and a PUT of the same bytes through the sdk Client, sequential HEAD
// latency, and prints pre-signed URLs for the same transfers so that the script can
// time curl's command-line tool against the same store.
//
// Usage: sdk_transfer ENDPOINT AK SK BUCKET KEY SIZE_BYTES RUNS HEADS
// Output: "name value" lines (seconds, microseconds or URLs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"

using namespace zarvo::tov::sdk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s ENDPOINT AK SK BUCKET KEY SIZE RUNS HEADS\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], ak = argv[2], sk = argv[3], bucket = argv[4],
                      key = argv[5];
    const int64_t size = std::strtoll(argv[6], nullptr, 10);
    const int runs = std::atoi(argv[7]);
    const int heads = std::atoi(argv[8]);
    sdk_set_log_level(SDK_LOG_ERROR);

    ClientOptions options;
    options.endpoint = endpoint;
    options.timeout = 600;
    Client client(ak, sk, options);

    // Touched up front so that page faults are not part of the timed transfers.
    std::vector<char> data(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i)
        data[static_cast<size_t>(i)] = static_cast<char>(i * 131 + 7);
    std::vector<char> sink(static_cast<size_t>(size), 1);

    auto put_once = [&](bool crc) -> double {
        PutObjectRequest req(bucket, key);
        MemoryInputStream body(data.data(), size);
        req.set_stream(&body);
        req.set_calc_crc32_on(crc);
        PutObjectResponse resp;
        auto start = Clock::now();
        int ret = client.put_object(req, &resp);
        double s = seconds_since(start);
        if (ret != 0) {
            std::fprintf(stderr, "put failed: %d %s\n", ret, resp.error().code().c_str());
            std::exit(1);
        }
        return s;
    };
    auto get_once = [&]() -> double {
        GetObjectRequest req(bucket, key);
        req.set_range(0, size - 1);
        MemoryOutputStream out(sink.data(), size);
        GetObjectResponse resp(&out);
        auto start = Clock::now();
        int ret = client.get_object(req, &resp);
        double s = seconds_since(start);
        if (ret != 0 || out.tell() != size) {
            std::fprintf(stderr, "get failed: %d %s (%lld bytes)\n", ret,
                         resp.error().code().c_str(), static_cast<long long>(out.tell()));
            std::exit(1);
        }
        return s;
    };

    double best_put = 1e9, best_put_nocrc = 1e9, best_get = 1e9;
    for (int i = 0; i < runs; ++i) {
        best_put_nocrc = std::min(best_put_nocrc, put_once(false));
        best_put = std::min(best_put, put_once(true));
        best_get = std::min(best_get, get_once());
    }
    if (std::memcmp(data.data(), sink.data(), static_cast<size_t>(size)) != 0) {
        std::fprintf(stderr, "downloaded bytes differ from the uploaded ones\n");
        return 1;
    }

    // Sequential HEADs: with the default options every request opens a new connection;
    // with the handle pool the connections are kept.
    auto head_latency_us = [&](Client& c) -> double {
        HeadObjectRequest warm_req(bucket, key);
        HeadObjectResponse warm;
        c.head_object(warm_req, &warm);
        auto start = Clock::now();
        for (int i = 0; i < heads; ++i) {
            HeadObjectRequest req(bucket, key);
            HeadObjectResponse resp;
            if (c.head_object(req, &resp) != 0) {
                std::fprintf(stderr, "head failed\n");
                std::exit(1);
            }
        }
        return seconds_since(start) * 1e6 / std::max(heads, 1);
    };
    double head_us = head_latency_us(client);
    ClientOptions pooled_options = options;
    pooled_options.is_use_curl_pool = true;
    Client pooled(ak, sk, pooled_options);
    double head_pooled_us = head_latency_us(pooled);

    GetObjectRequest get_url_req(bucket, key);
    PutObjectRequest put_url_req(bucket, key);
    std::printf("sdk_put_s %.6f\n", best_put);
    std::printf("sdk_put_nocrc_s %.6f\n", best_put_nocrc);
    std::printf("sdk_get_s %.6f\n", best_get);
    std::printf("sdk_head_us %.1f\n", head_us);
    std::printf("sdk_head_pooled_us %.1f\n", head_pooled_us);
    std::printf("get_url %s\n", client.generate_url(get_url_req, 3600).c_str());
    std::printf("put_url %s\n", client.generate_url(put_url_req, 3600).c_str());
    return 0;
}
