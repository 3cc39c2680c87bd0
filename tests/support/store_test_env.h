// Shared set-up of the tests that drive the store facade against the emulator: their logs go to
// files of a temporary directory, and the configuration record points at an emulator bucket.
// Called from a test's main thread.
#pragma once

#include <string>

#include "support/emulator_process.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test {

// The daemon's log to DIR/fs.log, the client library's to DIR/sdk.log.
void open_test_logs(const TempDir& dir);
void close_test_logs();

// cfg names `bucket` (of bucket type `type`) at the emulator, with its keys and no retries.
void use_emulator_bucket(const EmulatorProcess& emu, const std::string& bucket, int type);

}  // namespace zarvo::tov::test
