// OpenSSL-backed digest objects behind create_md5_util() and create_sha256_util().
// Each object owns one EVP_MD_CTX and is used by one thread at a time.
#pragma once

#include <openssl/evp.h>

#include "kucsdk/util/crypto.h"

namespace zarvo::tov::sdk {

class OpenSSLMD5Util : public MD5Util {
  public:
    OpenSSLMD5Util();
    ~OpenSSLMD5Util() override;
    OpenSSLMD5Util(const OpenSSLMD5Util&) = delete;
    OpenSSLMD5Util& operator=(const OpenSSLMD5Util&) = delete;
    void Update(void* data, size_t len) override;
    void Final(unsigned char* out) override;

  private:
    EVP_MD_CTX* _ctx;
};

class OpenSSLSHA256Util : public SHA256Util {
  public:
    OpenSSLSHA256Util();
    ~OpenSSLSHA256Util() override;
    OpenSSLSHA256Util(const OpenSSLSHA256Util&) = delete;
    OpenSSLSHA256Util& operator=(const OpenSSLSHA256Util&) = delete;
    void Update(void* data, size_t len) override;
    void Final(unsigned char* out) override;

  private:
    EVP_MD_CTX* _ctx;
};

}  // namespace zarvo::tov::sdk
