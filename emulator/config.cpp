/*
 * Turns the tov-emulator command line into an EmulatorConfig and holds the name and key rules used
 * to validate buckets and objects. parse_args walks argv once, accepting both "--opt value" and
 * "--opt=value". It writes most options straight into cfg, but collects --ak, --sk and --token in
 * separate lists that are paired by position only after every argument is read. parse_listen and
 * parse_bucket reject malformed values, so the caller can quote the offending text in its error.
 * usage_text documents the same options and the unsigned control interface.
 */
#include "config.h"

#include "wire.h"

namespace zarvo::tov::emulator {

namespace {

// Upper bound enforced by is_valid_object_key.
constexpr size_t kMaxKeyLength = 1024;
constexpr int kMaxThreads = 64;
// 600000 ms, the upper bound of --latency-ms; --threads is bounded by kMaxThreads.
constexpr int kMaxLatencyMs = 600000;

// The last colon splits host from port, so "[::1]:8080" gives host "[::1]", then "::1" once the
// brackets are stripped, and port 8080. A leading colon (empty host) is rejected. Port 0 passes,
// and usage_text says it picks a free port.
bool parse_listen(const std::string& text, EmulatorConfig* cfg) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto port = parse_u64(text.substr(colon + 1));
    if (!port || *port > 65535 || host.empty()) return false;
    cfg->host = host;
    cfg->port = static_cast<std::uint16_t>(*port);
    return true;
}

// Without a colon, the whole text is the name and the type is flat. E.g. "logs:hierarchy" gives
// name "logs" with kHierarchy. On false, *bucket may already be partly filled.
bool parse_bucket(const std::string& text, BucketSpec* bucket) {
    size_t colon = text.find(':');
    bucket->name = text.substr(0, colon);
    std::string type = colon == std::string::npos ? "flat" : text.substr(colon + 1);
    if (type == "flat") {
        bucket->type = BucketType::kFlat;
    } else if (type == "hierarchy") {
        bucket->type = BucketType::kHierarchy;
    } else if (type == "hierarchy_xh") {
        bucket->type = BucketType::kHierarchyXh;
    } else {
        return false;
    }
    return is_valid_bucket_name(bucket->name);
}

}  // namespace

// Length 3..63, only lower-case ASCII letters, digits and '-', and no '-' at either end. E.g.
// "my-bucket" passes; "-ab" and "My" fail.
bool is_valid_bucket_name(const std::string& name) {
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return name.front() != '-' && name.back() != '-';
}

// Each segment between slashes is compared with "..", and compare returns 0 only for an exact
// match. So "a/../b" and ".." fail, while "a/..b" and "a//b" (an empty segment) pass.
bool is_valid_object_key(const std::string& key) {
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    size_t start = 0;
    while (true) {
        size_t pos = key.find('/', start);
        // When no further '/' exists, npos makes the compared segment run to the end of the key.
        if (key.compare(start, pos == std::string::npos ? std::string::npos : pos - start, "..") ==
            0)
            return false;
        if (pos == std::string::npos) return true;
        start = pos + 1;
    }
}

std::string usage_text() {
    return "usage: tov-emulator --listen HOST:PORT --ak AK --sk SK [--token TOKEN]\n"
           "                   [--ak AK --sk SK [--token TOKEN]]...\n"
           "                   [--bucket NAME[:flat|:hierarchy|:hierarchy_xh]]...\n"
           "                   [--region REGION] [--data-dir DIR] [--threads N]\n"
           "                   [--latency-ms N]\n"
           "\n"
           "A local server of the TOV object store protocol.\n"
           "\n"
           "  --listen HOST:PORT  address to serve; port 0 picks a free one. When ready,\n"
           "                      prints one line 'listening on HOST:PORT'\n"
           "  --ak AK, --sk SK    an accepted access key id and its secret key; repeat\n"
           "                      both to accept several keys (the n-th --sk belongs to\n"
           "                      the n-th --ak)\n"
           "  --token TOKEN       requests signed with the n-th key must carry the n-th\n"
           "                      --token (keys without one need none)\n"
           "  --bucket NAME[:T]   a bucket that exists at start (type flat by default)\n"
           "  --region REGION     answer of the bucket location request (default " +
           std::string(kDefaultRegion) +
           ")\n"
           "  --data-dir DIR      keep buckets and objects in DIR across restarts\n"
           "                      (default: in memory only)\n"
           "  --threads N         server threads (default 2)\n"
           "  --latency-ms N      answer every store request N ms after it was read, as a\n"
           "                      store that far away would (default 0); other\n"
           "                      connections are served meanwhile, and the control\n"
           "                      interface below answers at once\n"
           "  --now EPOCH         testing only: check signature times against this fixed\n"
           "                      clock (seconds since 1970) instead of the system clock\n"
           "  -h, --help          this text\n"
           "\n"
           "Loopback clients may use the unsigned control interface:\n"
           "  GET /_emu/stats, POST /_emu/stats/reset, PUT|DELETE /_emu/faults,\n"
           "  PUT|DELETE /_emu/limits, PUT /_emu/keys (a JSON array of\n"
           "  {\"ak\", \"sk\", \"token\"} that replaces the accepted keys).\n"
           "The stats count requests per operation (\"ops\"), answers per HTTP status\n"
           "(\"statuses\": every answer to a store request, refused and injected ones\n"
           "included; /_emu answers are not counted) and the multipart uploads neither\n"
           "completed nor aborted (\"uploads_in_progress\").\n"
           "SIGTERM and SIGINT stop the server.\n";
}

// Options are handled in order. "-h"/"--help" returns kHelp at once, but only if no earlier
// argument already failed. Any word not starting with "--" is an error.
ParseResult parse_args(int argc, const char* const* argv, EmulatorConfig* cfg, std::string* error) {
    bool have_listen = false;
    std::vector<std::string> aks;
    std::vector<std::string> sks;
    std::vector<std::string> tokens;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return ParseResult::kHelp;
        std::string value;
        size_t eq = arg.find('=');
        // The "=" form allows an empty value, e.g. "--region=", which the per-option checks then
        // refuse where emptiness matters.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return ParseResult::kError;
            }
            // The next argv entry is taken as the value whatever it looks like, so "--ak --sk"
            // makes "--sk" the access key.
            value = argv[++i];
        } else {
            *error = "unexpected argument: " + arg;
            return ParseResult::kError;
        }
        if (arg == "--listen") {
            if (!parse_listen(value, cfg)) {
                *error = "invalid --listen value (want HOST:PORT): " + value;
                return ParseResult::kError;
            }
            have_listen = true;
        } else if (arg == "--ak") {
            // Keys, secrets and tokens are only collected here; pairing them needs the full lists.
            aks.push_back(value);
        } else if (arg == "--sk") {
            sks.push_back(value);
        } else if (arg == "--token") {
            tokens.push_back(value);
        } else if (arg == "--bucket") {
            BucketSpec bucket;
            if (!parse_bucket(value, &bucket)) {
                *error =
                    "invalid --bucket value (want NAME[:flat|:hierarchy|:hierarchy_xh], "
                    "NAME of 3-63 lower-case letters, digits or '-'): " +
                    value;
                return ParseResult::kError;
            }
            // Repeated bucket names are not rejected here.
            cfg->buckets.push_back(bucket);
        } else if (arg == "--region") {
            if (value.empty()) {
                *error = "--region must not be empty";
                return ParseResult::kError;
            }
            cfg->region = value;
        } else if (arg == "--data-dir") {
            if (value.empty()) {
                *error = "--data-dir must not be empty";
                return ParseResult::kError;
            }
            cfg->data_dir = value;
        } else if (arg == "--threads") {
            auto n = parse_u64(value);
            if (!n || *n < 1 || *n > kMaxThreads) {
                *error =
                    "invalid --threads value (1.." + std::to_string(kMaxThreads) + "): " + value;
                return ParseResult::kError;
            }
            cfg->threads = static_cast<int>(*n);
        } else if (arg == "--latency-ms") {
            auto n = parse_u64(value);
            if (!n || *n > kMaxLatencyMs) {
                *error = "invalid --latency-ms value (0.." + std::to_string(kMaxLatencyMs) +
                         "): " + value;
                return ParseResult::kError;
            }
            cfg->latency_ms = static_cast<int>(*n);
        } else if (arg == "--now") {
            auto n = parse_u64(value);
            if (!n) {
                *error = "invalid --now value (seconds since 1970): " + value;
                return ParseResult::kError;
            }
            // Any unsigned number is accepted and cast to time_t; it replaces the system clock
            // only for signature checks.
            cfg->fixed_now = static_cast<std::time_t>(*n);
        } else {
            *error = "unknown option: " + arg;
            return ParseResult::kError;
        }
    }
    if (!have_listen) {
        *error = "--listen HOST:PORT is required";
        return ParseResult::kError;
    }
    if (aks.empty() || sks.empty()) {
        *error = "--ak and --sk are required";
        return ParseResult::kError;
    }
    // Pairing is by position among each option's own occurrences, not by where the options sit on
    // the line. E.g. "--ak A --sk a --ak B --sk b --token t" gives A the token t and leaves B with
    // an empty token, meaning none is required.
    if (aks.size() != sks.size() || tokens.size() > aks.size()) {
        *error = "each --ak needs one --sk, and there may be no more --token than --ak";
        return ParseResult::kError;
    }
    // Cleared so the accepted set is exactly what this command line lists.
    cfg->keys.clear();
    for (size_t i = 0; i < aks.size(); ++i) {
        if (aks[i].empty() || sks[i].empty()) {
            *error = "--ak and --sk must not be empty";
            return ParseResult::kError;
        }
        // Two keys with the same access key id would make the signer ambiguous, so a repeat is an
        // error.
        for (const auto& k : cfg->keys) {
            if (k.ak == aks[i]) {
                *error = "--ak given twice: " + aks[i];
                return ParseResult::kError;
            }
        }
        cfg->keys.push_back({aks[i], sks[i], i < tokens.size() ? tokens[i] : std::string()});
    }
    return ParseResult::kRun;
}

}  // namespace zarvo::tov::emulator
