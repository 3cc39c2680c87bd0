/*
 * Turns option text into a CheckedValue according to a ValueRule's kind. Each integer kind parses
 * the text its own way, then check_range compares the result with the rule's inclusive min and
 * max, so the status separates unreadable text, values below the minimum and values above the
 * maximum. kDecimal applies its own bounds. The remaining kinds map words to indexes, split block
 * counts, or accept any text. Parse failures come back as the default-constructed CheckedValue
 * from bad().
 */
#include "config/option_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

using sdk::StringUtil;

namespace {

constexpr int64_t kMiB = 1LL << 20;
constexpr long kMaxBlocks = 1024;

// A base-10 integer that uses the whole text (no blanks, no unit).
bool parse_whole_int64(const std::string& text, int64_t* out) {
    // strtoll sets errno on overflow, and end shows whether any digits were read and whether
    // anything trails, so "12MB" and "" are refused.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// The index of `word` among the "|"-separated `words`, or -1.
int64_t word_index(const char* words, const std::string& word) {
    std::string_view all(words);
    int64_t index = 0;
    size_t start = 0;
    while (true) {
        // Example: words "A|B|C" with word "B" gives 1, while "D" runs past the last bar and gives
        // -1.
        size_t bar = all.find('|', start);
        std::string_view w = all.substr(start, bar == std::string_view::npos ? bar : bar - start);
        if (w == word) return index;
        if (bar == std::string_view::npos) return -1;
        start = bar + 1;
        ++index;
    }
}

bool is_true_word(const std::string& w) {
    // Callers upper-case the text first, so "on" and "Yes" match.
    return w == "TRUE" || w == "1" || w == "YES" || w == "ON";
}
bool is_false_word(const std::string& w) {
    return w == "FALSE" || w == "0" || w == "NO" || w == "OFF";
}

CheckedValue bad() { return {}; }

CheckedValue ok_number(int64_t v) {
    CheckedValue c;
    c.status = CheckStatus::kOk;
    c.number = v;
    return c;
}

}  // namespace

// Both bounds are inclusive.
CheckStatus check_range(const ValueRule& rule, int64_t value) {
    if (value < rule.min) return CheckStatus::kBelowMin;
    if (value > rule.max) return CheckStatus::kAboveMax;
    return CheckStatus::kOk;
}

CheckedValue check_value(const ValueRule& rule, const std::string& text) {
    switch (rule.kind) {
        case OptionKind::kSame:
        case OptionKind::kFlag:
        case OptionKind::kText:
            // These kinds accept any text and return number 0.
            return ok_number(0);
        case OptionKind::kSize: {
            int64_t v = 0;
            if (!StringUtil::byteunit2int(text, &v)) return bad();
            CheckedValue c = ok_number(v);
            c.status = check_range(rule, v);
            return c;
        }
        case OptionKind::kMillis:
        case OptionKind::kSeconds:
        case OptionKind::kCount: {
            int64_t v = 0;
            if (!parse_whole_int64(text, &v)) return bad();
            CheckedValue c = ok_number(v);
            c.status = check_range(rule, v);
            return c;
        }
        case OptionKind::kMiB: {
            int64_t v = 0;
            if (!parse_whole_int64(text, &v)) return bad();
            CheckedValue c;
            c.status = check_range(rule, v);
            // The range is in MiB; the value in bytes (a checked count cannot overflow).
            c.number = c.status == CheckStatus::kOk ? v * kMiB : v;
            return c;
        }
        case OptionKind::kWords: {
            int64_t index = word_index(rule.words, StringUtil::upper(text));
            return index < 0 ? bad() : ok_number(index);
        }
        case OptionKind::kOnOff: {
            const std::string word = StringUtil::upper(text);
            if (is_true_word(word)) return ok_number(1);
            if (is_false_word(word)) return ok_number(0);
            return bad();
        }
        case OptionKind::kOnElseOff:
            // Any text other than ON, in any case, means off, so this kind never fails.
            return ok_number(StringUtil::upper(text) == "ON" ? 1 : 0);
        case OptionKind::kDecimal: {
            errno = 0;
            char* end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 ||
                !std::isfinite(v)) {
                return bad();
            }
            CheckedValue c;
            c.decimal = v;
            // min and max bound the decimal from outside: it must exceed min and not exceed max.
            c.status = !(v > static_cast<double>(rule.min)) ? CheckStatus::kBelowMin
                       : v > static_cast<double>(rule.max)  ? CheckStatus::kAboveMax
                                                            : CheckStatus::kOk;
            return c;
        }
        case OptionKind::kBlocks: {
            // "4,2" and "4:2" give forward 4 and backward 2, "3" gives 3 for both, and counts
            // above 1024 are lowered to 1024. Text that strtol cannot read counts as 0.
            auto sep = text.find_first_of(",:");
            long f = std::strtol(text.c_str(), nullptr, 10);
            long b =
                sep == std::string::npos ? f : std::strtol(text.c_str() + sep + 1, nullptr, 10);
            if (f < 0 || b < 0) return bad();
            CheckedValue c = ok_number(std::min(f, kMaxBlocks));
            c.second = std::min(b, kMaxBlocks);
            return c;
        }
        case OptionKind::kCNumber:
            // Base 0 reads "0x10" as 16 and "010" as 8. Trailing text is ignored and no range is
            // applied.
            return ok_number(std::strtol(text.c_str(), nullptr, 0));
    }
    return bad();
}

}  // namespace zarvo::tov::tovfs2
