// Clock readings and date formatting for the client library (signing timestamps, metadata
// dates, log lines). Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zarvo::tov::sdk {

class TimeUtil {
  public:
    static const char* const UTC_FORMAT;  // "%Y-%m-%dT%H:%M:%SZ"
    static constexpr int UTC_FORMAT_LENGTH = 20;
    static const char* const GMT_FORMAT;  // "%a, %d %b %Y %H:%M:%S GMT"

    // Wall clock.
    static int64_t now();
    static int64_t now_ms();
    static int64_t now_us();
    // Monotonic clock.
    static int64_t steady_ms();
    static int64_t steady_us();
    // Broken-down UTC time of now().
    static struct tm now_tm();

    // Local time of ts through strftime; at most 127 characters.
    static std::string format(const std::string& fmt, int64_t ts);
    static std::string timestamp_to_utctime(int64_t ts);
    static std::string now_utctime();
    static std::string timestamp_to_gmttime(int64_t ts);
    static std::string now_gmttime();
};

class DateUtil {
  public:
    // "Wed, 01 May 2024 08:09:10 GMT"
    static std::string format_rfc822_date(int64_t ts);
    // Returns 0 for text that does not match the format.
    static int64_t parse_rfc822_date(const std::string& text);
    // "2024-05-01T08:09:10Z"
    static std::string format_iso8601_date(int64_t ts);
    // Returns 0 for text that does not match the format.
    static int64_t parse_iso8601_date(const std::string& text);
};

}  // namespace zarvo::tov::sdk
