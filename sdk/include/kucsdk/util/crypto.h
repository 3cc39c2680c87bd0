// Digests for request signing and upload bodies: MD5 and SHA-256 objects and HMAC-SHA-256.
// A digest object belongs to one thread at a time; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace zarvo::tov::sdk {

class MD5Util {
  public:
    virtual ~MD5Util() = default;
    virtual void Update(void* data, size_t len) = 0;
    // Writes the 16-byte digest.
    virtual void Final(unsigned char* out) = 0;
};

class SHA256Util {
  public:
    virtual ~SHA256Util() = default;
    virtual void Update(void* data, size_t len) = 0;
    // Writes the 32-byte digest.
    virtual void Final(unsigned char* out) = 0;
};

MD5Util* create_md5_util();
SHA256Util* create_sha256_util();
void destroy_md5_util(MD5Util* util);
void destroy_sha256_uitl(SHA256Util* util);

// Raw 32-byte HMAC-SHA-256 of data under key.
std::string hmac_sha256(const std::string& key, const std::string& data);

// Convenience: raw digests of a whole string.
std::string md5_digest(const std::string& data);
std::string sha256_digest(const std::string& data);

}  // namespace zarvo::tov::sdk
