// Text helpers of the emulator's wire protocol: percent-encoding, query strings,
// dates, identifiers and digests. Stateless; called from any server thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::tov::emulator {

// Percent-encodes every byte except ASCII letters, digits, '-', '.', '_', '~'
// (and '/' when encode_slash is false), with upper-case hex digits.
std::string url_encode(std::string_view src, bool encode_slash);
// Decodes %XX escapes; '+' stays '+'. Returns nullopt for a malformed escape.
std::optional<std::string> url_decode(std::string_view src);

std::string trim(std::string_view s);
std::string lower(std::string_view s);
std::string hex(std::string_view bytes);
bool iequals(std::string_view a, std::string_view b);

// One decoded query parameter ("?a" decodes to key "a" with an empty value).
struct QueryParam {
    std::string key;
    std::string value;
};
// Splits and decodes a raw query string. nullopt when an escape is malformed.
std::optional<std::vector<QueryParam>> parse_query(std::string_view raw);

std::string format_rfc822(std::time_t t);   // "Sat, 12 Dec 2026 13:00:00 GMT"
std::string format_iso8601(std::time_t t);  // "2026-12-12T13:00:00Z"
// Parses "%Y-%m-%dT%H:%M:%SZ"; nullopt for anything else.
std::optional<std::time_t> parse_utc_timestamp(std::string_view s);

std::string new_request_id();  // lower-case UUID
std::string new_hex_id(size_t bytes);

// Decimal integer parsing without sign or garbage; nullopt on overflow or junk.
std::optional<std::uint64_t> parse_u64(std::string_view s);

std::string base64_encode(std::string_view raw);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zarvo::tov::emulator
