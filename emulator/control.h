// Test and benchmark controls: per-operation request counters, injected faults
// (errors, delays, dropped connections) and per-operation rate limits that answer
// 429 like the real store's throttling. Shared by all server threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api_error.h"

namespace zarvo::tov::emulator {

enum class Op {
    kHeadBucket,
    kPutBucket,
    kGetBucketLocation,
    kListObjects,
    kHeadObject,
    kGetObject,
    kPutObject,
    kAppendObject,
    kDeleteObject,
    kInitMultipartUpload,
    kUploadPart,
    kCompleteMultipartUpload,
    kAbortMultipartUpload,
    kRenameObject,
    kListMultipartUploads,
    kCount,
};

const char* op_name(Op op);
std::optional<Op> op_from_name(const std::string& name);

// What the controls decided for one request before it is carried out.
struct FaultDecision {
    int delay_ms = 0;
    bool drop_connection = false;
    ApiError error;       // non-zero status: answer this instead of running the request
    int retry_after = 0;  // seconds, sent as "retry-after" with the error when > 0
};

class Control {
  public:
    Control();

    void count(Op op);
    // One answer sent to a client with this HTTP status (100..599; others ignored).
    void count_status(int status);
    // The counters as one JSON object; `uploads_in_progress` is the multipart
    // state's own figure, reported beside them.
    std::string stats_json(std::uint64_t uploads_in_progress) const;
    void reset_stats();

    // Replace the rules with a JSON array (or one object); 400 on malformed input.
    ApiError set_faults(const std::string& body);
    void clear_faults();
    ApiError set_limits(const std::string& body);
    void clear_limits();

    FaultDecision decide(Op op);

  private:
    struct FaultRule {
        std::optional<Op> op;  // nullopt: every operation
        int status = 0;
        std::string code;
        int retry_after = 0;
        double probability = -1;  // < 0: not probabilistic
        long count = -1;          // < 0: unlimited
        int delay_ms = 0;
        bool drop_connection = false;
    };
    struct Limit {
        std::optional<Op> op;
        double qps = 0;
        double tokens = 0;
        std::chrono::steady_clock::time_point last;
    };

    std::array<std::atomic<std::uint64_t>, static_cast<size_t>(Op::kCount)> _counts;
    std::atomic<std::uint64_t> _total{0};
    // Answers by HTTP status, indexed by the status itself (lock-free like _counts).
    std::array<std::atomic<std::uint64_t>, 600> _statuses;

    std::mutex _mtx;
    std::vector<FaultRule> _faults;    // guarded by _mtx
    std::vector<Limit> _limits;        // guarded by _mtx
    std::mt19937_64 _rng;              // guarded by _mtx
    std::atomic<bool> _active{false};  // any fault or limit set; lets the hot path skip _mtx
};

}  // namespace zarvo::tov::emulator
