// Memory stays bounded under concurrent large sequential reads: the read cache lives within
// memory_limit, whatever the number of readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(ReadMemoryTest, EightReadersStayWithinMemoryLimit) {
    constexpr int kReaders = 8;
    constexpr std::uint64_t kSize = 512 * kMiB;
    constexpr std::int64_t kLimitMiB = 256;
    // Objects live in the emulator's memory: 4 GiB there is cheaper than the same on disk.
    EmulatorOptions emu;
    emu.threads = 4;
    MountFixture fx(emu);
    ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();

    auto key = [](int i) { return "stream" + std::to_string(i); };
    {
        // Two uploaders, one per core.
        std::vector<std::thread> uploaders;
        std::vector<int> ok(kReaders, 0);
        for (int t = 0; t < 2; ++t) {
            uploaders.emplace_back([&, t] {
                for (int i = t; i < kReaders; i += 2)
                    ok[i] = put_pattern(fx.emulator(), fx.bucket(), key(i), kSize, 300 + i);
            });
        }
        for (auto& u : uploaders) u.join();
        for (int i = 0; i < kReaders; ++i) ASSERT_TRUE(ok[i]) << key(i);
    }
    ASSERT_TRUE(fx.mount(fx.bucket(), {"memory_limit=" + std::to_string(kLimitMiB) + "M"}))
        << fx.daemon_stderr();

    std::vector<std::string> results(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back(
            [&, i] { results[i] = check_pattern_file(fx.path(key(i)), 300 + i, kSize); });
    }
    for (auto& r : readers) r.join();
    for (int i = 0; i < kReaders; ++i) EXPECT_EQ(results[i], "") << key(i);

    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    const std::int64_t hwm_kib = proc_status_kib(daemon, "VmHWM");
    ASSERT_GT(hwm_kib, 0);
    ::testing::Test::RecordProperty("daemon_vm_hwm_kib", std::to_string(hwm_kib));
    EXPECT_LT(hwm_kib, (kLimitMiB + 64) * 1024) << "peak RSS " << hwm_kib / 1024 << " MiB";
}

}  // namespace
}  // namespace zarvo::tov::test
