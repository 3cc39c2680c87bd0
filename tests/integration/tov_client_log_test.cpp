// TovClientImpl's failure reporting against the emulator: the errno and the log line (text and
// level) of every operation that fails, the quiet and mild forms of "not found", and the slow
// warning of a failed buffer read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <tuple>

#include "common/log.h"
#include "config/cfg.h"
#include "support/emulator_process.h"
#include "support/store_test_env.h"
#include "support/temp_dir.h"
#include "tov/tov_client_impl.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::EmulatorProcess;
using test::TempDir;

constexpr const char* kBucket = "log-bucket";

class TovClientLogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir("tov-client-log-it");
        test::open_test_logs(*s_dir);
        test::EmulatorOptions options;
        options.buckets = {kBucket};
        s_emu = new EmulatorProcess(options);
    }
    static void TearDownTestSuite() {
        delete s_emu;
        test::close_test_logs();
        delete s_dir;
    }

    // Each test rebinds the flat bucket and rebuilds the client. TearDown clears faults so one
    // test's faults do not reach the next.
    void SetUp() override {
        ASSERT_TRUE(s_emu->ok()) << s_emu->error();
        test::use_emulator_bucket(*s_emu, kBucket, 1);
        ASSERT_EQ(_impl.recreate_client(), 0);
    }
    void TearDown() override { ASSERT_TRUE(s_emu->clear_faults()); }

    // Runs call and returns its result and the log lines it wrote.
    std::pair<int, std::string> logged(const std::function<int()>& call) {
        const auto path = *s_dir / "fs.log";
        // The log's size before the call is the offset to read from afterwards, so only lines
        // written during the call are returned; a missing file counts as size 0.
        const auto before = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
        int rc = call();
        std::ifstream in(path);
        in.seekg(static_cast<std::streamoff>(before));
        std::stringstream ss;
        ss << in.rdbuf();
        return {rc, ss.str()};
    }

    // A log line of this level whose message is the template with every "{}" filled in.
    static std::regex line_of(const std::string& level, const std::string& tmpl) {
        // Builds a pattern from the template: "{}" becomes ".*" and regex metacharacters are
        // escaped. For example, "a [x] {}ms" becomes "a \[x\] .*ms". The default ECMAScript "."
        // does not match a newline, so a placeholder never spans lines.
        std::string re;
        for (size_t i = 0; i < tmpl.size(); ++i) {
            if (tmpl.compare(i, 2, "{}") == 0) {
                re += ".*";
                // Skips the "}" of the pair; the loop's own increment moves past it.
                ++i;
            } else if (std::string("[]().*+?^$|\\").find(tmpl[i]) != std::string::npos) {
                re += std::string("\\") + tmpl[i];
            } else {
                re += tmpl[i];
            }
        }
        // The level tag, two more bracketed fields, the message and a newline make up one full log
        // line.
        return std::regex("\\[" + level + "\\] \\[[^\\]]*\\] \\[[^\\]]*\\] " + re + "\n");
    }

    static TempDir* s_dir;
    static EmulatorProcess* s_emu;
    TovClientImpl _impl;
};

TempDir* TovClientLogTest::s_dir = nullptr;
EmulatorProcess* TovClientLogTest::s_emu = nullptr;

TEST_F(TovClientLogTest, EveryFailureIsMappedAndLoggedWithItsOwnText) {
    const std::string b = std::string("bucket=") + kBucket;
    // upload_id starts as "u1", which the abort and complete messages expect. The init case fails
    // with 403, so it must leave the id unchanged for the later cases.
    std::string s, upload_id = "u1", etag;
    char buf[4];
    struct Case {
        int status;
        std::function<int()> call;
        int rc;
        std::string level;  // empty: nothing is logged
        std::string message;
    };
    // Mostly ERROR with a 403 mapped to -EACCES. The exceptions: get bucket location maps 403 to
    // -EIO; a 404 delete is silent; a 404 rename is only a WARN. The messages also show the key as
    // sent: "d" created as a directory is logged as "d/", the listing prefix "p" as "p/", and
    // completing parts 0 and 1 gives part_count=1.
    const std::vector<Case> cases = {
        {403, [&] { return _impl.head_bucket(nullptr); }, -EACCES, "ERROR",
         "head bucket failed: " + b +
             " endpoint={} error={} debug_id={} status=403 ret={} cost={}ms"},
        {403, [&] { return _impl.create_bucket(); }, -EACCES, "ERROR",
         "create bucket failed: " + b + " error={} debug_id={} status=403 ret={}"},
        {403, [&] { return _impl.get_bucket_location(&s); }, -EIO, "ERROR",
         "get bucket location failed: " + b + " error={} debug_id={} status=403 ret={}"},
        {404, [&] { return _impl.get_bucket_location(&s); }, -ENOENT, "ERROR",
         "get bucket location failed: " + b + " error={} debug_id={} status=404 ret={}"},
        {403,
         [&] {
             ListResult page;
             return _impl.list_objects("p", 0, "m", "/", &page);
         },
         -EACCES, "ERROR",
         "list objects failed: " + b +
             " prefix=p/ marker=m error={} debug_id={} status=403 sdk_ret={} cost={}ms"},
        {416, [&] { return _impl.get_object("k", 8, 4, &s); }, -ERANGE, "ERROR",
         "get object failed: " + b +
             " key=k offset=8 length=4 error={} debug_id={} status=416 ret={} cost={}ms"},
        {403, [&] { return _impl.get_object("k", 0, 4, buf, nullptr); }, -EACCES, "ERROR",
         "get object failed: " + b +
             " key=k offset=0 length=4 error={} debug_id={} status=403 ret={} cost={}ms"},
        {403, [&] { return _impl.put_object("d", "", S_IFDIR | 0755, 0, 0); }, -EACCES, "ERROR",
         "create object failed: " + b +
             " key=d/ size=0 error={} debug_id={} status=403 ret={} cost={}ms"},
        {429, [&] { return _impl.put_object("k", "x", 1, nullptr); }, -EBUSY, "ERROR",
         "put object failed: " + b + " key=k error={} debug_id={} status=429 ret={}"},
        {409, [&] { return _impl.append_object("k", "x", 1, 5, nullptr, nullptr); }, -EAGAIN,
         "ERROR",
         "append object failed: " + b +
             " key=k offset=5 size=1 error={} debug_id={} status=409 ret={} cost={}ms"},
        {403, [&] { return _impl.delete_object("k"); }, -EACCES, "ERROR",
         "delete object failed: " + b + " key=k code={} error={} debug_id={} status=403 ret={}"},
        {404, [&] { return _impl.delete_object("k"); }, -ENOENT, "", ""},
        {403, [&] { return _impl.abort_multipart_upload("k", upload_id); }, -EACCES, "ERROR",
         "abort multipart failed: " + b +
             " key=k upload_id=u1 error={} debug_id={} status=403 ret={}"},
        {403, [&] { return _impl.init_multipart_upload("k", nullptr, &upload_id); }, -EACCES,
         "ERROR", "init multipart failed: " + b + " key=k error={} debug_id={} status=403 ret={}"},
        {403, [&] { return _impl.upload_part("k", upload_id, 3, "xy", 2, &etag); }, -EACCES,
         "ERROR",
         "upload part failed: " + b +
             " key=k part=3 size=2 error={} debug_id={} status=403 ret={} cost={}ms"},
        {403,
         [&] {
             return _impl.complete_multipart_upload("k", upload_id, {{0, "e"}, {1, "e"}});
         },
         -EACCES, "ERROR",
         "complete multipart failed: " + b +
             " key=k upload_id=u1 part_count=1 error={} debug_id={} status=403 ret={} cost={}ms"},
        {403, [&] { return _impl.rename_object("k", "k2"); }, -EACCES, "ERROR",
         "rename failed: " + b + " src=k dst=k2 error={} debug_id={} status=403 ret={} cost={}ms"},
        {404, [&] { return _impl.rename_object("k", "k2"); }, -ENOENT, "WARN",
         "rename failed: " + b + " src=k dst=k2 error={} debug_id={} status=404 ret={} cost={}ms"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.message);
        // Every operation gets the case's status, so whichever request the call sends fails with
        // it.
        ASSERT_TRUE(s_emu->set_faults(fmt::format(R"({{"op":"*","status":{}}})", c.status)));
        auto [rc, log] = logged(c.call);
        EXPECT_EQ(rc, c.rc);
        if (c.level.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // regex_search, because the call may write other lines around the one expected.
            EXPECT_TRUE(std::regex_search(log, line_of(c.level, c.message))) << log;
        }
    }
}

TEST_F(TovClientLogTest, SlowFailedBufferReadIsWarnedAsSlowToo) {
    // The read is both slow and rejected with 403.
    ASSERT_TRUE(s_emu->set_faults(R"({"op":"GetObject","status":403,"delay_ms":600})"));
    const std::string slow = "[IOWARN] get object slow: bucket={} key=k offset=0 length=4";
    char buf[4];
    auto [rc, log] = logged([&] { return _impl.get_object("k", 0, 4, buf, nullptr); });
    EXPECT_EQ(rc, -EACCES);
    // The slow warning is a WARN line whose message starts with the [IOWARN] tag, and it is
    // written alongside the ERROR line of the failure.
    EXPECT_TRUE(std::regex_search(log, line_of("WARN", slow + " debug_id={} cost={}ms"))) << log;
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;

    // The string form warns about successes only.
    std::string data;
    // The fault is still set, so this read is just as slow and fails the same way, but the string
    // form logs only the ERROR.
    std::tie(rc, log) = logged([&] { return _impl.get_object("k", 0, 4, &data); });
    EXPECT_EQ(rc, -EACCES);
    EXPECT_EQ(log.find("slow"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
