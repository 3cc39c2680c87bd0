// Bucket bring-up through the daemon: wrong keys, a missing bucket, a prefix that is a plain
// object, a missing prefix with and without tov.fs.create_prefix, on flat and hierarchical
// buckets. Failures print their message on standard error and end the daemon with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/mount_fixture.h"

namespace zarvo::tov::test {
namespace {

// One way the daemon must fail to start. After fill, bucket_arg is what run_to_exit receives, and
// each entry of want_lines must appear in the daemon's standard error as a line of its own.
struct BringupCase {
    const char* name;
    const char* bucket_type;
    std::string bucket_arg;  // "{B}" stands for the bucket
    // When true, the test keeps the access key but sets a wrong secret after its own puts. The
    // daemon's first request to the bucket is then refused with -13.
    bool wrong_keys;
    std::vector<std::string> want_lines;  // "{B}" bucket, "{E}" endpoint
};

// Lets gtest show a parameter in failure output by its type and name, as "flat WrongKeys", instead
// of as raw bytes.
void PrintTo(const BringupCase& c, std::ostream* os) { *os << c.bucket_type << " " << c.name; }

// Replaces every "{B}" with bucket, then every "{E}" with endpoint. For example, "{B}/plain" with
// bucket bucket-flat becomes "bucket-flat/plain".
std::string fill(std::string text, const std::string& bucket, const std::string& endpoint) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"{B}", bucket}, {"{E}", endpoint}}) {
        // Each search starts again from the front; 3 is the length of both placeholders.
        for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, 3, to);
    }
    return text;
}

// All four cases end with this line followed by the negative errno of their first error: -13, -2
// or -20.
const std::string kFatal = "init tov client err! ret: ";

// Builds four cases per bucket type, eight in all. The types differ only in the reason
// MissingPrefix gives: on a flat bucket both the HEAD and the LIST must come back empty.
std::vector<BringupCase> cases() {
    std::vector<BringupCase> out;
    for (const char* type : {"flat", "hierarchy"}) {
        const bool flat = std::string(type) == "flat";
        out.push_back({"WrongKeys",
                       type,
                       "{B}",
                       true,
                       {"head bucket failed: bucket={B} endpoint={E} ret=-13 (Permission denied)",
                        kFatal + "-13, please check log"}});
        out.push_back({"MissingBucket",
                       type,
                       "nosuchbucket",
                       false,
                       {"head bucket failed: bucket=nosuchbucket endpoint={E} ret=-2 (No such "
                        "file or directory)",
                        kFatal + "-2, please check log"}});
        // The test stores an object named plain with content, so this prefix names a file and
        // bring-up ends with -20.
        out.push_back(
            {"PrefixIsPlainObject",
             type,
             "{B}/plain",
             false,
             {"not a directory: bucket={B} prefix=plain/", kFatal + "-20, please check log"}});
        out.push_back({"MissingPrefix",
                       type,
                       "{B}/missing",
                       false,
                       {std::string("init tov failed: bucket={B} prefix=missing/ ret=-2 reason=") +
                            (flat ? "key=missing not found (HEAD+LIST both empty)"
                                  : "HEAD key=missing not found"),
                        kFatal + "-2, please check log"}});
    }
    return out;
}

class MetadataBringupTest : public ::testing::TestWithParam<BringupCase> {};

TEST_P(MetadataBringupTest, FailsWithItsMessageAndStatusOne) {
    const BringupCase& c = GetParam();
    EmulatorOptions eo;
    // One emulator bucket per test, spelled from the case's type, as "bucket-flat:flat".
    eo.buckets = {std::string("bucket-") + c.bucket_type + ":" + c.bucket_type};
    MountFixture fx(eo);
    ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
    ASSERT_TRUE(fx.put("plain", "I am a file"));
    ASSERT_TRUE(fx.put("dir/x", "x"));
    // Done after the puts above, which still need the right keys.
    if (c.wrong_keys) fx.set_keys(fx.emulator().options().ak, "not-the-secret");

    EXPECT_EQ(fx.run_to_exit(fill(c.bucket_arg, fx.bucket(), fx.emulator().url())), 1);
    const std::string err = fx.daemon_stderr();
    for (const auto& line : c.want_lines) {
        // The appended newline means a wanted text counts only where a line of standard error ends
        // right after it.
        const std::string want = fill(line, fx.bucket(), fx.emulator().url()) + "\n";
        EXPECT_NE(err.find(want), std::string::npos) << "want: " << want << "stderr:\n" << err;
    }
}

// Test names join type and case name, as flatWrongKeys, which keeps all eight distinct.
INSTANTIATE_TEST_SUITE_P(Cases, MetadataBringupTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             return std::string(info.param.bucket_type) + info.param.name;
                         });

class MetadataBringupPrefixTest : public ::testing::TestWithParam<const char*> {};

// With tov.fs.create_prefix a missing prefix is created as a directory and mounted; an existing
// prefix (marker or mere prefix of keys) mounts as it is.
TEST_P(MetadataBringupPrefixTest, CreatesAMissingPrefixAndMountsExistingOnes) {
    const std::string type = GetParam();
    EmulatorOptions eo;
    eo.buckets = {"bucket-" + type + ":" + type};
    MountFixture fx(eo);
    ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
    ASSERT_TRUE(fx.put("dir/x", "x"));

    // newdir does not exist yet. With tov.fs.create_prefix the mount still succeeds, and the new
    // directory lists nothing.
    ASSERT_TRUE(fx.mount(fx.bucket() + "/newdir", {"tov.fs.create_prefix"})) << fx.daemon_stderr();
    EXPECT_EQ(fx.sh("ls | wc -l"), "0\n");
    fx.unmount();
    // Now it exists: mounting without creation succeeds.
    ASSERT_TRUE(fx.mount(fx.bucket() + "/newdir")) << fx.daemon_stderr();
    fx.unmount();
    // Only dir/x was stored, so dir exists just as a prefix of keys; it still mounts and shows x.
    ASSERT_TRUE(fx.mount(fx.bucket() + "/dir")) << fx.daemon_stderr();
    EXPECT_EQ(fx.sh("ls"), "x\n");
}

INSTANTIATE_TEST_SUITE_P(Types, MetadataBringupPrefixTest, ::testing::Values("flat", "hierarchy"));

}  // namespace
}  // namespace zarvo::tov::test
