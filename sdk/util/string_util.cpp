/*
 * Text helpers shared by the SDK: percent and base64 coding, trimming and case changes, hex,
 * joining, path normalization, byte-size parsing, and checks of bucket names and object keys. The
 * functions convert or test their arguments only. The anonymous-namespace helpers supply the
 * character classes and digit values that the coders use.
 */
#include "kucsdk/util/string_util.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zarvo::tov::sdk {

// The 64-character base64 alphabet, indexed by 6-bit value, with '=' after it. The encoder only
// ever indexes 0 to 63.
const char* const StringUtil::BASE64_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const char* const StringUtil::EMPTY_CHARS = " \n\t\r\v\f";

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Letters, digits and -._~ pass through url_encode unchanged; every other byte is percent-encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Digit value for percent-decoding: 0-9, then letters from 10 on in either case.
int decode_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return -1;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Bytes are read as unsigned, so a high byte such as 0xC3 becomes %C3. A space becomes %20, and
// '/' is kept unless encode_slash is set.
std::string StringUtil::url_encode(const std::string& src, bool encode_slash) {
    std::string out;
    out.reserve(src.size() * 3);
    for (char ch : src) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (c == '/' && !encode_slash)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 0x0F]);
        }
    }
    return out;
}

std::string StringUtil::url_decode(const std::string& src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        // A '%' is decoded only when two characters follow it and both have a digit value. So "%2"
        // at the end, or "%-1", is copied literally.
        if (src[i] == '%' && i + 2 < src.size()) {
            int hi = decode_digit(src[i + 1]);
            int lo = decode_digit(src[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>((hi * 16 + lo) & 0xFF));
                i += 2;
                continue;
            }
        }
        out.push_back(src[i]);
    }
    return out;
}

std::string StringUtil::base64_encode(const std::string& src) {
    std::string out;
    out.reserve((src.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(src.data());
    size_t n = src.size();
    size_t i = 0;
    // Each full 3-byte group becomes four characters, taken from its 24 bits 6 at a time.
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(BASE64_CHARS[(v >> 18) & 0x3F]);
        out.push_back(BASE64_CHARS[(v >> 12) & 0x3F]);
        out.push_back(BASE64_CHARS[(v >> 6) & 0x3F]);
        out.push_back(BASE64_CHARS[v & 0x3F]);
    }
    // One leftover byte gives two characters plus "==", and two leftover bytes give three
    // characters plus "=". So 4 input bytes encode to 8 characters.
    if (n - i == 1) {
        uint32_t v = p[i] << 16;
        out.push_back(BASE64_CHARS[(v >> 18) & 0x3F]);
        out.push_back(BASE64_CHARS[(v >> 12) & 0x3F]);
        out.append("==");
    } else if (n - i == 2) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(BASE64_CHARS[(v >> 18) & 0x3F]);
        out.push_back(BASE64_CHARS[(v >> 12) & 0x3F]);
        out.push_back(BASE64_CHARS[(v >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

std::string StringUtil::base64_decode(const std::string& src) {
    std::string out;
    out.reserve(src.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : src) {
        int v = base64_value(c);
        if (v < 0) break;  // pad or foreign character ends the data
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Each 6-bit value is added to the accumulator, and a byte is emitted once 8 bits are
        // pending, so four characters give three bytes. Bits pushed off the top of acc were
        // already emitted.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Trims the right side, then the left. A string of only whitespace becomes empty.
std::string StringUtil::trim(const std::string& s) { return ltrim(rtrim(s)); }

std::string StringUtil::ltrim(const std::string& s) {
    size_t pos = s.find_first_not_of(EMPTY_CHARS);
    return pos == std::string::npos ? std::string() : s.substr(pos);
}

std::string StringUtil::rtrim(const std::string& s) {
    size_t pos = s.find_last_not_of(EMPTY_CHARS);
    return pos == std::string::npos ? std::string() : s.substr(0, pos + 1);
}

std::string StringUtil::lower(const std::string& s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string StringUtil::upper(const std::string& s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string StringUtil::hex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        out.push_back(kLowerHex[c >> 4]);
        out.push_back(kLowerHex[c & 0x0F]);
    }
    return out;
}

std::string StringUtil::Join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// Splits on '/', drops empty and "." segments, and lets ".." remove the previous kept segment (or
// nothing at the root). For example, "a//./b/../c" gives "/a/c", while "" and "../.." give "/".
std::string StringUtil::normalize_path(const std::string& path) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(start, end - start);
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(std::move(seg));
        }
        start = end + 1;
    }
    return "/" + Join(kept, "/");
}

bool StringUtil::byteunit2double(const std::string& text, double* out) {
    size_t run = 0;
    while (run < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[run])) || text[run] == '.')) {
        ++run;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    // strtod also accepts leading spaces, signs and forms like "inf", so requiring its end to
    // match the digit-and-dot run rejects " 5K" and "1.2.3K". With no run, strtod parses nothing
    // and the value becomes 0, so "KB" gives 0.
    if (end != begin + run) return false;
    if (run == 0) value = 0;
    if (!std::isfinite(value)) return false;

    std::string unit = upper(text.substr(run));
    double factor;
    // Units are case-insensitive and binary. For example, "1.5k" gives 1.5 * 1024 = 1536, and an
    // unknown unit such as "KiB" fails.
    if (unit.empty() || unit == "B") {
        factor = 1;
    } else if (unit == "K" || unit == "KB") {
        factor = 1024.0;
    } else if (unit == "M" || unit == "MB") {
        factor = 1048576.0;
    } else if (unit == "G" || unit == "GB") {
        factor = 1073741824.0;
    } else if (unit == "T" || unit == "TB") {
        factor = 1099511627776.0;
    } else {
        return false;
    }
    if (out != nullptr) *out = value * factor;
    return true;
}

// Values at or above 2^63 fail, and fractions are truncated, so "1.5" gives 1. Negative results
// cannot arise, because the number part holds only digits and dots.
bool StringUtil::byteunit2int(const std::string& text, int64_t* out) {
    double value = 0;
    if (!byteunit2double(text, &value)) return false;
    // Converting a double beyond the int64 range is undefined; such a size is bad input.
    if (!(value < 9223372036854775808.0)) return false;
    if (out != nullptr) *out = static_cast<int64_t>(value);
    return true;
}

bool StringUtil::is_valid_bucket_name(const std::string& name) {
    // Allows 3 to 63 characters of lowercase letters, digits and '-', not starting or ending with
    // '-'. "my-bucket" passes; "My-bucket" and "-ab" fail.
    if (name.size() < 3 || name.size() > 63) return false;
    if (name.front() == '-' || name.back() == '-') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool StringUtil::is_valid_object_key(const std::string& key) {
    if (key.empty()) return false;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        // Rejects a key with any segment equal to "..": "a/../b" and ".." fail, while "a..b" and
        // "a/.../b" pass. An empty key has already failed above.
        if (key.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace zarvo::tov::sdk
