/*
 * Sends the daemon's and the client library's logs to files of a test directory and points the
 * global cfg record at an emulator bucket; close_test_logs reopens only the daemon log, with an
 * empty name.
 */
#include "support/store_test_env.h"

#include <mutex>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/util/log_util.h"

namespace zarvo::tov::test {

using tovfs2::cfg;

void open_test_logs(const TempDir& dir) {
    tovfs2::tovfs_log_open((dir / "fs.log").string());
    sdk::sdk_set_log_filename((dir / "sdk.log").string());
}

void close_test_logs() { tovfs2::tovfs_log_open(""); }

void use_emulator_bucket(const EmulatorProcess& emu, const std::string& bucket, int type) {
    cfg._endpoint = emu.url();
    cfg._bucket = bucket;
    cfg._bucket_type = type;
    // Zero retries: a refused request reaches the test at once.
    cfg._client_retries = 0;
    // Only the keys are written under cfg._mutex.
    std::lock_guard lock(cfg._mutex);
    cfg._ak = emu.options().ak;
    cfg._sk = emu.options().sk;
}

}  // namespace zarvo::tov::test
