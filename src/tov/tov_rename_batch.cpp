// Pipelined batch rename: the pending pairs of a batch go out as rename requests on one event loop
// of the calling thread, at most cfg._rename_max_in_flight in flight, in chunks of that window
// times kRenameChunkWindows to bound memory, every start paced by the one rename limiter that all
// concurrent batches of the process share. A replayed rename of a key already moved answers 404
// and counts as done, which is what makes re-running an interrupted directory rename safe, and
// what lets pairs that ran out of retries on transient answers be sent once more.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "kucsdk/model/common.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/object_responses.h"
#include "tov/tov_client_impl.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Rounds in which pairs whose requests spent their retries on transient answers are sent again.
// Each request already had the client's retries; a batch of tens of thousands under a high
// failure rate would otherwise almost surely leave a few pairs behind and fail the whole rename.
constexpr int kRenameResendRounds = 3;

// Throttling, server-side and transport failures; a 403 or a 4xx is final.
bool is_transient_status(int status) { return status == 429 || (status >= 500 && status != 501); }

int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace

void TovClientImpl::configure_rename_limiter() {
    MutexLock lock(_rename_limiter_mtx);
    const int64_t qps = cfg._rename_qps_limit.load();
    // An unchanged limit keeps the rate the limiter has adapted to.
    if (_rename_qps_configured && qps == _rename_qps_applied) return;
    if (qps < 1) {
        _rename_limiter.reset(0, 0);
    } else {
        sdk::AdaptiveRateConfig adaptive;
        adaptive.min_qps = 1;
        adaptive.max_qps = qps;
        adaptive.initial_qps = 0;
        adaptive.decrease_factor = 0.7;
        adaptive.increase_step = 0;
        adaptive.probe_interval_ms = 250;
        adaptive.cooldown_ms = 1000;
        _rename_limiter.enable_adaptive(adaptive);
    }
    LOG_INFO("rename limiter: qps_limit={} start_qps={}", qps, _rename_limiter.qps());
    _rename_qps_applied = qps;
    _rename_qps_configured = true;
}

int TovClientImpl::rename_batch(std::vector<RenamePair>* pairs, const std::atomic<bool>* cancel) {
    std::vector<size_t> pending;
    for (size_t i = 0; i < pairs->size(); ++i) {
        if ((*pairs)[i].err == 0) pending.push_back(i);
    }
    if (pending.empty()) return static_cast<int>(pairs->size());
    const size_t skipped = pairs->size() - pending.size();

    const int window = std::max(1, cfg._rename_max_in_flight.load());
    const size_t chunk_size = static_cast<size_t>(window) * kRenameChunkWindows;
    const int64_t decreases_before = _rename_limiter.decrease_events();
    const auto start = std::chrono::steady_clock::now();
    size_t failed = 0;

    std::vector<size_t> to_send = pending;
    for (int round = 0; !to_send.empty(); ++round) {
        std::vector<size_t> resend;
        for (size_t at = 0; at < to_send.size(); at += chunk_size) {
            const size_t count = std::min(chunk_size, to_send.size() - at);
            std::vector<sdk::KucRequestContext> contexts(count);
            for (size_t j = 0; j < count; ++j) {
                const RenamePair& pair = (*pairs)[to_send[at + j]];
                contexts[j].request = new sdk::RenameObjectRequest(cfg._bucket, pair.dst, pair.src);
                contexts[j].response = new sdk::RenameObjectResponse();
                contexts[j].is_own = true;
            }
            const int ret = raw_client()->send_request_epoll(
                static_cast<int>(count), contexts.data(), window, cancel, &_rename_limiter);
            if (ret != 0) {
                // Pairs of earlier chunks are marked too: replaying them answers 404, which
                // counts as done, so a later run of the same rename loses nothing.
                const int err = ret == sdk::RET_PARALLEL_COPY_EXIT ? -EINTR : -EIO;
                for (size_t i : pending) (*pairs)[i].err = err;
                LOG_ERROR(
                    "rename batch aborted: bucket={} sent={} chunk_at={} chunk={} ret={} err={} "
                    "cost={}ms",
                    cfg._bucket, pending.size(), at, count, ret, err, ms_since(start));
                return err;
            }
            for (size_t j = 0; j < count; ++j) {
                const sdk::KucResponse& resp = *contexts[j].response;
                if (!resp.is_fail()) {
                    g_metrics.renamed_objects.inc();
                    continue;
                }
                const size_t index = to_send[at + j];
                RenamePair& pair = (*pairs)[index];
                const int status = resp.status_code();
                if (status == 404) {
                    LOG_WARN(
                        "hit 404, treating it as an already applied replay: bucket={} src={} "
                        "dst={} debug_id={}",
                        cfg._bucket, pair.src, pair.dst, resp.debug_id());
                } else if (is_transient_status(status) && round < kRenameResendRounds) {
                    LOG_WARN(
                        "rename failed in batch, sending it again: bucket={} src={} dst={} "
                        "error={} debug_id={} status={} round={}",
                        cfg._bucket, pair.src, pair.dst, resp.error().message(), resp.debug_id(),
                        status, round + 1);
                    resend.push_back(index);
                } else {
                    pair.err = status_to_errno(status);
                    ++failed;
                    LOG_ERROR(
                        "rename failed in batch: bucket={} src={} dst={} error={} debug_id={} "
                        "status={}",
                        cfg._bucket, pair.src, pair.dst, resp.error().message(), resp.debug_id(),
                        status);
                }
            }
        }
        to_send = std::move(resend);
    }

    const int64_t decreases = _rename_limiter.decrease_events() - decreases_before;
    if (decreases > 0) {
        LOG_WARN("rename rate lowered by throttling: bucket={} decreases={} qps_limit={}",
                 cfg._bucket, decreases, _rename_limiter.qps());
    }
    LOG_INFO(
        "rename batch done: bucket={} sent={} chunk_size={} skipped={} failed={} qps_limit={} "
        "cost={}ms",
        cfg._bucket, pending.size(), chunk_size, skipped, failed, _rename_limiter.qps(),
        ms_since(start));
    return static_cast<int>(skipped + failed);
}

}  // namespace zarvo::tov::tovfs2
