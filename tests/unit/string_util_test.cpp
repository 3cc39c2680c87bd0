/*
 * Tests the StringUtil helpers with case tables covering percent-encoding and decoding, base64,
 * trimming, case changes, hex, join, path normalisation, byte-unit parsing, and the bucket-name
 * and object-key checks. Each table pairs an input with its expected output. The encoders are also
 * run back through their decoders as round trips.
 */
#include "kucsdk/util/string_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::tov::sdk {
namespace {

// The unreserved characters A-Z, a-z, 0-9, '-', '_', '.' and '~' pass through unchanged. Every
// other byte, including NUL and high bytes, becomes %XX in upper-case hex, and '/' is kept unless
// encode_slash is true.
TEST(StringUtilTest, UrlEncode) {
    struct Case {
        std::string in;
        bool encode_slash;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a b/c~", false, "a%20b/c~"},
        {"a b/c~", true, "a%20b%2Fc~"},
        {"x+y=z", true, "x%2By%3Dz"},
        {"A-Z_a.z~09", true, "A-Z_a.z~09"},
        {"\xE4", false, "%E4"},
        {"\xE4\xB8\xAD", true, "%E4%B8%AD"},  // UTF-8, each byte on its own
        {"2024-05-01T08:09:10Z", true, "2024-05-01T08%3A09%3A10Z"},
        {std::string("a\0b", 3), true, "a%00b"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::url_encode(c.in, c.encode_slash), c.out) << c.in;
    }
}

// Hex digits are accepted in either case. A '%' that is not followed by two hex digits is copied
// as it stands and scanning resumes at the next character, so "%%41" yields "%A".
TEST(StringUtilTest, UrlDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b%2Fc~", "a b/c~"},
        {"%e4%B8%ad", "\xE4\xB8\xAD"},
        {"x%2By%3Dz", "x+y=z"},
        {"100%", "100%"},  // no digits after '%': copied, nothing read past the end
        {"ab%4", "ab%4"},  // one digit only
        {"%%41", "%A"},    // '%' followed by a non-digit stays
        {"%", "%"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(StringUtil::url_decode(in), out) << in;
    const std::string bytes = "key with spaces/+=~\x01\xff";
    // Round trip over blanks, '/', '+', '=', '~', a control byte and 0xff.
    EXPECT_EQ(StringUtil::url_decode(StringUtil::url_encode(bytes, true)), bytes);
}

TEST(StringUtilTest, Base64KnownVectorsAndRoundTrip) {
    // RFC 4648 section 10.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [raw, enc] : cases) {
        EXPECT_EQ(StringUtil::base64_encode(raw), enc);
        EXPECT_EQ(StringUtil::base64_decode(enc), raw);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 0, 37, 74 and so on up to 222 give every remainder mod 3, so each padding case is
    // tried on varied byte values.
    for (size_t len = 0; len <= all.size(); len += 37) {
        std::string part = all.substr(0, len);
        EXPECT_EQ(StringUtil::base64_decode(StringUtil::base64_encode(part)), part);
    }
}

TEST(StringUtilTest, TrimCaseHexJoin) {
    // trim strips all six C whitespace characters from both ends, while ltrim and rtrim strip one
    // side only.
    EXPECT_EQ(StringUtil::trim(" \t\r\n\v\fa b \n"), "a b");
    EXPECT_EQ(StringUtil::ltrim("  a "), "a ");
    EXPECT_EQ(StringUtil::rtrim("  a "), "  a");
    EXPECT_EQ(StringUtil::trim("   "), "");
    EXPECT_EQ(StringUtil::trim(""), "");
    // lower changes only ASCII letters, so the high byte 0xC4 comes back unchanged.
    EXPECT_EQ(StringUtil::lower("AbC-1\xC4"), "abc-1\xC4");
    EXPECT_EQ(StringUtil::upper("aBc-1"), "ABC-1");
    EXPECT_EQ(StringUtil::hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
    EXPECT_EQ(StringUtil::Join({}, ";"), "");
    EXPECT_EQ(StringUtil::Join({"a"}, ";"), "a");
    EXPECT_EQ(StringUtil::Join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(StringUtil::to_string(-42), "-42");
    EXPECT_EQ(StringUtil::to_string(int64_t{1} << 40), "1099511627776");
}

// The result always starts with '/'. Repeated slashes collapse, '.' segments vanish and '..'
// removes the previous segment but stops at the root. A trailing slash is dropped, and "..b" is an
// ordinary segment.
TEST(StringUtilTest, NormalizePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"a/./b/../c", "/a/c"},
        {"//a//b/", "/a/b"},
        {"../../a", "/a"},
        {"/a/b/../../..", "/"},
        {"a/..b/c", "/a/..b/c"},
        {".", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(StringUtil::normalize_path(in), out) << in;
}

// Accepts a non-negative decimal with at most one '.', followed by an optional k, m, g or t in
// either case, with or without 'b'. Each unit step multiplies by 1024 and the scaled value is
// truncated, so "1.5k" gives 1536 and "1.9" gives 1. Empty text and a bare "K" give 0. Blanks,
// signs, exponents, hex, "inf", a lone ".", 'P', "MiB" and int64 overflow all fail.
TEST(StringUtilTest, ByteUnits) {
    struct Case {
        std::string text;
        bool ok;
        int64_t value;
    };
    const std::vector<Case> cases = {
        {"10M", true, 10485760},
        {"1.5k", true, 1536},
        {"2tb", true, 2199023255552},
        {"512", true, 512},
        {"512b", true, 512},
        {"3G", true, 3221225472},
        {"1GB", true, 1073741824},
        {"1.9", true, 1},  // truncated towards zero
        {"", true, 0},
        {"K", true, 0},
        {"10MiB", false, 0},
        {"-1", false, 0},
        {"-1K", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"1e3", false, 0},
        {"1.5.2M", false, 0},
        {"0x10", false, 0},
        {"inf", false, 0},
        {".", false, 0},
        {"10P", false, 0},
        {"99999999999T", false, 0},  // beyond int64
    };
    for (const auto& c : cases) {
        // The -7 sentinel checks that a failed parse leaves *out untouched.
        int64_t out = -7;
        EXPECT_EQ(StringUtil::byteunit2int(c.text, &out), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(out, c.ok ? c.value : -7) << "'" << c.text << "'";
    }
    double d = 0;
    // byteunit2double reads the same grammar without truncation, and like the int form it leaves
    // its output alone on failure.
    ASSERT_TRUE(StringUtil::byteunit2double("0.5K", &d));
    EXPECT_DOUBLE_EQ(d, 512.0);
    d = 3.0;
    EXPECT_FALSE(StringUtil::byteunit2double("1X", &d));
    EXPECT_DOUBLE_EQ(d, 3.0);
}

// A valid name has 3 to 63 characters drawn from lower-case letters, digits and '-', and does not
// start or end with '-'.
TEST(StringUtilTest, BucketNames) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ab", false},
        {"abc", true},
        {"-abc", false},
        {"abc-", false},
        {"a-b", true},
        {"Abc", false},
        {"a_b", false},
        {"a.b", false},
        {"0-9", true},
        {"", false},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(StringUtil::is_valid_bucket_name(name), ok) << name;
    }
}

// A valid key is non-empty and has no path segment equal to "..". Empty and "." segments are
// allowed, as are names that merely contain "..".
TEST(StringUtilTest, ObjectKeys) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},     {"a/../b", false}, {"..a/b", true}, {"a/..", false},
        {"..", false},   {"../a", false},   {"a/b..", true}, {"a/./b", true},
        {"a//b/", true}, {"/", true},       {"...", true},
    };
    for (const auto& [key, ok] : cases) {
        EXPECT_EQ(StringUtil::is_valid_object_key(key), ok) << key;
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
