// How TovClientImpl sends one request: the shared send/log/map wrapper and the small rules every
// operation file of the client uses. Included by the client's own sources only.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "kucsdk/model/kuc_response.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "tov/tov_client_impl.h"

namespace zarvo::tov::tovfs2 {

inline int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// What one request came to, for the operation's log lines and its own error mapping.
struct RequestOutcome {
    const sdk::KucResponse& resp;
    int ret;       // the sdk call's return code
    int64_t cost;  // wall time in whole milliseconds
};

// For operations that report no slow requests.
inline constexpr auto kNoSlowLog = [](const RequestOutcome&) {};

// Objects the mount creates (a PUT, a multipart upload at its initiation, the first append)
// carry the configured storage class; the store keeps it for the object's life, so later
// appends and parts send none.
inline void set_upload_storage_class(sdk::ObjectMetaData& meta) {
    if (!cfg._storage_class.empty()) meta.set_storage_class(cfg._storage_class);
}

// Passes `rc` through; a success counts `bytes` as written to the store.
inline int count_written(uint64_t bytes, int rc) {
    if (rc == 0) g_metrics.store_written_bytes.inc(bytes);
    return rc;
}

// Passes `rc` through; a success ends one multipart upload in progress.
inline int count_upload_ended(int rc) {
    if (rc == 0) g_metrics.uploads_in_progress.add(-1);
    return rc;
}

// One DEBUG line per request: operation, key, start and cost.
void trace_request(const RequestName& name, std::chrono::steady_clock::time_point start,
                   int status);

template <typename Send, typename OnFail, typename OnSlow>
int TovClientImpl::run(const RequestName& name, const sdk::KucResponse& resp, Send&& send,
                       OnFail&& on_fail, OnSlow&& on_slow, SlowCheck slow_check) {
    const auto start = std::chrono::steady_clock::now();
    int ret = send(*raw_client());  // the client reference is dropped with the call
    const RequestOutcome out{resp, ret, elapsed_ms(start)};
    trace_request(name, start, resp.status_code());
    const bool slow = out.cost > SLOW_THRESHOLD_MS &&
                      g_log_level.load(std::memory_order_relaxed) >= LOG_LEVEL_WARN;

    if (slow_check == SlowCheck::kBeforeFailure && slow) on_slow(out);
    if (out.ret != 0 || resp.is_fail()) {
        if constexpr (std::is_void_v<std::invoke_result_t<OnFail&, const RequestOutcome&>>) {
            on_fail(out);
            return status_to_errno(resp.status_code());
        } else {
            return on_fail(out);
        }
    }
    if (slow_check == SlowCheck::kOnSuccess && slow) on_slow(out);
    return 0;
}

}  // namespace zarvo::tov::tovfs2
