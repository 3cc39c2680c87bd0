/*
 * Checks the time helpers against one fixed instant: formatting to UTC, GMT and strftime patterns,
 * parsing RFC 822 and ISO 8601 text back to epoch seconds, and the live wall and steady clocks.
 * Each parse case pairs a text with its expected seconds, where 0 also stands for rejected input.
 * Round trips check that formatting then parsing returns the same timestamp.
 */
#include "kucsdk/util/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {
namespace {

constexpr int64_t kMay1 = 1714550950;  // 2024-05-01 08:09:10 UTC

TEST(TimeUtilTest, FormatsUtcAndGmt) {
    EXPECT_EQ(TimeUtil::timestamp_to_utctime(kMay1), "2024-05-01T08:09:10Z");
    EXPECT_EQ(TimeUtil::timestamp_to_utctime(kMay1).size(),
              static_cast<size_t>(TimeUtil::UTC_FORMAT_LENGTH));
    EXPECT_EQ(TimeUtil::timestamp_to_gmttime(kMay1), "Wed, 01 May 2024 08:09:10 GMT");
    EXPECT_EQ(DateUtil::format_rfc822_date(kMay1), "Wed, 01 May 2024 08:09:10 GMT");
    EXPECT_EQ(DateUtil::format_iso8601_date(0), "1970-01-01T00:00:00Z");
    // TimeUtil::format follows the process time zone, so TZ is pinned to UTC and tzset rereads it
    // before the pattern is applied; without this the expected "08:09:10" would depend on the
    // host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(TimeUtil::format("%Y%m%d %H:%M:%S", kMay1), "20240501 08:09:10");
    // A pattern of 200 characters yields an empty string rather than truncated output.
    EXPECT_EQ(TimeUtil::format(std::string(200, 'x'), kMay1), "");  // too long: empty
}

TEST(TimeUtilTest, ParsesDates) {
    struct Case {
        std::string text;
        bool rfc822;
        int64_t want;
    };
    const std::vector<Case> cases = {
        {"Wed, 01 May 2024 08:09:10 GMT", true, kMay1},
        {"2024-05-01T08:09:10Z", false, kMay1},
        {"1970-01-01T00:00:00Z", false, 0},
        {"", true, 0},
        {"garbage", true, 0},
        {"2024-05-01", false, 0},
        {"2024-05-01T08:09:10Zjunk", false, 0},
        // Fractional seconds as listings carry them.
        {"2024-05-01T08:09:10.000Z", false, kMay1},
        {"2024-05-01T08:09:10.123456Z", false, kMay1},
        {"2024-05-01T08:09:10.Z", false, 0},
        {"2024-05-01T08:09:10.12xZ", false, 0},
    };
    for (const auto& c : cases) {
        int64_t got =
            c.rfc822 ? DateUtil::parse_rfc822_date(c.text) : DateUtil::parse_iso8601_date(c.text);
        EXPECT_EQ(got, c.want) << c.text;
    }
    // Each timestamp must survive format then parse in both styles, including 0 at the very start
    // of the epoch.
    for (int64_t ts : {int64_t{0}, kMay1, int64_t{4102444799}}) {
        EXPECT_EQ(DateUtil::parse_rfc822_date(DateUtil::format_rfc822_date(ts)), ts);
        EXPECT_EQ(DateUtil::parse_iso8601_date(DateUtil::format_iso8601_date(ts)), ts);
    }
}

TEST(TimeUtilTest, ClocksAgree) {
    int64_t s = TimeUtil::now();
    int64_t ms = TimeUtil::now_ms();
    int64_t us = TimeUtil::now_us();
    // Integer division floors, so a later millisecond or microsecond reading can only match or
    // pass the earlier seconds reading; the third check allows the seconds to have ticked once
    // between the first and last call.
    EXPECT_LE(s, ms / 1000);
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us / 1000000 - s, 1);
    int64_t a = TimeUtil::steady_us();
    int64_t b = TimeUtil::steady_ms();
    // steady_us is read before steady_ms, so its value in milliseconds cannot exceed the later
    // reading.
    EXPECT_LE(a / 1000, b);
    struct tm tm = TimeUtil::now_tm();
    EXPECT_GE(tm.tm_year + 1900, 2024);
    std::string utc = TimeUtil::now_utctime();
    // Twenty characters is the length of the fixed-instant UTC string checked above, ending in
    // 'Z'.
    EXPECT_EQ(utc.size(), 20u);
    EXPECT_EQ(utc.back(), 'Z');
}

TEST(TimeUtilTest, PackageString) { EXPECT_STREQ(sdk_package_string(), "zarvo/tov/sdk@0.8.14"); }

}  // namespace
}  // namespace zarvo::tov::sdk
