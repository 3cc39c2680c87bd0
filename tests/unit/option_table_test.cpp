// The option table that start-up and hot loading share: the checker's reading of each kind of
// value, the two paths giving the same verdict on the keys whose row names no difference, the
// timeouts read as whole numbers, and the documentation naming every difference a row names.
#include <fuse_opt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "config/cfg_options.h"
#include "config/option_check.h"
#include "fuse/cmdline.h"

namespace zarvo::tov::tovfs2 {
namespace {

using ::testing::HasSubstr;

TEST(OptionCheckTest, EachKindReadsItsText) {
    struct Case {
        ValueRule rule;
        const char* text;
        CheckStatus status;
        int64_t number;
    };
    const Case cases[] = {
        {size_rule(), "1.5K", CheckStatus::kOk, 1536},
        {size_rule(), "2G", CheckStatus::kOk, 2LL << 30},
        {size_rule(), "-1", CheckStatus::kBadText, 0},
        {size_rule(1), "0", CheckStatus::kBelowMin, 0},
        {size_rule(0, 10), "11", CheckStatus::kAboveMax, 11},
        {millis_rule(0, kNoMax), "3000", CheckStatus::kOk, 3000},
        {millis_rule(0, kNoMax), "3K", CheckStatus::kBadText, 0},
        {millis_rule(0, kNoMax), "1.5", CheckStatus::kBadText, 0},
        {millis_rule(0, kNoMax), "", CheckStatus::kBadText, 0},
        {millis_rule(0, kNoMax), "-1", CheckStatus::kBelowMin, -1},
        {seconds_rule(30), "29", CheckStatus::kBelowMin, 29},
        {count_rule(), "2147483648", CheckStatus::kAboveMax, 2147483648LL},
        {count_rule(), "5 ", CheckStatus::kBadText, 0},
        {{OptionKind::kMiB, 1, 2047}, "2047", CheckStatus::kOk, 2047LL << 20},
        {{OptionKind::kMiB, 1, 2047}, "2048", CheckStatus::kAboveMax, 2048},
        {words_rule("FULL|INC|OFF|"), "inc", CheckStatus::kOk, 1},
        {words_rule("FULL|INC|OFF|"), "", CheckStatus::kOk, 3},
        {words_rule("STANDARD|STANDARD_IA"), "", CheckStatus::kBadText, 0},
        {words_rule("STANDARD|STANDARD_IA"), "standard_Ia", CheckStatus::kOk, 1},
        {kind_rule(OptionKind::kOnOff), "Yes", CheckStatus::kOk, 1},
        {kind_rule(OptionKind::kOnOff), "0", CheckStatus::kOk, 0},
        {kind_rule(OptionKind::kOnOff), "maybe", CheckStatus::kBadText, 0},
        {kind_rule(OptionKind::kOnElseOff), "yes", CheckStatus::kOk, 0},
        {kind_rule(OptionKind::kCNumber), "0x10", CheckStatus::kOk, 16},
        {kind_rule(OptionKind::kBlocks), "5000:3", CheckStatus::kOk, 1024},
        {kind_rule(OptionKind::kBlocks), "3,-1", CheckStatus::kBadText, 0},
    };
    for (const Case& c : cases) {
        const CheckedValue v = check_value(c.rule, c.text);
        EXPECT_EQ(v.status, c.status) << c.text;
        EXPECT_EQ(v.number, c.number) << c.text;
    }
    // A decimal must exceed its minimum and stay within its maximum.
    const ValueRule rate{OptionKind::kDecimal, 0, 1000};
    EXPECT_EQ(check_value(rate, "0").status, CheckStatus::kBelowMin);
    EXPECT_EQ(check_value(rate, "1000").status, CheckStatus::kOk);
    EXPECT_EQ(check_value(rate, "1000.5").status, CheckStatus::kAboveMax);
    EXPECT_EQ(check_value(rate, "1.5x").status, CheckStatus::kBadText);
    EXPECT_DOUBLE_EQ(check_value(rate, "0.25").decimal, 0.25);
}

void parse_options(Config& c, const std::vector<std::string>& options) {
    c.init_tov_args();
    for (const auto& o : options) fuse_opt_handler(&c, o.c_str(), FUSE_OPT_KEY_OPT, nullptr);
    c.parse_tov_args();
}

std::string field_text(const OptionRow& row, Config& c) {
    if (row.hot_int != nullptr) return std::to_string((c.*row.hot_int).load());
    return std::to_string((c.*row.hot_size).load());
}

// For every key both paths read into the same field and whose row names no difference, a value
// the hot-loading file takes gives the same field at start-up, and a value it refuses stops the
// start.
TEST(OptionTableTest, BothPathsGiveTheSameVerdictWhereTheRowNamesNoDifference) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* samples[] = {"-2", "-1", "0", "1", "7", "1K", "2.5", "x", "99999999999"};
    int compared = 0;
    for (const OptionRow& row : option_rows()) {
        if (row.key == nullptr || row.hot_key == nullptr || row.differs != nullptr) continue;
        if (row.hot_int == nullptr && row.hot_size == nullptr) continue;
        SCOPED_TRACE(row.key);
        ++compared;
        for (const char* value : samples) {
            Config hot;
            bool reload = false;
            const bool taken = hot.hot_set_config(row.hot_key, value, reload);
            const std::string option = std::string(row.key) + "=" + value;
            if (taken) {
                Config start;
                parse_options(start, {option});
                EXPECT_EQ(field_text(row, start), field_text(row, hot)) << value;
            } else {
                EXPECT_EXIT(
                    {
                        Config start;
                        parse_options(start, {option});
                    },
                    ::testing::ExitedWithCode(1), HasSubstr(row.key))
                    << value;
            }
        }
    }
    EXPECT_GE(compared, 10);
}

// Timeouts are whole numbers: the unit letters and fractions the size syntax let through are
// refused, whole values stay as they were.
TEST(OptionTableTest, TimeoutsTakeWholeNumbersOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* key : {"tov.fs.connect.timeout", "tov.fs.client.timeout.ms.1st"}) {
        for (const char* value : {"3K", "1.5", "", "2500ms", "-1"}) {
            EXPECT_EXIT(
                {
                    Config c;
                    parse_options(c, {std::string(key) + "=" + value});
                },
                ::testing::ExitedWithCode(1),
                HasSubstr(std::string(key) + ": invalid number string " + value + "\n"))
                << key << "=" << value;
        }
    }
    Config c;
    parse_options(c, {"connect_timeout=2500", "client_timeout_ms_1st=0"});
    EXPECT_EQ(c._connect_timeout, 2500);
    EXPECT_EQ(c._client_timeout_ms_1st, 0);
    EXPECT_EXIT(
        {
            Config d;
            parse_options(d, {"client_timeout=60s"});
        },
        ::testing::ExitedWithCode(1), HasSubstr("invalid client timeout: 60s\n"));
}

// Every hot key of a row that names a difference appears in the documentation's table of
// differences, and the documentation names no key whose row claims none.
TEST(OptionTableTest, DocumentationNamesEveryDifference) {
    std::ifstream in(std::string(TOVFS2_SOURCE_DIR) + "/docs/CONFIGURATION.md");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const auto begin = doc.find("## Where the command line and the hot-loading file differ");
    ASSERT_NE(begin, std::string::npos);
    const std::string section = doc.substr(begin, doc.find("\n## ", begin + 1) - begin);
    for (const OptionRow& row : option_rows()) {
        if (row.hot_key == nullptr) continue;
        const bool named = section.find("`" + std::string(row.hot_key) + "`") != std::string::npos;
        EXPECT_EQ(named, row.differs != nullptr) << row.hot_key;
    }
}

TEST(OptionTableTest, HotKeysAreUniqueAndRowsWithoutAKeyAreHotOnly) {
    std::vector<std::string> hot_keys;
    for (const OptionRow& row : option_rows()) {
        if (row.key == nullptr) {
            EXPECT_NE(row.hot_key, nullptr);
        }
        if (row.hot_key != nullptr) hot_keys.push_back(row.hot_key);
    }
    EXPECT_EQ(hot_keys.size(), 28u);
    std::sort(hot_keys.begin(), hot_keys.end());
    EXPECT_EQ(std::adjacent_find(hot_keys.begin(), hot_keys.end()), hot_keys.end());
    EXPECT_EQ(find_hot_option("client_retries")->key, nullptr);
    EXPECT_STREQ(find_hot_option("mem_shrink_interval")->key, "tov.fs.mem_gc_interval");
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
