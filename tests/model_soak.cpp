// Long run of the model-based test (bench/run soak): new seeds for SOAK_SECONDS, on four mounts
// that stay up the whole time (two with store faults, one with two threads), so that the
// daemons' memory and open descriptors can be followed. Every 30 s it samples each daemon's VmRSS
// and descriptor count; growth is measured from the first sample after one minute to the last.
// Divergences are shrunk and printed as they come; the last line is
//   soak ratio=R ops=N sequences=N divergences=D rss_growth_mib=M fd_growth=F seed=S
// with R = 1 when D is 0, else 0. SOAK_SEED fixes the first seed (default: from the clock).
#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/model_runner.h"
#include "support/store_objects.h"

namespace {

using zarvo::tov::test::find_daemon_pid;
using zarvo::tov::test::proc_status_kib;
using namespace zarvo::tov::test::fsmodel;
using Clock = std::chrono::steady_clock;

constexpr int kSampleSeconds = 30;
constexpr int kWarmupSeconds = 60;
constexpr int kLength = 80;

struct Lane {
    Profile profile;
    bool two_threads;
    std::unique_ptr<ModelMount> mount;
    pid_t pid = -1;
    std::int64_t rss_base_kib = -1;  // first sample after the warm-up, of this daemon
    std::int64_t fd_base = -1;
    std::int64_t rss_growth_kib = 0;
    std::int64_t fd_growth = 0;
};

std::int64_t open_fds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    std::int64_t n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

void sample(Lane& lane, bool warmed_up, double elapsed_s) {
    const pid_t pid = find_daemon_pid(lane.mount->fx().path());
    if (pid != lane.pid) {
        // A new daemon (the last one died and was mounted again) starts a new baseline.
        lane.pid = pid;
        lane.rss_base_kib = -1;
        lane.fd_base = -1;
    }
    if (pid <= 0) return;
    const std::int64_t rss = proc_status_kib(pid, "VmRSS");
    const std::int64_t fds = open_fds(pid);
    std::printf("t=%.0fs %s pid=%d rss=%lld KiB fds=%lld\n", elapsed_s, lane.profile.name.c_str(),
                static_cast<int>(pid), static_cast<long long>(rss), static_cast<long long>(fds));
    if (!warmed_up) return;
    if (lane.rss_base_kib < 0) {
        lane.rss_base_kib = rss;
        lane.fd_base = fds;
        return;
    }
    lane.rss_growth_kib = std::max<std::int64_t>(lane.rss_growth_kib, rss - lane.rss_base_kib);
    lane.fd_growth = std::max<std::int64_t>(lane.fd_growth, fds - lane.fd_base);
}

}  // namespace

int main() {
    const char* secs_env = std::getenv("SOAK_SECONDS");
    const int seconds = secs_env ? std::atoi(secs_env) : 600;
    const char* seed_env = std::getenv("SOAK_SEED");
    const std::uint64_t first_seed =
        seed_env ? std::strtoull(seed_env, nullptr, 10)
                 : static_cast<std::uint64_t>(std::time(nullptr)) % 1000000007ULL * 1000;

    std::vector<Lane> lanes;
    lanes.push_back({make_profile("plain", true), false, nullptr});
    lanes.push_back({make_profile("direct", false), true, nullptr});
    lanes.push_back({make_profile("window", false), false, nullptr});
    lanes.push_back({make_profile("append", true), true, nullptr});
    for (auto& lane : lanes) {
        lane.mount = std::make_unique<ModelMount>(lane.profile);
        if (!lane.mount->ok()) {
            std::cerr << "mount " << lane.profile.name << " failed: " << lane.mount->error()
                      << "\n";
            return 1;
        }
    }

    RunOptions run;
    run.remount = false;  // the daemons live the whole run
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double next_sample = 0;
    std::int64_t calls = 0;
    int sequences = 0;
    int divergences = 0;
    int known = 0;
    std::uint64_t seed = first_seed;
    std::printf("first seed=%llu\n", static_cast<unsigned long long>(first_seed));
    while (elapsed() < seconds) {
        Lane& lane = lanes[static_cast<std::size_t>(sequences) % lanes.size()];
        GenOptions gen;
        gen.two_threads = lane.two_threads;
        gen.faults = lane.profile.model.faults;
        gen.known = run.known;
        Finding f;
        try {
            f = check_seed(*lane.mount, lane.profile, seed, kLength, gen, run, 30);
        } catch (const std::exception& e) {
            // A fault of the model itself: reported with its seed, and the run goes on.
            std::cout << "DIVERGENCE profile " << lane.profile.name << " seed " << seed
                      << ": the model failed: " << e.what() << std::endl;
            ++divergences;
            ++sequences;
            ++seed;
            continue;
        }
        calls += f.result.calls;
        ++sequences;
        if (f.result.status == RunResult::kKnown) ++known;
        if (!f.report.empty()) {
            ++divergences;
            std::cout << "DIVERGENCE " << f.report << std::endl;
        }
        if (!lane.mount->ok() && !lane.mount->remount()) {
            std::cerr << lane.profile.name << ": the mount did not come back\n";
            ++divergences;
            break;
        }
        ++seed;
        if (elapsed() >= next_sample) {
            for (auto& l : lanes) sample(l, elapsed() >= kWarmupSeconds, elapsed());
            next_sample = elapsed() + kSampleSeconds;
            std::fflush(stdout);
        }
    }
    std::int64_t rss_growth_kib = 0;
    std::int64_t fd_growth = 0;
    for (auto& l : lanes) {
        sample(l, true, elapsed());
        rss_growth_kib = std::max(rss_growth_kib, l.rss_growth_kib);
        fd_growth = std::max(fd_growth, l.fd_growth);
    }
    std::printf("%d sequences ended at a known issue (%zu issues listed as known)\n", known,
                run.known.size());
    std::printf(
        "soak ratio=%d ops=%lld sequences=%d divergences=%d rss_growth_mib=%.1f "
        "fd_growth=%lld seed=%llu\n",
        divergences == 0 ? 1 : 0, static_cast<long long>(calls), sequences, divergences,
        static_cast<double>(rss_growth_kib) / 1024.0, static_cast<long long>(fd_growth),
        static_cast<unsigned long long>(first_seed));
    return 0;
}
