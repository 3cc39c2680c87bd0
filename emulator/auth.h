// Server-side check of request signatures: rebuilds the canonical request from
// what arrived (path, query, headers), recomputes the HMAC chain with the
// configured secret key and compares. Stateless; called from every server thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "http_types.h"
#include "wire.h"

namespace zarvo::tov::emulator {

// One accepted access key with its secret key and, when set, the security token that
// requests signed with it must carry.
struct AccessKey {
    std::string ak;
    std::string sk;
    std::string token;  // empty: no security token expected
};

struct AuthConfig {
    const std::vector<AccessKey>* keys = nullptr;  // the accepted set
    std::optional<std::time_t> fixed_now;          // test clock for the validity check
};

// What the request asked to be checked: the decoded path and query as received.
struct SignedParts {
    std::string method;
    std::string path;                // percent-decoded
    std::vector<QueryParam> params;  // decoded
};

// Canonical request of the signing scheme for the given signed header names
// (sorted, lower-case); also returns the header list actually found.
std::string canonical_request(const SignedParts& parts, const Request& req,
                              const std::vector<std::string>& signed_names,
                              std::string* found_names);

// hex(HMAC-SHA-256(key, data)).
std::string hmac_sha256_hex(const std::string& key, const std::string& data);

// 0-status ApiError when the request is authentic and fresh, signed with one of the accepted
// keys (whose access key id goes to `signer` when given); 403 otherwise.
ApiError verify_request(const AuthConfig& cfg, const SignedParts& parts, const Request& req,
                        std::string* signer = nullptr);

}  // namespace zarvo::tov::emulator
