/*
 * Checks a request's signature for the emulator. verify_request takes the authorization string
 * from the Authorization header or, for a pre-signed URL, from a query parameter, and splits it
 * into six slash-separated fields. It then looks up the access key and checks the time window,
 * that signed headers cover the request, and the security token. Last, it rebuilds the text with
 * canonical_request and compares a two-step HMAC-SHA256 chain in constant time. Every refusal is a
 * 403 ApiError.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

namespace zarvo::tov::emulator {

namespace {

constexpr char kAuthPrefix[] = "kuc-auth-v1";
constexpr char kTokenName[] = "x-kuc-security-token";
// A signature may not claim a time further ahead than this.
constexpr std::time_t kMaxClockSkew = 15 * 60;

ApiError denied(const std::string& code, const std::string& message) {
    return api_error(403, code, message);
}

// Only these headers can enter the canonical request; any other name listed as signed is never
// matched, so the name-list comparison in verify_request then fails.
bool is_signable(const std::string& lname) {
    return lname == "host" || lname == "content-type" || lname == "content-length" ||
           lname == "content-md5" || lname.rfind("x-kuc-", 0) == 0;
}

// Keeps empty pieces and always returns at least one: "a//b" gives three pieces and "" gives one
// empty piece, so a stray '/' shifts the field count away from six.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

}  // namespace

// Both steps of the chain in verify_request use this, so the second HMAC is keyed by the hex text
// of the first, not by its raw bytes.
std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// found_names receives the sorted, ';'-joined names of the headers actually included, which
// verify_request compares with the declared list.
std::string canonical_request(const SignedParts& parts, const Request& req,
                              const std::vector<std::string>& signed_names,
                              std::string* found_names) {
    std::vector<std::string> query;
    for (const auto& p : parts.params) {
        std::string key = trim(p.key);
        // The authorization parameter is left out so that a pre-signed URL never has to sign its
        // own signature.
        if (key.empty() || lower(key) == "authorization") continue;
        query.push_back(url_encode(key, true) + "=" + url_encode(trim(p.value), true));
    }
    // Sorting the encoded "key=value" strings makes the result independent of the order the client
    // sent the parameters in.
    std::sort(query.begin(), query.end());

    std::set<std::string> wanted(signed_names.begin(), signed_names.end());
    std::vector<std::string> headers;
    std::vector<std::string> names;
    for (const auto& field : req) {
        std::string name = lower(trim(std::string(field.name_string())));
        std::string value = trim(std::string(field.value()));
        // Empty values and the request id are skipped here and in the coverage check alike, so
        // they may change without breaking the signature.
        if (value.empty() || name == "authorization" || name == "x-kuc-request-id") continue;
        if (!is_signable(name) || !wanted.count(name)) continue;
        headers.push_back(url_encode(name, true) + ":" + url_encode(value, true));
        names.push_back(name);
    }
    std::sort(headers.begin(), headers.end());
    std::sort(names.begin(), names.end());

    std::string joined_query;
    for (size_t i = 0; i < query.size(); ++i) joined_query += (i ? "&" : "") + query[i];
    std::string joined_headers;
    for (size_t i = 0; i < headers.size(); ++i) joined_headers += (i ? "\n" : "") + headers[i];
    if (found_names) {
        found_names->clear();
        for (size_t i = 0; i < names.size(); ++i) *found_names += (i ? ";" : "") + names[i];
    }
    return parts.method + "\n" + url_encode(parts.path, false) + "\n" + joined_query + "\n" +
           joined_headers;
}

ApiError verify_request(const AuthConfig& cfg, const SignedParts& parts, const Request& req,
                        std::string* signer) {
    std::string auth;
    bool presigned = false;
    // The header takes precedence; only without it are query parameters searched, and a repeated
    // authorization parameter keeps the last value.
    if (auto it = req.find(http::field::authorization); it != req.end()) {
        auth = std::string(it->value());
    } else {
        for (const auto& p : parts.params) {
            if (lower(trim(p.key)) == "authorization") {
                auth = p.value;
                presigned = true;
            }
        }
    }
    if (auth.empty()) return denied("AccessDenied", "The request is not signed");

    // kuc-auth-v1/AK/TIMESTAMP/EXPIRE/SIGNED-HEADERS/SIGNATURE
    std::vector<std::string> f = split(auth, '/');
    if (f.size() != 6 || f[0] != kAuthPrefix)
        return denied("SignatureDoesNotMatch", "Malformed authorization");
    // A key that is no longer accepted is refused like one that never was.
    const AccessKey* key = nullptr;
    // With no key list every request is refused; if two entries share an access key, the later one
    // is used.
    if (cfg.keys != nullptr) {
        for (const auto& k : *cfg.keys) {
            if (k.ak == f[1]) key = &k;
        }
    }
    if (key == nullptr) return denied("AccessDenied", "Unknown access key id: " + f[1]);
    auto ts = parse_utc_timestamp(f[2]);
    auto expire = parse_u64(f[3]);
    // Validity must lie between 1 second and 7 days (604800 seconds).
    if (!ts || !expire || *expire == 0 || *expire > 7 * 24 * 3600)
        return denied("SignatureDoesNotMatch", "Malformed signature time or validity");
    std::time_t now = cfg.fixed_now ? *cfg.fixed_now : std::time(nullptr);
    // With ts 1000 and expire 300 the signature is accepted while now is at most 1300; it also
    // fails if ts is more than 900 seconds after now.
    if (*ts + static_cast<std::time_t>(*expire) < now)
        return denied("SignatureDoesNotMatch", "The signature has expired");
    if (*ts > now + kMaxClockSkew)
        return denied("SignatureDoesNotMatch", "The signature time lies in the future");

    // Every x-kuc- header the request carries must be covered by the signature.
    std::vector<std::string> signed_names =
        f[4].empty() ? std::vector<std::string>{} : split(f[4], ';');
    std::set<std::string> signed_set(signed_names.begin(), signed_names.end());
    if (!signed_set.count("host")) return denied("SignatureDoesNotMatch", "Host is not signed");
    std::string token_seen;
    // Every non-empty x-kuc- header except the request id must be named in the signed list.
    for (const auto& field : req) {
        std::string name = lower(trim(std::string(field.name_string())));
        if (name == kTokenName) token_seen = trim(std::string(field.value()));
        if (name.rfind("x-kuc-", 0) != 0 || name == "x-kuc-request-id") continue;
        if (trim(std::string(field.value())).empty()) continue;
        if (!signed_set.count(name))
            return denied("SignatureDoesNotMatch", "Header " + name + " is not signed");
    }
    // Runs after the header loop, so a token in the query overrides one sent as a header.
    for (const auto& p : parts.params) {
        if (lower(trim(p.key)) == kTokenName) token_seen = trim(p.value);
    }
    // When the key has no token, a request that carries one is refused with AccessDenied instead
    // of InvalidSecurityToken.
    if (token_seen != key->token) {
        return denied(key->token.empty() ? "AccessDenied" : "InvalidSecurityToken",
                      "The security token does not match");
    }

    std::string found;
    std::string canonical = canonical_request(parts, req, signed_names, &found);
    std::string sorted_list;
    {
        std::vector<std::string> sorted = signed_names;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) sorted_list += (i ? ";" : "") + sorted[i];
    }
    std::string prefix = f[0] + "/" + f[1] + "/" + f[2] + "/" + f[3];
    std::string signing_key = hmac_sha256_hex(key->sk, prefix);
    std::string expected = hmac_sha256_hex(signing_key, canonical);
    // The included names must equal both the sorted declared list and the list as written, so the
    // client must list names sorted, each present with a non-empty signable value.
    bool match = found == sorted_list && found == f[4] && expected.size() == f[5].size() &&
                 CRYPTO_memcmp(expected.data(), f[5].data(), expected.size()) == 0;
    if (!match) {
        // The canonical text is returned so that a client can compare it with the one it signed.
        return denied("SignatureDoesNotMatch", std::string("The request signature does not match") +
                                                   (presigned ? " (pre-signed URL)" : "") +
                                                   "; canonical request: [" + canonical + "]");
    }
    if (signer != nullptr) *signer = key->ak;
    return {};
}

}  // namespace zarvo::tov::emulator
