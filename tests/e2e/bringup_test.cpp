// Bucket bring-up through the real daemon: every failure ends it with status 1 and its message on
// standard error; a missing prefix is created on request; flat and hierarchical buckets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_watch.h"
#include "support/mount_fixture.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

using testing::HasSubstr;

constexpr const char* kFlat = "flat-bucket";
constexpr const char* kHier = "hier-bucket";

class BringupTest : public ::testing::Test {
  protected:
    static EmulatorOptions emulator_options() {
        EmulatorOptions options;
        options.buckets = {kFlat, std::string(kHier) + ":hierarchy"};
        return options;
    }

    void SetUp() override {
        ASSERT_TRUE(_m.emulator().ok()) << _m.emulator().error();
        for (const char* bucket : {kFlat, kHier}) {
            ASSERT_TRUE(_m.put("plain", "data", {}, bucket));
            ASSERT_TRUE(_m.put("dir/child", "data", {}, bucket));
        }
    }

    std::string endpoint() { return _m.emulator().url(); }

    MountFixture _m{emulator_options()};
};

TEST_F(BringupTest, FailuresExitWithTheirMessage) {
    struct Case {
        std::string bucket_arg;
        std::vector<std::string> options;
        std::string message;  // {ep} stands for the endpoint
        int ret;
    };
    const std::vector<Case> cases = {
        {kFlat,
         {"sk=wrong-secret"},
         "head bucket failed: bucket=flat-bucket endpoint={ep} ret=-13 (Permission denied)",
         -13},
        {kHier,
         {"sk=wrong-secret"},
         "head bucket failed: bucket=hier-bucket endpoint={ep} ret=-13 (Permission denied)",
         -13},
        {"no-such-bucket",
         {},
         "head bucket failed: bucket=no-such-bucket endpoint={ep} ret=-2 (No such file or "
         "directory)",
         -2},
        {std::string(kFlat) + "/plain",
         {},
         "not a directory: bucket=flat-bucket prefix=plain/",
         -20},
        {std::string(kHier) + "/plain",
         {},
         "not a directory: bucket=hier-bucket prefix=plain/",
         -20},
        {std::string(kFlat) + "/missing",
         {},
         "init tov failed: bucket=flat-bucket prefix=missing/ ret=-2 reason=key=missing not "
         "found (HEAD+LIST both empty)",
         -2},
        {std::string(kHier) + "/missing",
         {},
         "init tov failed: bucket=hier-bucket prefix=missing/ ret=-2 reason=HEAD key=missing "
         "not found",
         -2},
        {std::string(kFlat) + "/dir",
         {"bucket_type=FLAT", "sk=wrong-secret"},
         "init tov failed: bucket=flat-bucket prefix=dir/ ret=-13 (Permission denied)",
         -13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket_arg);
        std::string message = c.message;
        if (size_t at = message.find("{ep}"); at != std::string::npos) {
            message.replace(at, 4, endpoint());
        }
        EXPECT_EQ(_m.run_to_exit(c.bucket_arg, c.options), 1);
        EXPECT_FALSE(_m.left_mounted());
        const std::string& err = _m.daemon_stderr();
        EXPECT_THAT(err, HasSubstr(message + "\n"));
        EXPECT_THAT(
            err, HasSubstr(fmt::format("init tov client err! ret: {}, please check log\n", c.ret)));
        EXPECT_THAT(_m.log_text(), HasSubstr("[ERROR]"));
        EXPECT_THAT(_m.log_text(), HasSubstr(message));
        _m.unmount();
    }
}

// The bucket is brought up before mounting and before going to the background: a failed start
// reports its message and status 1 in both modes and leaves no dead mount behind.
TEST_F(BringupTest, FailedStartLeavesNothingMounted) {
    struct Case {
        std::string name;
        std::string bucket_arg;
        std::vector<std::string> options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong secret key", kFlat, {"sk=wrong-secret"}, "head bucket failed: bucket=flat-bucket"},
        {"missing bucket", "no-such-bucket", {}, "head bucket failed: bucket=no-such-bucket"},
        // Nothing listens on port 1 of the loopback: the connection is refused at once.
        {"unreachable endpoint",
         kFlat,
         {"endpoint=http://127.0.0.1:1", "client_timeout_ms_1st=500", "connect_timeout=500"},
         "head bucket failed: bucket=flat-bucket endpoint=http://127.0.0.1:1 ret=-5"},
    };
    for (bool foreground : {true, false}) {
        _m.set_foreground(foreground);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (foreground ? " (-f)" : " (background)"));
            EXPECT_EQ(_m.run_to_exit(c.bucket_arg, c.options, 60000), 1);
            EXPECT_FALSE(_m.left_mounted());
            EXPECT_FALSE(in_mountinfo(_m.path()));
            EXPECT_THAT(_m.daemon_stderr(), HasSubstr(c.message));
            EXPECT_THAT(_m.daemon_stderr(), HasSubstr("init tov client err! ret: "));
        }
    }
    // A good start in the background returns 0 with the bucket mounted.
    EXPECT_EQ(_m.run_to_exit(kFlat, {}), 0) << _m.daemon_stderr();
    EXPECT_TRUE(_m.left_mounted());
    _m.set_foreground(true);
}

TEST_F(BringupTest, MissingPrefixIsCreatedOnRequest) {
    for (const char* bucket : {kFlat, kHier}) {
        SCOPED_TRACE(bucket);
        const std::string arg = std::string(bucket) + "/made";
        ASSERT_TRUE(_m.mount(arg, {"tov.fs.create_prefix"})) << _m.daemon_stderr();
        EXPECT_EQ(_m.sh("ls | wc -l"), "0\n");
        _m.unmount();
        // The marker now exists: the same mount succeeds without creation.
        ASSERT_TRUE(_m.mount(arg)) << _m.daemon_stderr();
        _m.unmount();
    }
}

TEST_F(BringupTest, PrefixChecks) {
    // A prefix that exists only through its children mounts; with a configured bucket type the
    // prefix is checked by one listing and no HEAD at all, and an empty one is only reported.
    ASSERT_TRUE(_m.mount(std::string(kFlat) + "/dir")) << _m.daemon_stderr();
    _m.unmount();

    _m.emulator().reset_stats();
    ASSERT_TRUE(_m.mount(std::string(kFlat) + "/empty", {"bucket_type=FLAT"}))
        << _m.daemon_stderr();
    EXPECT_EQ(_m.count("HeadBucket"), 0u);
    EXPECT_EQ(_m.count("HeadObject"), 0u);
    EXPECT_EQ(_m.count("ListObjects"), 1u);
    _m.unmount();
    EXPECT_THAT(_m.daemon_stderr(),
                HasSubstr("bucket prefix has no children (may be empty or non-existent): "
                          "bucket=flat-bucket prefix=empty/\n"));
}

// Uploads in progress are named for the mount's prefix only, and a store that cannot list them
// still mounts.
TEST_F(BringupTest, PendingUploadsOfThePrefixAreNamed) {
    const auto inside = start_upload(_m.emulator(), kFlat, "dir/big");
    ASSERT_TRUE(inside.has_value());
    ASSERT_TRUE(start_upload(_m.emulator(), kFlat, "elsewhere").has_value());
    ASSERT_TRUE(_m.mount(std::string(kFlat) + "/dir")) << _m.daemon_stderr();
    _m.unmount();
    EXPECT_THAT(line_with(_m.log_text(),
                          "unfinished multipart uploads: bucket=flat-bucket prefix=dir/ count=1 "
                          "uploads=[dir/big upload_id=" +
                              *inside + "];"),
                HasSubstr("[WARN]"));
    EXPECT_EQ(list_uploads(_m.emulator(), kFlat).size(), 2u);

    ASSERT_TRUE(_m.emulator().set_faults(
        R"({"op":"ListMultipartUploads","status":501,"code":"NotImplemented"})"));
    ASSERT_TRUE(_m.mount(std::string(kFlat) + "/dir")) << _m.daemon_stderr();
    _m.unmount();
    const std::string failed =
        line_with(_m.log_text(), "list multipart uploads failed: bucket=flat-bucket prefix=dir/");
    EXPECT_THAT(failed, HasSubstr("[INFO]"));
    EXPECT_THAT(failed, HasSubstr("status=501"));
}

}  // namespace
}  // namespace zarvo::tov::test
