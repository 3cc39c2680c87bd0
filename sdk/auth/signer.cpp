// Signing: prefix "kuc-auth-v1/<ak>/<UTC time>/<expire>", signing key = hex HMAC of the prefix
// under the secret key, signature = hex HMAC of the canonical request under that hex text.
#include "kucsdk/auth/signer.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kucsdk/http/http_request.h"
#include "kucsdk/util/crypto.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

namespace {

// Function-local statics are built on first use, so a caller running during another file's static
// initialization still finds the value built.
constexpr const char* kAuthPrefix = "kuc-auth-v1";
constexpr const char* kSecurityTokenName = "x-kuc-security-token";

const std::string& authorization_word() {
    static const std::string kWord = "authorization";
    return kWord;
}

// Besides these four names, every header whose lower-cased name starts with "x-kuc-" is signed
// too, except the request id (see get_canonical_headers).
const std::set<std::string>& headers_to_sign() {
    static const std::set<std::string> kHeaders = {"host", "content-type", "content-length",
                                                   "content-md5"};
    return kHeaders;
}

// Method, encoded path, canonical query and header block, one per line; no final newline.
std::string canonical_request(HttpRequest* req, const std::string& header_block) {
    // The three parts are joined by "\n", and the header block itself puts "\n" between its
    // entries, so a request with two signed headers yields five lines in all; an empty parameter
    // list leaves an empty third line.
    return std::string(HttpRequest::method_name(req->method())) + "\n" +
           StringUtil::url_encode(req->uri(), false) + "\n" +
           DefaultSigner::get_canonical_params(req) + "\n" + header_block;
}

}  // namespace

void DefaultSigner::sign(HttpRequest* req) {
    req->append_header("Authorization", generate_auth(req, _sign_expire_seconds));
}

// The clock is read only here; generate_auth_at takes a fixed timestamp, so for the same request,
// credential and time it gives the same value.
std::string DefaultSigner::generate_auth(HttpRequest* req, int expire_seconds) {
    return generate_auth_at(req, expire_seconds, TimeUtil::now());
}

// With a session token, a presigned URL carries it as a query parameter. Adding it before signing
// puts it into the canonical query, and because generate_auth_at then finds the parameter, it does
// not also add it as a header.
std::string DefaultSigner::url_generate_auth(HttpRequest* req, int expire_seconds) {
    if (!_credential.sts_token().empty()) {
        req->add_parameter(kSecurityTokenName, _credential.sts_token());
    }
    return generate_auth(req, expire_seconds);
}

std::string DefaultSigner::generate_auth_at(HttpRequest* req, int expire_seconds,
                                            int64_t timestamp) {
    // The token header is added before the headers are canonicalized, so it is signed like any
    // other "x-kuc-" header.
    if (!_credential.sts_token().empty() && req->parameters().count(kSecurityTokenName) == 0) {
        req->append_header(kSecurityTokenName, _credential.sts_token());
    }
    // For example, key "AK" and a 1800-second expiry give "kuc-auth-v1/AK/<utc time>/1800".
    std::string prefix = std::string(kAuthPrefix) + "/" + _credential.ak() + "/" +
                         TimeUtil::timestamp_to_utctime(timestamp) + "/" +
                         std::to_string(expire_seconds);
    // The signing key is the hex text of the first HMAC, not its raw bytes, and the second HMAC
    // uses those hex characters as its key.
    std::string signing_key = StringUtil::hex(hmac_sha256(_credential.sk(), prefix));
    auto headers = get_canonical_headers(req);
    std::string canonical = canonical_request(req, headers.first);
    SDK_LOG(SDK_LOG_DEBUG) << "canonical request: [" << canonical << "]";
    std::string signature = StringUtil::hex(hmac_sha256(signing_key, canonical));
    // Result: prefix, the sorted signed header names joined by ';', and the signature, e.g.
    // "<prefix>/content-type;host/<hex>".
    return prefix + "/" + headers.second + "/" + signature;
}

std::string DefaultSigner::get_canonical_request(HttpRequest* req) {
    return canonical_request(req, get_canonical_headers(req).first);
}

// Keys and values are trimmed, empty keys and any key equal to "authorization" in any letter case
// are dropped, and an empty value still gives "k=". Whole "k=v" strings are sorted, so "a-b=1"
// comes before "a=1" because '-' sorts below '='.
std::string DefaultSigner::get_canonical_params(HttpRequest* req) {
    std::vector<std::string> items;
    for (const auto& [raw_key, raw_value] : req->parameters()) {
        std::string key = StringUtil::trim(raw_key);
        if (key.empty() || StringUtil::lower(key) == authorization_word()) continue;
        items.push_back(StringUtil::url_encode(key, true) + "=" +
                        StringUtil::url_encode(StringUtil::trim(raw_value), true));
    }
    std::sort(items.begin(), items.end());
    return StringUtil::Join(items, "&");
}

// Returns the "\n"-joined "name:value" entries and the ';'-joined names. Lines without a colon or
// with an empty value are skipped, and a header that occurs twice gives two entries and its name
// twice.
std::pair<std::string, std::string> DefaultSigner::get_canonical_headers(HttpRequest* req) {
    std::vector<std::string> entries;
    std::vector<std::string> names;
    for (const std::string& line : req->header_lines()) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = StringUtil::trim(line.substr(colon + 1));
        if (value.empty()) continue;
        std::string name = StringUtil::lower(StringUtil::trim(line.substr(0, colon)));
        if (name == authorization_word() || name == "x-kuc-request-id") continue;
        // rfind with position 0 is a prefix test: it matches only at the start of the name.
        if (headers_to_sign().count(name) == 0 && name.rfind("x-kuc-", 0) != 0) continue;
        entries.push_back(StringUtil::url_encode(name, true) + ":" +
                          StringUtil::url_encode(value, true));
        names.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(names.begin(), names.end());
    return {StringUtil::Join(entries, "\n"), StringUtil::Join(names, ";")};
}

}  // namespace zarvo::tov::sdk
