/*
 * Checks Prometheus text exposition line by line with gtest expectations while collecting the
 * samples, and sums the samples of one name filtered by a label substring.
 */
#include "support/metrics_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace zarvo::tov::test {

std::map<std::string, double> parse_exposition(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (\S+))");
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, double> samples;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, help)) {
            EXPECT_TRUE(helped.insert(m[1]).second) << "HELP twice: " << line;
        } else if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
            EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
        } else if (std::regex_match(line, m, sample)) {
            std::string family = m[1];
            // Histogram series fold into their family, but only when the base name was typed as
            // histogram: "req_bucket" becomes "req".
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const std::string base = family.substr(0, family.rfind(suffix));
                if (family.ends_with(suffix) && types.count(base) && types[base] == "histogram") {
                    family = base;
                }
            }
            EXPECT_TRUE(types.count(family)) << "sample before its TYPE: " << line;
            size_t used = 0;
            const std::string value = m[4];
            // "+Inf" becomes 1e300. Any other value must be consumed whole by stod, so "1x" fails.
            double v = value == "+Inf" ? 1e300 : std::stod(value, &used);
            if (value != "+Inf") {
                EXPECT_EQ(used, value.size()) << line;
            }
            // Keyed by the name plus the label block exactly as written.
            EXPECT_TRUE(samples.emplace(std::string(m[1]) + std::string(m[2]), v).second)
                << "sample twice: " << line;
        } else {
            // Any line no pattern matches fails, blank lines included.
            ADD_FAILURE() << "not exposition format: '" << line << "'";
        }
    }
    return samples;
}

double sum_samples(const std::map<std::string, double>& samples, const std::string& name,
                   const std::string& label) {
    double sum = 0;
    for (const auto& [series, value] : samples) {
        // An exact name or name followed by "{", so "x" does not pick up "x_total".
        if (series != name && !series.starts_with(name + "{")) continue;
        // The label is a plain substring test on the whole series text.
        if (label.empty() || series.find(label) != std::string::npos) sum += value;
    }
    return sum;
}

}  // namespace zarvo::tov::test
