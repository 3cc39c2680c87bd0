// String helpers of the client library: URL and Base64 coding, trimming, byte-unit parsing,
// bucket and key validation, path normalisation. Stateless; called from any thread by the
// signer, the transport, the request model and the filesystem's option parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::tov::sdk {

class StringUtil {
  public:
    // 64 Base64 digits followed by the pad character.
    static const char* const BASE64_CHARS;
    // The characters the trim family removes.
    static const char* const EMPTY_CHARS;

    // Percent-encodes every byte except ASCII letters, digits and "-._~"; '/' is kept
    // unless encode_slash is set. Hex digits are upper case.
    static std::string url_encode(const std::string& src, bool encode_slash);
    // Inverse of url_encode; a '%' without two following characters is copied as is.
    static std::string url_decode(const std::string& src);

    static std::string base64_encode(const std::string& src);
    // Characters outside the alphabet end decoding; the result holds what was decoded so far.
    static std::string base64_decode(const std::string& src);

    static std::string trim(const std::string& s);
    static std::string ltrim(const std::string& s);
    static std::string rtrim(const std::string& s);
    static std::string lower(const std::string& s);
    static std::string upper(const std::string& s);
    // Two lower-case hex digits per byte.
    static std::string hex(const std::string& bytes);
    static std::string Join(const std::vector<std::string>& items, const std::string& sep);

    // Canonical absolute path: empty segments and "." dropped, ".." removes the last segment.
    static std::string normalize_path(const std::string& path);

    // "10M", "1.5k", "2tb", "512": number with an optional unit B, K[B], M[B], G[B], T[B]
    // (any case, powers of 1024). The output is written only on success.
    static bool byteunit2double(const std::string& text, double* out);
    static bool byteunit2int(const std::string& text, int64_t* out);

    static bool is_valid_bucket_name(const std::string& name);
    static bool is_valid_object_key(const std::string& key);

    template <typename T>
    static std::string to_string(T value) {
        return std::to_string(value);
    }
};

}  // namespace zarvo::tov::sdk
