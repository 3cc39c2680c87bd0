// Field splitting and the mount table look-up that refuses a second mount.
#include "sys_maint.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zarvo::tov::tovfs2 {
namespace {

TEST(SplitStringTest, EmptyFieldsAreDropped) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a  b", {"a", "b"}}, {" a", {"a"}}, {"a b ", {"a", "b"}},
        {"", {""}},           {"  ", {}},    {"a", {"a"}},
    };
    for (const auto& [in, want] : cases) {
        std::vector<std::string> got{"kept"};
        split_string(in, ' ', got);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), want.begin(), want.end());
        EXPECT_EQ(got, expected) << "'" << in << "'";
    }
}

TEST(GetDeviceTest, FindsOnlyMountsOfThisProgramOnThePath) {
    const std::string table =
        // malformed (no super options): ignored although path and program match
        "40 28 0:40 / /mnt/a rw - fuse.tovfs2 tovfs2\n"
        // another program on the same path
        "41 28 0:41 / /mnt/b rw,relatime - fuse.other other rw,user_id=0,group_id=0\n"
        // no optional fields, as the kernel writes for a private mount
        "42 28 0:42 / /mnt/b rw,nosuid,nodev,relatime - fuse.tovfs2 tovfs2 rw,user_id=0\n"
        // one optional field
        "43 28 0:43 / /mnt/c rw,relatime shared:12 - fuse.tovfs2 tovfs2 rw,user_id=0\n"
        // an escaped blank in the path
        "44 28 0:44 / /mnt/with\\040space rw shared:1 master:2 - fuse.tovfs2 tovfs2 rw,x=1\n";
    struct Case {
        const char* mount_point;
        const char* program;
        const char* device;
    };
    const Case cases[] = {
        {"/mnt/a", "tovfs2", ""},
        {"/mnt/b", "tovfs2", "0:42"},
        {"/mnt/b", "/usr/local/bin/tovfs2", "0:42"},
        {"/mnt/b", "other", "0:41"},
        {"/mnt/c", "tovfs2", "0:43"},
        {"/mnt/c", "s3fs", ""},
        {"/mnt/with space", "tovfs2", "0:44"},
        {"/mnt/with\\040space", "tovfs2", ""},
        {"/mnt", "tovfs2", ""},
    };
    for (const Case& tc : cases) {
        std::istringstream in(table);
        EXPECT_EQ(get_device_from(in, tc.mount_point, tc.program), tc.device)
            << tc.mount_point << " " << tc.program;
    }
}

TEST(GetDeviceTest, UnmountedPathHasNoDevice) {
    EXPECT_EQ(get_device("/no/such/mount/point", "tovfs2"), "");
    EXPECT_GT(get_free_memory(), 0u);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
