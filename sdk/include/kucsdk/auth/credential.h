// The keys a client signs with: access key id, secret key and an optional temporary
// security token. A plain value, copied into the signer; not shared between threads.
#pragma once

#include <string>

namespace zarvo::tov::sdk {

class Credential {
  public:
    Credential() = default;
    Credential(std::string ak, std::string sk, std::string sts_token = "")
        : _ak(std::move(ak)), _sk(std::move(sk)), _sts_token(std::move(sts_token)) {}

    const std::string& ak() const { return _ak; }
    const std::string& sk() const { return _sk; }
    const std::string& sts_token() const { return _sts_token; }
    void set_ak(const std::string& ak) { _ak = ak; }
    void set_sk(const std::string& sk) { _sk = sk; }
    void set_sts_token(const std::string& token) { _sts_token = token; }

  private:
    std::string _ak;
    std::string _sk;
    std::string _sts_token;
};

}  // namespace zarvo::tov::sdk
