// Process identity of the threads named in kernel requests; stack traces.
#include "common/sys_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace zarvo::tov::tovfs2 {
namespace {

// Mappings of this test's executable: naming stack frames maps it once per
// thread that does the naming, and never unmaps it.
int executable_mappings() {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() > static_cast<size_t>(n) &&
            line.compare(line.size() - n, n, exe) == 0)
            ++count;
    }
    return count;
}

TEST(StackTrace, TracesFromShortLivedThreadsDoNotEachKeepASymbolTable) {
    std::thread(dump_stack_trace).join();
    const int after_first = executable_mappings();
    ASSERT_GT(after_first, 0);
    for (int i = 0; i < 4; ++i) std::thread(dump_stack_trace).join();
    EXPECT_EQ(executable_mappings(), after_first);
}

TEST(SameProcess, ThreadsOfOneProcessMatchOthersDoNot) {
    const pid_t self = ::getpid();
    pid_t worker = 0;
    std::thread([&] { worker = ::gettid(); }).join();
    // The worker's id is gone once it was joined: unknown, so no match.
    EXPECT_FALSE(same_process(worker, self));

    pid_t live = 0;
    bool stop = false;
    std::mutex mtx;
    std::condition_variable cv;
    std::thread t([&] {
        std::unique_lock lk(mtx);
        live = ::gettid();
        cv.notify_all();
        cv.wait(lk, [&] { return stop; });
    });
    {
        std::unique_lock lk(mtx);
        cv.wait(lk, [&] { return live != 0; });
    }
    EXPECT_NE(live, self);
    EXPECT_EQ(thread_group_of(live), self);
    EXPECT_TRUE(same_process(live, self));
    EXPECT_TRUE(same_process(self, self));
    {
        std::lock_guard lk(mtx);
        stop = true;
    }
    cv.notify_all();
    t.join();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        _exit(0);
    }
    EXPECT_FALSE(same_process(child, self));
    EXPECT_EQ(thread_group_of(child), child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_FALSE(same_process(0, self));
    EXPECT_EQ(thread_group_of(0), 0);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
