/*
 * Wraps OpenSSL EVP digests for MD5 and SHA-256, and adds a one-shot HMAC-SHA256 and whole-string
 * digest helpers. Each digest object allocates and initializes its context in the constructor,
 * then takes Update calls followed by Final. When the context could not be allocated, every call
 * on that object does nothing.
 */
#include "kucsdk/util/openssl_crypto_impl.h"

#include <openssl/hmac.h>

namespace zarvo::tov::sdk {

OpenSSLMD5Util::OpenSSLMD5Util() : _ctx(EVP_MD_CTX_new()) {
    if (_ctx != nullptr) EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr);
}

OpenSSLMD5Util::~OpenSSLMD5Util() { EVP_MD_CTX_free(_ctx); }

void OpenSSLMD5Util::Update(void* data, size_t len) {
    if (_ctx != nullptr) EVP_DigestUpdate(_ctx, data, len);
}

void OpenSSLMD5Util::Final(unsigned char* out) {
    unsigned int len = 0;
    // Final writes the raw digest into out: 16 bytes for MD5 here, 32 for SHA-256. The caller
    // supplies that space.
    if (_ctx != nullptr) EVP_DigestFinal_ex(_ctx, out, &len);
}

OpenSSLSHA256Util::OpenSSLSHA256Util() : _ctx(EVP_MD_CTX_new()) {
    if (_ctx != nullptr) EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
}

OpenSSLSHA256Util::~OpenSSLSHA256Util() { EVP_MD_CTX_free(_ctx); }

void OpenSSLSHA256Util::Update(void* data, size_t len) {
    if (_ctx != nullptr) EVP_DigestUpdate(_ctx, data, len);
}

void OpenSSLSHA256Util::Final(unsigned char* out) {
    unsigned int len = 0;
    if (_ctx != nullptr) EVP_DigestFinal_ex(_ctx, out, &len);
}

// Objects from the create functions are heap-allocated and go back through the matching destroy
// function.
MD5Util* create_md5_util() { return new OpenSSLMD5Util(); }
SHA256Util* create_sha256_util() { return new OpenSSLSHA256Util(); }
void destroy_md5_util(MD5Util* util) { delete util; }
void destroy_sha256_uitl(SHA256Util* util) { delete util; }

std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The result is raw bytes, not hex. A failing HMAC call yields an empty string.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &len) == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string md5_digest(const std::string& data) {
    OpenSSLMD5Util md5;
    // The const_cast only fits the non-const Update signature; the bytes are handed to
    // EVP_DigestUpdate.
    md5.Update(const_cast<char*>(data.data()), data.size());
    unsigned char out[16];
    md5.Final(out);
    return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

std::string sha256_digest(const std::string& data) {
    OpenSSLSHA256Util sha;
    sha.Update(const_cast<char*>(data.data()), data.size());
    unsigned char out[32];
    sha.Final(out);
    return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

}  // namespace zarvo::tov::sdk
