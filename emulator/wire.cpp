/*
 * Text helpers for the emulator's HTTP wire format: percent encoding and decoding of URLs and
 * query strings, trimming and case folding, lowercase hex and base64, UTC timestamps in RFC 822
 * and ISO 8601 forms, and random identifiers from OpenSSL with a clock-based fallback. The
 * functions are free and keep no state of their own beyond the constant tables; malformed input is
 * reported by returning std::nullopt rather than by throwing.
 */
#include "wire.h"

#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace zarvo::tov::emulator {

namespace {
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one hex digit of either case to 0-15, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string url_encode(std::string_view src, bool encode_slash) {
    std::string out;
    out.reserve(src.size() * 3);
    for (unsigned char c : src) {
        // The < 0x80 check keeps a locale-dependent isalnum from letting non-ASCII bytes through
        // unencoded.
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash)) {
            out.push_back(static_cast<char>(c));
        } else {
            // Other bytes become %XY in uppercase hex; e.g. a space becomes %20.
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xf]);
        }
    }
    return out;
}

std::optional<std::string> url_decode(std::string_view src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        // '+' stays '+'; only %XY sequences are decoded.
        if (src[i] != '%') {
            out.push_back(src[i]);
            continue;
        }
        // A '%' needs two following characters, so "a%4" fails; any malformed escape fails the
        // whole string.
        if (i + 2 >= src.size()) return std::nullopt;
        int hi = hex_value(src[i + 1]);
        int lo = hex_value(src[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Decoded bytes may take any value, including NUL or '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string trim(std::string_view s) {
    constexpr std::string_view kSpace = " \n\t\r\v\f";
    size_t b = s.find_first_not_of(kSpace);
    // An empty or all-whitespace input yields an empty string.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kSpace);
    return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 0xf]);
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<std::vector<QueryParam>> parse_query(std::string_view raw) {
    std::vector<QueryParam> params;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view item = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Empty items, as between the two '&' in "a&&b", are skipped; an item without '=' gets an
        // empty value, e.g. "acl" becomes key acl with value "".
        if (item.empty()) continue;
        size_t eq = item.find('=');
        auto key = url_decode(item.substr(0, eq));
        auto value =
            url_decode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
        // One bad escape in any key or value rejects the whole query.
        if (!key || !value) return std::nullopt;
        params.push_back({std::move(*key), std::move(*value)});
    }
    return params;
}

std::string format_rfc822(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // strftime's %a and %b names follow the current C locale.
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::string format_iso8601(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

std::optional<std::time_t> parse_utc_timestamp(std::string_view s) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z')
        return std::nullopt;
    // Returns -1 on any non-digit, which the range checks below reject; e.g. a letter in the month
    // field gives mon of -1.
    auto num = [&](size_t pos, size_t len) -> int {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    std::tm tm{};
    int year = num(0, 4), mon = num(5, 2), day = num(8, 2);
    int hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
    // Day is checked only against 1-31, not against the month; sec allows 60 for a leap second.
    if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        min < 0 || min > 59 || sec < 0 || sec > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, where mktime would use local time.
    return timegm(&tm);
}

std::string new_hex_id(size_t bytes) {
    std::string raw(bytes, '\0');
    // The requested number of random bytes becomes twice as many hex characters; e.g. 16 bytes
    // give 32.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        // Fall back to a clock-based value; identifiers need not be secret.
        auto now =
            static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&raw);
        // The fallback repeats the 8 bytes of the mixed time and address value across the output.
        for (size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(now >> ((i % 8) * 8));
    }
    return hex(raw);
}

std::string new_request_id() {
    std::string h = new_hex_id(16);
    // Character 12 starts the third group; setting it to '4' gives the 8-4-4-4-12 text layout of a
    // random (version 4) UUID.
    h[12] = '4';
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Signs, surrounding spaces, trailing text and values above 2^64-1 are all rejected.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string base64_encode(std::string_view raw) {
    std::string out;
    out.reserve((raw.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of 3 bytes becomes 4 characters of 6 bits each.
    for (; i + 2 < raw.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(raw[i]) << 16) |
                          (static_cast<unsigned char>(raw[i + 1]) << 8) |
                          static_cast<unsigned char>(raw[i + 2]);
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(kBase64[(v >> 6) & 63]);
        out.push_back(kBase64[v & 63]);
    }
    // A 1-byte tail gives 2 characters plus "==", a 2-byte tail 3 characters plus "=", so output
    // length is always a multiple of 4.
    if (i < raw.size()) {
        std::uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
        if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(i + 1 < raw.size() ? kBase64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Input must be padded to a multiple of 4; unpadded base64 is rejected.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int d;
            // '=' counts as padding only in the third or fourth place of the last quartet, and
            // once padding starts no other character may follow.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                d = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt;
                const char* p = std::strchr(kBase64, c);
                // strchr would match the table's terminating NUL, so '\0' is refused explicitly.
                if (c == '\0' || p == nullptr) return std::nullopt;
                d = static_cast<int>(p - kBase64);
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Each quartet yields 24 bits; one '=' drops the last byte and two drop the last two.
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<char>(v));
    }
    return out;
}

}  // namespace zarvo::tov::emulator
