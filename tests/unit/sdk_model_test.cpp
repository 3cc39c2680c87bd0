// Body streams, return-code texts, upload digests taken from the stream position, and
// the retry-pause arithmetic of the client.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "kucsdk/model/common.h"
#include "kucsdk/model/crc32.h"
#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client_impl.h"
#include "kucsdk/tov/request/object_requests.h"

namespace zarvo::tov::sdk {
namespace {

TEST(ReturnCodes, Texts) {
    struct {
        int code;
        const char* text;
    } cases[] = {{0, "OK"},
                 {1000, "TOV service occurs error"},
                 {1002, "Unknown Error"},
                 {1007, "argument is illegal"},
                 {1011, "Unknown Error"},
                 {999, "Unknown Error"},
                 {2000, "Unknown Error"},
                 {2000 + 28, "Timeout was reached"}};
    // Codes of 2000 and above carry an offset: 2000 + 28 gives a transport timeout text, while
    // 2000 itself, unlisted codes and codes below 1000 give "Unknown Error".
    for (const auto& c : cases) EXPECT_STREQ(stringfy_ret_code(c.code), c.text) << c.code;
}

TEST(Streams, MemoryOutputDropsWhatDoesNotFit) {
    char buf[10] = {};
    MemoryOutputStream out(buf, sizeof(buf));
    // reserve fails with -1 beyond the 10-byte capacity. A write past the end stores only what
    // fits and returns that count, 3 of 6, and seeking to 11 fails. A null buffer accepts nothing.
    EXPECT_EQ(out.reserve(20), -1);
    EXPECT_EQ(out.reserve(10), 0);
    EXPECT_EQ(out.write("0123456", 7), 7);
    EXPECT_EQ(out.write("789abc", 6), 3);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(out.seek(11), -1);
    EXPECT_EQ(out.truncate(0), 0);
    EXPECT_EQ(out.tell(), 0);
    MemoryOutputStream none(nullptr, 10);
    EXPECT_EQ(none.write("x", 1), 0);
}

TEST(Streams, StringOutputOverwritesExtendsAndTruncates) {
    std::string s;
    StringOutputStream out(&s);
    out.write(std::string("hello"));
    // A write at the position overwrites the text rather than inserting. Seeking past the end pads
    // with NUL bytes (from 5 to 7 adds two), a write there extends the string to 8, and a negative
    // seek fails.
    EXPECT_EQ(out.seek(1), 0);
    out.write(std::string("EL"));
    EXPECT_EQ(s, "hELlo");
    EXPECT_EQ(out.seek(7), 0);
    EXPECT_EQ(s, std::string("hELlo\0\0", 7));
    out.write(std::string("!"));
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(out.truncate(0), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(out.seek(-1), -1);
}

TEST(Streams, MemoryInputReadsAndSeeksWithinBounds) {
    MemoryInputStream in(std::string("abcdef"));
    char buf[4];
    // A read near the end returns a short count, 2 of 4, and 0 after that. Seeking to exactly the
    // size (6) is allowed, but 7 is not. read(n, &string) fills the string with up to n bytes,
    // here the remaining 4. Null data gives size 0.
    EXPECT_EQ(in.read(buf, 4), 4);
    EXPECT_EQ(in.read(buf, 4), 2);
    EXPECT_EQ(in.read(buf, 4), 0);
    EXPECT_EQ(in.seek(7), -1);
    EXPECT_EQ(in.seek(6), 0);
    std::string rest;
    EXPECT_EQ(in.seek(2), 0);
    EXPECT_EQ(in.read(10, &rest), 4);
    EXPECT_EQ(rest, "cdef");
    MemoryInputStream none(nullptr, 5);
    EXPECT_EQ(none.get_size(), 0);
}

// A stream that fails to read after a given number of bytes.
class FailingStream : public InputStream {
  public:
    // Every seek succeeds and every read fails with -1 and last_error 5. The size of 100 makes
    // callers attempt a read.
    int seek(int64_t pos) override {
        _pos = pos;
        return 0;
    }
    int64_t tell() const override { return _pos; }
    int64_t read(char*, int64_t) override { return -1; }
    int64_t get_size() const override { return 100; }
    int last_error() const override { return 5; }

  private:
    int64_t _pos = 0;
};

// The digests cover only the bytes from the current position to the end, here "123456789", and
// each one puts the stream back at 100. The CRC values are the same as those in the request build
// test.
TEST(UploadDigest, TakenFromTheStreamPositionWhichIsRestored) {
    const std::string data = std::string(100, 'x') + "123456789";
    MemoryInputStream in(data);
    ASSERT_EQ(in.seek(100), 0);
    PutObjectRequest req("bkt", "k");
    req.set_stream(&in);
    std::string crc, crcc, md5;
    EXPECT_EQ(req.calculate_crc32(&crc, false), 0);
    EXPECT_EQ(in.tell(), 100);
    EXPECT_EQ(req.calculate_crc32(&crcc, true), 0);
    EXPECT_EQ(req.calculate_md5(&md5), 0);
    EXPECT_EQ(in.tell(), 100);
    EXPECT_EQ(crc, "3421780262");
    EXPECT_EQ(crcc, "3808858755");
    EXPECT_EQ(md5.size(), 16u);
}

TEST(UploadDigest, LargeBodySpanningChunks) {
    // 3 × 65536 + 7 = 196615 bytes of the pattern i × 31 truncated to a char, with the expected
    // value taken from an outside reference.
    std::string data(3 * 65536 + 7, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    MemoryInputStream in(data);
    PutObjectRequest req("bkt", "k");
    req.set_stream(&in);
    std::string crc;
    ASSERT_EQ(req.calculate_crc32(&crc, false), 0);
    // Reference value: Python's zlib.crc32 over the same bytes.
    EXPECT_EQ(crc, "1054690566");
}

// With no stream, calculate_crc32 returns 0 and leaves the string empty. With a stream whose read
// fails, both the digest and fill_http_request return 1001, the latter even with a null
// HttpRequest.
TEST(UploadDigest, ReadFailureAndMissingStream) {
    FailingStream bad;
    PutObjectRequest req("bkt", "k");
    std::string crc;
    EXPECT_EQ(req.calculate_crc32(&crc, false), 0);  // no stream: nothing to digest
    EXPECT_TRUE(crc.empty());
    req.set_stream(&bad);
    EXPECT_EQ(req.calculate_crc32(&crc, false), 1001);
    EXPECT_EQ(req.fill_http_request(nullptr), 1001);
}

// Bit by bit, straight from the definition (reflected polynomial, complemented ends).
uint32_t reference_crc(uint32_t poly, const unsigned char* p, size_t len) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ (poly & (0u - (reg & 1u)));
    }
    return ~reg;
}

TEST(Crc, MatchesReferenceForEveryLengthAlignmentAndChunking) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(4096 + 64);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Start offsets 0, 1, 7 and 15 test unaligned input. Lengths run through every value up to 200
    // and then in steps of 37 up to 1100, with CRC-32 checked against zlib and CRC-32C against the
    // bit-by-bit reference.
    for (size_t offset : {0, 1, 7, 15}) {
        for (size_t len = 0; len <= 1100; len += (len < 200 ? 1 : 37)) {
            const unsigned char* p = data.data() + offset;
            uLong z = crc32(0L, p, static_cast<uInt>(len));
            ASSERT_EQ(crc::crc32_update(0, p, len), static_cast<uint32_t>(z))
                << offset << "/" << len;
            ASSERT_EQ(crc::crc32c_update(0, p, len), reference_crc(0x82F63B78u, p, len)) << len;
        }
    }
    // Fed in uneven chunks, the result is that of the whole.
    const size_t total = 4096;
    uint32_t whole = crc::crc32_update(0, data.data(), total);
    uint32_t whole_c = crc::crc32c_update(0, data.data(), total);
    uint32_t c = 0, cc = 0;
    // Chunk sizes follow step × 3 mod 257 + 1: 1, 4, 13, 40, 121, 107 and so on, with the last one
    // cut to what is left. Each call continues from the previous result, starting at 0.
    for (size_t pos = 0, step = 1; pos < total; pos += step, step = step * 3 % 257 + 1) {
        size_t n = std::min(step, total - pos);
        c = crc::crc32_update(c, data.data() + pos, n);
        cc = crc::crc32c_update(cc, data.data() + pos, n);
    }
    EXPECT_EQ(c, whole);
    EXPECT_EQ(cc, whole_c);
    EXPECT_EQ(whole, reference_crc(0xEDB88320u, data.data(), total));
}

// Any 429 is a rate rejection, and so is a 503 carrying one of three error codes. A 503 with
// another code, or a 500 with SlowDown, is not.
TEST(RetryPolicy, RateRejections) {
    struct {
        int status;
        const char* code;
        bool rate;
    } cases[] = {{429, "", true},
                 {503, "SlowDown", true},
                 {503, "TooManyRequests", true},
                 {503, "RequestRateLimitExceeded", true},
                 {503, "ServiceUnavailable", false},
                 {500, "SlowDown", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_rate_rejection(c.status, c.code), c.rate) << c.status << c.code;
}

// Only whole seconds are accepted, with surrounding spaces trimmed, and the result is multiplied
// by 1000 and capped at 300000, so "600" gives 300000. Negative values, fractions, "", HTTP dates
// and digit strings that overflow all give 0.
TEST(RetryPolicy, RetryAfterParsing) {
    struct {
        const char* value;
        int64_t ms;
    } cases[] = {{"2", 2000},
                 {" 7 ", 7000},
                 {"600", 300000},
                 {"0", 0},
                 {"-1", 0},
                 {"1.5", 0},
                 {"", 0},
                 {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
                 {"99999999999999999999", 0}};
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after_ms(c.value), c.ms) << c.value;
}

// The pause in microseconds must lie in [base, base + spread), where base = ms × 1000 and spread =
// base / divisor; for 2000 ms and divisor 10 that is [2000000, 2200000). Salts spaced 4096 apart
// must make the result vary.
TEST(RetryPolicy, JitteredPauseStaysInItsBand) {
    struct {
        int64_t ms;
        int64_t divisor;
    } cases[] = {{2000, 10}, {10000, 10}, {1000, 2}, {1, 2000}};
    for (const auto& c : cases) {
        const int64_t base = c.ms * 1000;
        const int64_t spread = base / c.divisor;
        // When spread is 0, as for 1 ms with divisor 2000, only base fits in the band, so
        // variation is not required.
        bool varied = spread == 0;
        int64_t first = -1;
        for (uintptr_t salt = 0; salt < 200; ++salt) {
            int64_t us = jittered_retry_after_us(c.ms, salt * 4096, c.divisor);
            EXPECT_GE(us, base);
            EXPECT_LT(us, base + std::max<int64_t>(spread, 1));
            if (first >= 0 && us != first) varied = true;
            first = us;
        }
        EXPECT_TRUE(varied) << c.ms;
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
