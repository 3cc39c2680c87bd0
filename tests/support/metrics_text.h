// Parses the metrics endpoint's answer for tests of every tier, checking the Prometheus text
// format (version 0.0.4) on the way with gtest expectations.
#pragma once

#include <map>
#include <string>

namespace zarvo::tov::test {

// Sample lines by "name{labels}" (or "name"), after checking that the whole text follows the
// format: HELP and TYPE once per family and before its samples, names and labels well formed,
// every value a number. Each violation is a test failure.
std::map<std::string, double> parse_exposition(const std::string& text);

// The sum of the samples of `name` whose labels contain `label` (e.g. op="GetObject"); every
// sample of `name` for an empty `label`.
double sum_samples(const std::map<std::string, double>& samples, const std::string& name,
                   const std::string& label = "");

}  // namespace zarvo::tov::test
