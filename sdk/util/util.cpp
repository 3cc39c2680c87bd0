/*
 * Supplies the SDK's fixed package name-and-version string.
 */
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

const char* sdk_package_string() { return "zarvo/tov/sdk@0.8.14"; }

}  // namespace zarvo::tov::sdk
