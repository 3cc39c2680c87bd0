// The set of access keys the emulator accepts: given on the command line, replaced at run
// time through PUT /_emu/keys so that tests can rotate keys under a running client. Each
// request checks its signature against a snapshot taken when it arrives; any thread.
#pragma once

#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_error.h"
#include "auth.h"

namespace zarvo::tov::emulator {

class AccessKeys {
  public:
    explicit AccessKeys(std::vector<AccessKey> keys);

    std::shared_ptr<const std::vector<AccessKey>> snapshot() const;
    // Replaces the set with a JSON array of {"ak", "sk", "token"} objects ("token" optional).
    // 400 "MalformedJSON" for anything else: an empty array, a member missing or not a string,
    // an unknown member, an access key id given twice. The set is unchanged then.
    ApiError set_json(const Json::Value& root);

  private:
    mutable std::mutex _mtx;
    std::shared_ptr<const std::vector<AccessKey>> _keys;  // guarded by _mtx
};

}  // namespace zarvo::tov::emulator
