/*
 * Keeps a process-wide count of part uploads under way and a progress counter, both relaxed
 * atomics; each UploadInFlight adds one when built, and its end() takes it back and bumps
 * progress.
 */
#include "data/write_wait.h"

#include <atomic>

namespace zarvo::tov::tovfs2 {

namespace {

std::atomic<int64_t> g_uploads_in_flight{0};
std::atomic<uint64_t> g_write_progress{0};

}  // namespace

int64_t write_uploads_in_flight() { return g_uploads_in_flight.load(std::memory_order_relaxed); }

uint64_t write_progress() { return g_write_progress.load(std::memory_order_relaxed); }

void note_write_progress() { g_write_progress.fetch_add(1, std::memory_order_relaxed); }

UploadInFlight::UploadInFlight() { g_uploads_in_flight.fetch_add(1, std::memory_order_relaxed); }

void UploadInFlight::end() {
    // The flag makes end() act once, so an explicit end() followed by the destructor's call
    // subtracts only one.
    if (!_counted) return;
    _counted = false;
    g_uploads_in_flight.fetch_sub(1, std::memory_order_relaxed);
    note_write_progress();
}

}  // namespace zarvo::tov::tovfs2
