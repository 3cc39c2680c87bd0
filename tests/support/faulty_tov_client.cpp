/*
 * Wraps another ITovClient and forwards each call unchanged unless before, run first with the
 * operation and the key it touches, returns an error; an injected error never reaches the inner
 * client. before applies a hold that parks the thread until released, then a fixed delay, then
 * queued failures, then random ones. Holds are keyed by operation and key, so a test can pause one
 * request, wait for it with wait_held and let it go with release. All state sits under one mutex,
 * with one condition variable waking both parked calls and waiters.
 */
#include "support/faulty_tov_client.h"

#include <thread>

namespace zarvo::tov::test {

using tovfs2::Err;

// The inner client is held by reference and must outlive this wrapper.
FaultyTovClient::FaultyTovClient(tovfs2::ITovClient& inner, uint64_t seed)
    : _inner(inner), _rng(seed) {}

// Releases every hold, then waits until no thread is parked in before, because such threads still
// use _holds entries, _mtx and _cv.
FaultyTovClient::~FaultyTovClient() {
    release_all();
    std::unique_lock lk(_mtx);
    _cv.wait(lk, [&] {
        for (const auto& [key, h] : _holds) {
            if (h.blocked > 0) return false;
        }
        return true;
    });
}

// Overwrites any count still queued for op; queued failures are spent before random ones.
void FaultyTovClient::fail_next(Op op, int err, int times) {
    std::lock_guard lk(_mtx);
    _faults[op].fail_err = err;
    _faults[op].fail_times = times;
}

// A probability of 0 or less disables random failures; 1 or more fails every call, since draws lie
// in [0, 1).
void FaultyTovClient::fail_randomly(Op op, int err, double probability) {
    std::lock_guard lk(_mtx);
    _faults[op].random_err = err;
    _faults[op].random_probability = probability;
}

void FaultyTovClient::add_latency(Op op, std::chrono::milliseconds delay) {
    std::lock_guard lk(_mtx);
    _faults[op].latency = delay;
}

// Only calls that reach the hold check after this are parked.
void FaultyTovClient::hold(Op op, const std::string& key) {
    std::lock_guard lk(_mtx);
    _holds[{op, key}].on = true;
}

// Bumping releases, not just clearing on, frees every thread parked on the pair even if hold is
// set again before they wake.
void FaultyTovClient::release(Op op, const std::string& key) {
    std::lock_guard lk(_mtx);
    Hold& h = _holds[{op, key}];
    h.on = false;
    ++h.releases;
    _cv.notify_all();
}

void FaultyTovClient::release_all() {
    std::lock_guard lk(_mtx);
    for (auto& [key, h] : _holds) {
        h.on = false;
        ++h.releases;
    }
    _cv.notify_all();
}

int FaultyTovClient::held(Op op, const std::string& key) const {
    std::lock_guard lk(_mtx);
    auto it = _holds.find({op, key});
    return it == _holds.end() ? 0 : it->second.blocked;
}

// Creating the entry keeps h valid across the wait; returns true once a call is parked, false on
// timeout.
bool FaultyTovClient::wait_held(Op op, const std::string& key, std::chrono::milliseconds timeout) {
    std::unique_lock lk(_mtx);
    const Hold& h = _holds[{op, key}];
    return _cv.wait_for(lk, timeout, [&] { return h.blocked > 0; });
}

int FaultyTovClient::before(Op op, const std::string& key) {
    std::unique_lock lk(_mtx);
    // std::map keeps the reference valid while other keys are added.
    Hold& h = _holds[{op, key}];
    // Each parked thread waits for the release count to change from what it saw, so one release
    // frees every thread then waiting. The first notify wakes wait_held; the second wakes the
    // destructor.
    if (h.on) {
        const uint64_t seen = h.releases;
        ++h.blocked;
        _cv.notify_all();
        _cv.wait(lk, [&] { return h.releases != seen; });
        --h.blocked;
        _cv.notify_all();
    }
    Faults& f = _faults[op];
    // Sleeps unlocked so other calls proceed; f stays valid because map references survive
    // insertions.
    if (f.latency.count() > 0) {
        auto delay = f.latency;
        lk.unlock();
        std::this_thread::sleep_for(delay);
        lk.lock();
    }
    if (f.fail_times > 0) {
        --f.fail_times;
        return f.fail_err;
    }
    // The generator is drawn from only when a probability is set.
    if (f.random_probability > 0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(_rng) < f.random_probability) {
        return f.random_err;
    }
    return 0;
}

int FaultyTovClient::head_bucket(int* bucket_type) {
    // Bucket-level calls are keyed by the empty string.
    if (int err = before(kHeadBucket, "")) return err;
    return _inner.head_bucket(bucket_type);
}

int FaultyTovClient::create_bucket() {
    if (int err = before(kCreateBucket, "")) return err;
    return _inner.create_bucket();
}

int FaultyTovClient::get_bucket_location(std::string* location) {
    if (int err = before(kGetBucketLocation, "")) return err;
    return _inner.get_bucket_location(location);
}

Err FaultyTovClient::head_object(const std::string& key, tovfs2::ObjectMetaData* meta,
                                 bool& is_dir_obj, bool& is_prefix) {
    // The inner call never runs on an injected error, so the flags are cleared here and meta is
    // left as passed.
    if (int err = before(kHead, key)) {
        is_dir_obj = false;
        is_prefix = false;
        return Err(err, "injected fault: HEAD key=" + key);
    }
    return _inner.head_object(key, meta, is_dir_obj, is_prefix);
}

int FaultyTovClient::list_objects(const std::string& prefix, int max_keys,
                                  const std::string& marker, const char* delimiter,
                                  tovfs2::ListResult* result) {
    // Lists are keyed by prefix exactly as passed.
    if (int err = before(kList, prefix)) return err;
    return _inner.list_objects(prefix, max_keys, marker, delimiter, result);
}

int FaultyTovClient::get_object(const std::string& key, uint64_t offset, uint64_t length,
                                std::string* data) {
    if (int err = before(kGet, key)) return err;
    return _inner.get_object(key, offset, length, data);
}

int FaultyTovClient::get_object(const std::string& key, uint64_t offset, uint64_t length,
                                char* buffer, tovfs2::ObjectMetaData* meta) {
    if (int err = before(kGet, key)) return err;
    return _inner.get_object(key, offset, length, buffer, meta);
}

int FaultyTovClient::put_object(const std::string& key, const std::string& content, unsigned mode,
                                unsigned uid, unsigned gid) {
    if (int err = before(kPut, key)) return err;
    return _inner.put_object(key, content, mode, uid, gid);
}

int FaultyTovClient::put_object(const std::string& key, const char* data, uint64_t size,
                                const tovfs2::ObjectMetaData* meta) {
    if (int err = before(kPut, key)) return err;
    return _inner.put_object(key, data, size, meta);
}

int FaultyTovClient::append_object(const std::string& key, const char* data, uint64_t size,
                                   int64_t offset, int64_t* next_offset,
                                   const tovfs2::ObjectMetaData* meta) {
    if (int err = before(kAppend, key)) return err;
    return _inner.append_object(key, data, size, offset, next_offset, meta);
}

int FaultyTovClient::delete_object(const std::string& key) {
    if (int err = before(kDelete, key)) return err;
    return _inner.delete_object(key);
}

int FaultyTovClient::abort_multipart_upload(const std::string& key, const std::string& upload_id) {
    if (int err = before(kAbortMultipart, key)) return err;
    return _inner.abort_multipart_upload(key, upload_id);
}

int FaultyTovClient::init_multipart_upload(const std::string& key,
                                           const tovfs2::ObjectMetaData* meta,
                                           std::string* upload_id) {
    if (int err = before(kInitMultipart, key)) return err;
    return _inner.init_multipart_upload(key, meta, upload_id);
}

int FaultyTovClient::upload_part(const std::string& key, const std::string& upload_id,
                                 int part_number, const char* data, uint64_t size,
                                 std::string* etag) {
    if (int err = before(kUploadPart, key)) return err;
    return _inner.upload_part(key, upload_id, part_number, data, size, etag);
}

int FaultyTovClient::complete_multipart_upload(
    const std::string& key, const std::string& upload_id,
    const std::vector<std::pair<int, std::string>>& parts, const tovfs2::ObjectMetaData* meta) {
    if (int err = before(kCompleteMultipart, key)) return err;
    return _inner.complete_multipart_upload(key, upload_id, parts, meta);
}

int FaultyTovClient::rename_object(const std::string& src, const std::string& dst) {
    // Renames are keyed by the source name only.
    if (int err = before(kRename, src)) return err;
    return _inner.rename_object(src, dst);
}

}  // namespace zarvo::tov::test
