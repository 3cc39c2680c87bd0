/*
 * Implements Control: lock-free counters per operation and per HTTP status, plus fault rules and
 * rate limits that arrive as JSON bodies and are consulted by decide() for each store request.
 * set_faults and set_limits parse and validate the whole body into a fresh vector before taking
 * _mtx and swapping it in, so a rejected body leaves the previous rules in force. _active mirrors
 * whether any rule or limit exists, so decide() returns an empty decision without locking when
 * nothing is set. kOpNames is indexed by Op and serves both op_name and op_from_name.
 */
#include "control.h"

#include <json/json.h>

#include <sstream>

namespace zarvo::tov::emulator {

namespace {

// Entries must follow the order of the Op enum; the static_assert below checks only their count.
constexpr const char* kOpNames[] = {
    "HeadBucket",           "PutBucket",           "GetBucketLocation",   "ListObjects",
    "HeadObject",           "GetObject",           "PutObject",           "AppendObject",
    "DeleteObject",         "InitMultipartUpload", "UploadPart",          "CompleteMultipartUpload",
    "AbortMultipartUpload", "RenameObject",        "ListMultipartUploads"};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<size_t>(Op::kCount));

ApiError bad_json(const std::string& why) { return api_error(400, "MalformedJSON", why); }

// strictRoot requires an object or array at the top level. rejectDupKeys refuses a member name
// given twice. Parse messages go to errs.
bool parse_json(const std::string& body, Json::Value* out, std::string* errs) {
    Json::CharReaderBuilder b;
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    std::istringstream in(body);
    return Json::parseFromStream(b, in, out, errs);
}

// Reads the "op" member: a known name or "*".
bool read_op(const Json::Value& v, std::optional<Op>* op, std::string* err) {
    // A missing "op" and "*" both yield nullopt, which matches every operation. An unknown name
    // fails with a message in *err.
    if (!v.isMember("op")) {
        *op = std::nullopt;
        return true;
    }
    if (!v["op"].isString()) {
        *err = "\"op\" must be a string";
        return false;
    }
    std::string name = v["op"].asString();
    if (name == "*") {
        *op = std::nullopt;
        return true;
    }
    *op = op_from_name(name);
    if (!*op) *err = "unknown operation: " + name;
    return op->has_value();
}

// Used only when a rule sets a status but no code.
std::string default_code(int status) {
    switch (status) {
        case 429:
            return "TooManyRequests";
        case 500:
            return "InternalError";
        case 503:
            return "ServiceUnavailable";
        default:
            return "InjectedFault";
    }
}

}  // namespace

// op must be a real operation below Op::kCount, since the index is not checked.
const char* op_name(Op op) { return kOpNames[static_cast<size_t>(op)]; }

// Linear search with exact, case-sensitive comparison, e.g. "GetObject" matches but "getobject"
// does not.
std::optional<Op> op_from_name(const std::string& name) {
    for (size_t i = 0; i < static_cast<size_t>(Op::kCount); ++i) {
        if (name == kOpNames[i]) return static_cast<Op>(i);
    }
    return std::nullopt;
}

// The counter arrays are zeroed explicitly. The fault RNG is seeded from std::random_device.
Control::Control() : _rng(std::random_device{}()) {
    for (auto& c : _counts) c.store(0);
    for (auto& c : _statuses) c.store(0);
}

void Control::count(Op op) {
    // Relaxed ordering suffices because the counters are independent tallies that order no other
    // data.
    _counts[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    _total.fetch_add(1, std::memory_order_relaxed);
}

void Control::count_status(int status) {
    // _statuses has 600 slots, so only 100..599 are counted; other values are dropped.
    if (status < 100 || status >= static_cast<int>(_statuses.size())) return;
    _statuses[static_cast<size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

// Counters are loaded one by one, so while requests run, "total" may not equal the sum of "ops".
// Zero counters are left out. Status keys are decimal strings, e.g. "503".
std::string Control::stats_json(std::uint64_t uploads_in_progress) const {
    Json::Value root;
    root["total"] = static_cast<Json::UInt64>(_total.load());
    root["uploads_in_progress"] = static_cast<Json::UInt64>(uploads_in_progress);
    Json::Value statuses(Json::objectValue);
    for (size_t s = 0; s < _statuses.size(); ++s) {
        std::uint64_t n = _statuses[s].load();
        if (n) statuses[std::to_string(s)] = static_cast<Json::UInt64>(n);
    }
    root["statuses"] = statuses;
    Json::Value ops(Json::objectValue);
    for (size_t i = 0; i < static_cast<size_t>(Op::kCount); ++i) {
        std::uint64_t n = _counts[i].load();
        if (n) ops[kOpNames[i]] = static_cast<Json::UInt64>(n);
    }
    root["ops"] = ops;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, root);
}

// Resets each counter separately; a request counted during the reset may keep its increment.
void Control::reset_stats() {
    for (auto& c : _counts) c.store(0);
    for (auto& c : _statuses) c.store(0);
    _total.store(0);
}

ApiError Control::set_faults(const std::string& body) {
    Json::Value root;
    std::string errs;
    if (!parse_json(body, &root, &errs)) return bad_json("faults: " + errs);
    // A single rule object is wrapped into a one-element array, so both forms share the loop
    // below.
    if (root.isObject()) {
        Json::Value arr(Json::arrayValue);
        arr.append(root);
        root = arr;
    }
    if (!root.isArray()) return bad_json("faults must be a JSON array of rules");
    std::vector<FaultRule> rules;
    for (const auto& v : root) {
        if (!v.isObject()) return bad_json("a fault rule must be an object");
        FaultRule r;
        std::string err;
        if (!read_op(v, &r.op, &err)) return bad_json(err);
        try {
            // jsoncpp throws on members of the wrong type, e.g. a string status; the catch turns
            // that into a 400.
            r.status = v.get("status", 0).asInt();
            r.code = v.get("code", "").asString();
            r.retry_after = v.get("retry_after", 0).asInt();
            if (v.isMember("probability")) r.probability = v["probability"].asDouble();
            if (v.isMember("count")) r.count = v["count"].asInt64();
            r.delay_ms = v.get("delay_ms", 0).asInt();
            r.drop_connection = v.get("drop_connection", false).asBool();
        } catch (const Json::Exception& e) {
            return bad_json(std::string("bad fault rule member: ") + e.what());
        }
        if (r.status != 0 && (r.status < 400 || r.status > 599))
            return bad_json("fault status must be 400..599");
        // count keeps its default -1 (unlimited) only when absent. An explicit count must be at
        // least 0, and a count of 0 never fires.
        if (r.delay_ms < 0 || r.delay_ms > 600000 || r.retry_after < 0 || r.count < -1 ||
            (v.isMember("count") && r.count < 0) ||
            (v.isMember("probability") && (r.probability < 0 || r.probability > 1)))
            return bad_json("fault rule value out of range");
        // A rule must inject at least one effect, or it would match and do nothing.
        if (r.status == 0 && r.delay_ms == 0 && !r.drop_connection)
            return bad_json("a fault rule needs status, delay_ms or drop_connection");
        // E.g. status 503 with no code gets "ServiceUnavailable", and 418 gets "InjectedFault".
        if (r.status && r.code.empty()) r.code = default_code(r.status);
        rules.push_back(std::move(r));
    }
    std::lock_guard lock(_mtx);
    _faults = std::move(rules);
    // Recomputed from both lists so the lock-free check in decide() stays accurate.
    _active = !_faults.empty() || !_limits.empty();
    return {};
}

void Control::clear_faults() {
    std::lock_guard lock(_mtx);
    _faults.clear();
    _active = !_limits.empty();
}

ApiError Control::set_limits(const std::string& body) {
    Json::Value root;
    std::string errs;
    if (!parse_json(body, &root, &errs)) return bad_json("limits: " + errs);
    if (root.isObject()) {
        Json::Value arr(Json::arrayValue);
        arr.append(root);
        root = arr;
    }
    if (!root.isArray()) return bad_json("limits must be a JSON object or array");
    std::vector<Limit> limits;
    // Every new limit starts with a full bucket at the same instant. E.g. qps 10 allows a burst of
    // 10 requests at once.
    auto now = std::chrono::steady_clock::now();
    for (const auto& v : root) {
        if (!v.isObject() || !v["qps"].isNumeric()) return bad_json("a limit needs a numeric qps");
        Limit l;
        std::string err;
        if (!read_op(v, &l.op, &err)) return bad_json(err);
        l.qps = v["qps"].asDouble();
        if (l.qps < 0) return bad_json("qps must not be negative");
        // A qps of 0 drops the entry, so such a limit means no limit.
        if (l.qps == 0) continue;  // 0 means unlimited
        l.tokens = l.qps;
        l.last = now;
        limits.push_back(l);
    }
    std::lock_guard lock(_mtx);
    _limits = std::move(limits);
    _active = !_faults.empty() || !_limits.empty();
    return {};
}

void Control::clear_limits() {
    std::lock_guard lock(_mtx);
    _limits.clear();
    _active = !_faults.empty();
}

// Limits are checked first. The first matching limit without a whole token answers 429 with
// retry-after 1, after earlier matching limits have already spent their token. Otherwise the first
// matching fault rule that fires decides, and later rules are not consulted.
FaultDecision Control::decide(Op op) {
    FaultDecision d;
    if (!_active.load(std::memory_order_relaxed)) return d;
    std::lock_guard lock(_mtx);
    auto now = std::chrono::steady_clock::now();
    // Token buckets of one second's burst; every matching limit takes a token.
    for (auto& l : _limits) {
        if (l.op && *l.op != op) continue;
        double elapsed = std::chrono::duration<double>(now - l.last).count();
        l.last = now;
        // Refill proportional to elapsed time, capped at qps. E.g. qps 10, 2 tokens and 0.3 s
        // elapsed give min(10, 2 + 3) = 5, and this request leaves 4.
        l.tokens = std::min(l.qps, l.tokens + elapsed * l.qps);
        if (l.tokens < 1) {
            d.error = api_error(429, "TooManyRequests", "Request rate exceeds the limit");
            d.retry_after = 1;
            return d;
        }
        l.tokens -= 1;
    }
    for (auto& r : _faults) {
        if (r.op && *r.op != op) continue;
        if (r.count == 0) continue;
        // A rule with a probability fires when the draw falls below it, e.g. 0.25 fires on about a
        // quarter of its matches. Skipped draws do not use up count.
        if (r.probability >= 0) {
            std::uniform_real_distribution<double> dist(0.0, 1.0);
            if (dist(_rng) >= r.probability) continue;
        }
        // Once a limited count reaches 0, the rule no longer matches, and later rules for the same
        // operation can fire.
        if (r.count > 0) --r.count;
        // Delay and dropped connection apply even when the rule sets no status.
        d.delay_ms = r.delay_ms;
        d.drop_connection = r.drop_connection;
        if (r.status) {
            d.error = api_error(r.status, r.code, "Injected fault");
            d.retry_after = r.retry_after;
        }
        return d;
    }
    return d;
}

}  // namespace zarvo::tov::emulator
