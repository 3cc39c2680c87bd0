// Umbrella header of the client library's helpers, and the library's identity string.
// Everything here is stateless or internally locked and may be used from any thread.
#pragma once

#include "kucsdk/util/crypto.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

// "zarvo/tov/sdk@<version>"
const char* sdk_package_string();

}  // namespace zarvo::tov::sdk
