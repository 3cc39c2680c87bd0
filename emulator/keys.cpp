/*
 * Keeps the accepted access keys as an immutable vector behind a shared pointer: set_json
 * validates a whole JSON array into a fresh vector and swaps the pointer under the mutex, while
 * snapshot copies the pointer, so a request keeps the set it started with.
 */
#include "keys.h"

#include <set>

namespace zarvo::tov::emulator {

namespace {

ApiError bad_keys(const std::string& why) { return api_error(400, "MalformedJSON", why); }

}  // namespace

AccessKeys::AccessKeys(std::vector<AccessKey> keys)
    : _keys(std::make_shared<const std::vector<AccessKey>>(std::move(keys))) {}

std::shared_ptr<const std::vector<AccessKey>> AccessKeys::snapshot() const {
    std::lock_guard lock(_mtx);
    return _keys;
}

ApiError AccessKeys::set_json(const Json::Value& root) {
    if (!root.isArray() || root.empty())
        return bad_keys("keys must be a non-empty JSON array of {\"ak\", \"sk\", \"token\"}");
    std::vector<AccessKey> keys;
    std::set<std::string> seen;
    for (const auto& v : root) {
        if (!v.isObject()) return bad_keys("a key must be an object");
        for (const auto& name : v.getMemberNames()) {
            if (name != "ak" && name != "sk" && name != "token")
                return bad_keys("unknown key member: " + name);
        }
        // A missing member reads as null here, so it fails isString and gets this message too; an
        // absent token defaults to an empty string below.
        if (!v["ak"].isString() || !v["sk"].isString() || v["ak"].asString().empty() ||
            v["sk"].asString().empty())
            return bad_keys("a key needs non-empty \"ak\" and \"sk\" strings");
        if (v.isMember("token") && !v["token"].isString())
            return bad_keys("\"token\" must be a string");
        AccessKey key{v["ak"].asString(), v["sk"].asString(), v.get("token", "").asString()};
        if (!seen.insert(key.ak).second) return bad_keys("access key id given twice: " + key.ak);
        keys.push_back(std::move(key));
    }
    // Built before taking the lock, so every early return above leaves the current set untouched.
    auto next = std::make_shared<const std::vector<AccessKey>>(std::move(keys));
    std::lock_guard lock(_mtx);
    _keys = std::move(next);
    return {};
}

}  // namespace zarvo::tov::emulator
