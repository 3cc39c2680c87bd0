/*
 * Converts between seconds since the epoch and date text, and reads the current time from the
 * system clock or the steady clock in seconds, milliseconds or microseconds. Formatting goes
 * through format_utc, which breaks a timestamp down in UTC and hands it to strftime through
 * format_tm. TimeUtil::format is the one formatter that uses local time instead. Parsing goes
 * through parse_utc, which needs strptime to consume the whole text and turns the fields back into
 * seconds with timegm, so any text that does not parse reads as 0.
 */
#include "kucsdk/util/time_util.h"

#include <chrono>
#include <cstring>

namespace zarvo::tov::sdk {

const char* const TimeUtil::UTC_FORMAT = "%Y-%m-%dT%H:%M:%SZ";
const char* const TimeUtil::GMT_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";

namespace {

constexpr const char* kRfc822Format = "%a, %d %b %Y %H:%M:%S %Z";
constexpr const char* kIso8601Format = "%Y-%m-%dT%H:%M:%SZ";

template <typename Clock, typename Unit>
int64_t since_epoch() {
    // The steady_clock variants have no fixed epoch, so their values only mean something as
    // differences between two calls; the system_clock variants give wall time.
    return std::chrono::duration_cast<Unit>(Clock::now().time_since_epoch()).count();
}

std::string format_tm(const char* fmt, const struct tm& tm) {
    char buf[128];
    // strftime returns 0 when the result does not fit in the 128-byte buffer, so an overlong
    // format yields an empty string rather than a cut-off one.
    size_t n = strftime(buf, sizeof(buf), fmt, &tm);
    return std::string(buf, n);
}

std::string format_utc(const char* fmt, int64_t ts) {
    time_t t = static_cast<time_t>(ts);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return std::string();
    return format_tm(fmt, tm);
}

// Whole text must match; anything else yields 0.
int64_t parse_utc(const char* fmt, const std::string& text) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), fmt, &tm);
    if (end == nullptr || *end != '\0') return 0;
    // timegm reads the fields as UTC; any field the format did not set keeps its zero from the
    // value-initialisation above.
    return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

int64_t TimeUtil::now() { return since_epoch<std::chrono::system_clock, std::chrono::seconds>(); }
int64_t TimeUtil::now_ms() {
    return since_epoch<std::chrono::system_clock, std::chrono::milliseconds>();
}
int64_t TimeUtil::now_us() {
    return since_epoch<std::chrono::system_clock, std::chrono::microseconds>();
}
int64_t TimeUtil::steady_ms() {
    return since_epoch<std::chrono::steady_clock, std::chrono::milliseconds>();
}
int64_t TimeUtil::steady_us() {
    return since_epoch<std::chrono::steady_clock, std::chrono::microseconds>();
}

struct tm TimeUtil::now_tm() {
    time_t t = static_cast<time_t>(now());
    struct tm tm {};
    gmtime_r(&t, &tm);
    return tm;
}

std::string TimeUtil::format(const std::string& fmt, int64_t ts) {
    time_t t = static_cast<time_t>(ts);
    struct tm tm {};
    // Breaks ts down in the host's local time zone, so hour fields and "%Z" in fmt follow the host
    // setting, unlike every other formatter here.
    if (localtime_r(&t, &tm) == nullptr) return std::string();
    return format_tm(fmt.c_str(), tm);
}

std::string TimeUtil::timestamp_to_utctime(int64_t ts) { return format_utc(UTC_FORMAT, ts); }
std::string TimeUtil::now_utctime() { return timestamp_to_utctime(now()); }
std::string TimeUtil::timestamp_to_gmttime(int64_t ts) { return format_utc(GMT_FORMAT, ts); }
std::string TimeUtil::now_gmttime() { return timestamp_to_gmttime(now()); }

std::string DateUtil::format_rfc822_date(int64_t ts) { return format_utc(kRfc822Format, ts); }
int64_t DateUtil::parse_rfc822_date(const std::string& text) {
    return parse_utc(kRfc822Format, text);
}
std::string DateUtil::format_iso8601_date(int64_t ts) { return format_utc(kIso8601Format, ts); }
// The service may send fractional seconds ("2026-12-12T13:00:00.000Z"); they are dropped.
int64_t DateUtil::parse_iso8601_date(const std::string& text) {
    // Take "2026-12-12T13:00:00.000Z": dot is 19, only digits follow it up to the final 'Z', and
    // at least one digit exists (dot + 2 < size), so "2026-12-12T13:00:00Z" is parsed. For
    // "...00.Z" there is no digit, the check fails, and the whole text goes to parse_utc, which
    // yields 0.
    size_t dot = text.find('.');
    if (dot != std::string::npos && !text.empty() && text.back() == 'Z' &&
        text.find_first_not_of("0123456789", dot + 1) == text.size() - 1 && dot + 2 < text.size()) {
        return parse_utc(kIso8601Format, text.substr(0, dot) + "Z");
    }
    return parse_utc(kIso8601Format, text);
}

}  // namespace zarvo::tov::sdk
