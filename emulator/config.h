// Command line of tov-emulator: parsed once in main() before the server starts.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "auth.h"
#include "disk_store.h"

namespace zarvo::tov::emulator {

constexpr char kDefaultRegion[] = "tov-local-1";

struct BucketSpec {
    std::string name;
    BucketType type = BucketType::kFlat;
};

struct EmulatorConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::vector<AccessKey> keys;  // accepted at start; PUT /_emu/keys replaces them
    std::vector<BucketSpec> buckets;
    std::string region = kDefaultRegion;
    std::string data_dir;  // empty: memory only
    int threads = 2;
    int latency_ms = 0;  // every store answer waits this long (a store that is far away)
    std::optional<std::time_t> fixed_now;  // test-only clock for signature times
};

enum class ParseResult { kRun, kHelp, kError };

ParseResult parse_args(int argc, const char* const* argv, EmulatorConfig* cfg, std::string* error);
std::string usage_text();

bool is_valid_bucket_name(const std::string& name);
// Non-empty, at most 1024 bytes, and no '/'-separated segment is "..".
bool is_valid_object_key(const std::string& key);

}  // namespace zarvo::tov::emulator
