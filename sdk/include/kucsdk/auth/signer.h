// Request signing: computes the "Authorization" value of an HttpRequest from the keys and
// the request's method, path, query and signed headers, and the same for pre-signed URLs.
// The dispatcher calls sign() on every request thread concurrently; the signer is read-only
// after construction (set_credential is for set-up only).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kucsdk/auth/credential.h"

namespace zarvo::tov::sdk {

class HttpRequest;

class Signer {
  public:
    virtual ~Signer() = default;
    virtual std::string generate_auth(HttpRequest* req, int expire_seconds) = 0;
    virtual std::string url_generate_auth(HttpRequest* req, int expire_seconds) = 0;
    virtual void sign(HttpRequest* req) = 0;
    virtual std::string get_ak() = 0;
    virtual std::string get_sk() = 0;
};

// "kuc-auth-v1/<ak>/<timestamp>/<expire>/<signed headers>/<signature>"
class DefaultSigner : public Signer {
  public:
    DefaultSigner(int sign_expire_seconds, const Credential& credential)
        : _sign_expire_seconds(sign_expire_seconds), _credential(credential) {}

    // Appends "Authorization"; may first append the security token header.
    void sign(HttpRequest* req) override;
    std::string generate_auth(HttpRequest* req, int expire_seconds) override;
    // Puts the security token into the query first, then signs like generate_auth.
    std::string url_generate_auth(HttpRequest* req, int expire_seconds) override;
    std::string get_ak() override { return _credential.ak(); }
    std::string get_sk() override { return _credential.sk(); }

    // generate_auth at a given time (seconds since the epoch); the others use the clock.
    std::string generate_auth_at(HttpRequest* req, int expire_seconds, int64_t timestamp);

    void set_credential(const Credential& credential) { _credential = credential; }
    int sign_expire_seconds() const { return _sign_expire_seconds; }

    // Sorted "key=value" items joined with "&", names and values percent-encoded.
    static std::string get_canonical_params(HttpRequest* req);
    // (sorted "name:value" lines joined with "\n", sorted names joined with ";").
    static std::pair<std::string, std::string> get_canonical_headers(HttpRequest* req);
    // The text that is signed, built from the request as it stands.
    static std::string get_canonical_request(HttpRequest* req);

  private:
    int _sign_expire_seconds;
    Credential _credential;
};

}  // namespace zarvo::tov::sdk
