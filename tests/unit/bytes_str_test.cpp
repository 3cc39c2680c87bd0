// Byte counts as shown in log lines.
#include "common/bytes_str.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zarvo::tov::tovfs2 {
namespace {

// Each row pairs a signed byte count and a Unit with the expected text. Whole multiples print
// without decimals and the rest with two, cut off rather than rounded: 1048575 is 1023.999 KiB and
// prints as 1023.99KiB. PiB is the largest unit, so 2^60 prints as 1024PiB.
TEST(BytesToStrTest, Table) {
    struct Case {
        int64_t bytes;
        Unit unit;
        const char* want;
    };
    // The int64 minimum case shows that the negative extreme prints with its sign and no overflow:
    // -2^63 is -8192 PiB.
    const Case cases[] = {
        {0, UnitAuto, "0B"},
        {0, UnitGiB, "0B"},
        {1, UnitAuto, "1B"},
        {1023, UnitAuto, "1023B"},
        {1024, UnitAuto, "1KiB"},
        {1536, UnitAuto, "1.50KiB"},
        {-2048, UnitAuto, "-2KiB"},
        {-1536, UnitAuto, "-1.50KiB"},
        {1073741825, UnitAuto, "1.00GiB"},
        {(int64_t{1} << 20) - 1, UnitAuto, "1023.99KiB"},
        {int64_t{1} << 50, UnitAuto, "1PiB"},
        {int64_t{1} << 60, UnitAuto, "1024PiB"},
        {524288, UnitMiB, "0.50MiB"},
        {1536, UnitByte, "1536B"},
        {3 * (int64_t{1} << 40) + (int64_t{1} << 39), UnitTiB, "3.50TiB"},
        {std::numeric_limits<int64_t>::min(), UnitAuto, "-8192PiB"},
    };
    for (const Case& tc : cases) {
        // The byte count and unit go into the failure message so the failing row can be found in
        // the table.
        EXPECT_EQ(BytesToStr(tc.bytes, tc.unit), tc.want) << tc.bytes << " unit " << tc.unit;
    }
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
