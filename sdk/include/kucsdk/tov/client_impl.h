// The machinery behind Client: endpoint resolution, building and signing each
// HttpRequest, the retry policy of single requests and the small-batch loop. Shared by
// all threads; options, signer and pool are fixed after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kucsdk/auth/credential.h"
#include "kucsdk/auth/signer.h"
#include "kucsdk/http/curl_pool.h"
#include "kucsdk/http/http_request.h"
#include "kucsdk/model/kuc_request.h"
#include "kucsdk/model/kuc_response.h"
#include "kucsdk/tov/client_options.h"

namespace zarvo::tov::sdk {

// The longest single pause before retrying a throttled request.
inline constexpr int64_t kMaxRateRetryMs = 10000;

// 429, or 503 with one of the service's throttling codes.
bool is_rate_rejection(int status, const std::string& error_code);
// Milliseconds from a "retry-after" value of whole seconds (capped at 300 s);
// 0 when the value is absent or not a positive number.
int64_t parse_retry_after_ms(const std::string& value);
// R ms as microseconds plus a jitter in [0, R * 1000 / divisor) derived from `salt`
// and the monotonic clock.
int64_t jittered_retry_after_us(int64_t retry_ms, uintptr_t salt, int64_t divisor);
// The pause before retrying a throttled answer, or 0 for no pause.
int64_t rate_retry_pause_us(const HttpResponse& http, int rate_retry_delay_ms);
// Gives a batch slot that never reached its own outcome the error `error_code` with message
// "request not sent in batch" and status `code`.
void fail_batch_slot(const KucRequestContext& slot, int code, const char* error_code);

class RateLimiter;

// Where a request's body starts, so that every attempt sends it whole. A request may build a
// new body stream at every attempt (a completion's part list), so the stream of the attempt at
// hand is the one rewound, never one kept from an earlier attempt, which may be gone.
class BodyStart {
  public:
    // After each build of the request: the first attempt notes where its body starts, later
    // attempts move their body there.
    void rewind(HttpRequest& http);

  private:
    bool _known = false;
    int64_t _start = 0;
};

class ClientImpl {
  public:
    ClientImpl(const Credential& credential, const ClientOptions& options);
    ~ClientImpl();
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    // Resolves the endpoint (the backup one when `switch_endpoint`), adds the common
    // headers, the request's own parts and the date, and signs. Returns a return code.
    int build_http_request(KucRequest& req, HttpRequest* http, bool switch_endpoint);
    int send_request(KucRequest& req, KucResponse* resp);
    int send_request(int n, KucRequestContext* ctx, int max_parallel,
                     const std::atomic<bool>* flow_control);
    // Large batches on one epoll loop of the calling thread, with per-request retries, pacing
    // through `limiter` (may be null) and cancellation through `flow_control`.
    int send_request_epoll(int n, KucRequestContext* ctx, int max_in_flight,
                           const std::atomic<bool>* flow_control, RateLimiter* limiter);
    std::string generate_url(KucRequest& req, int expire_seconds);

    const ClientOptions& options() const { return _options; }
    // Hands one attempt of `req` to the options' attempt observer, if any. `answered`: an HTTP
    // answer arrived (its status is then in `http`); `sent_us`: TimeUtil::steady_us() when the
    // attempt was handed to the transport.
    void report_attempt(const KucRequest& req, const KucResponse& resp, const HttpResponse& http,
                        bool answered, int64_t sent_us) const;
    std::string get_access_key() const { return _signer->get_ak(); }
    std::string get_secret_key() const { return _signer->get_sk(); }
    const std::string& get_sts_token() const { return _sts_token; }

  private:
    ClientOptions _options;
    std::string _sts_token;
    std::unique_ptr<DefaultSigner> _signer;
    std::unique_ptr<EasyCurlPool> _pool;  // null unless is_use_curl_pool
};

}  // namespace zarvo::tov::sdk
