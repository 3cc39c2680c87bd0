// Settings of one Client: endpoint, timeouts, retries, TLS, proxy and batch
// windows. Copied into the client at construction; read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zarvo::tov::sdk {

// One HTTP exchange of a request: every attempt, retries included, is reported once.
struct AttemptRecord {
    const char* operation;  // the request's operation_name()
    int status;             // HTTP status of the answer; 0 when no answer arrived
    bool throttled;         // a throttling answer (see is_rate_rejection)
    int64_t duration_us;    // from handing the request to the transport to the end of the answer
};
// Called on the thread that sent the request, right after each attempt; must not block.
using AttemptObserver = std::function<void(const AttemptRecord&)>;

// The service's default regional endpoint host and its official domain suffix
// (a dot followed by the service domain). Hosts ending with the suffix carry
// the bucket as their first label.
inline constexpr const char* kDefaultEndpointHost = "tov-cn-north-1.zarvocloud.com";
inline constexpr const char* kOfficialDomainSuffix = ".zarvocloud.com";

// Handles kept at least in a transfer-handle pool.
inline constexpr int g_curl_pool_min_size = 1024;

struct ClientOptions {
    std::string endpoint = std::string("http://") + kDefaultEndpointHost;
    std::string user_agent;  // empty: the library's identity string
    int sign_expire_seconds = 1200;
    int timeout = 120;             // whole request, seconds
    int timeout_ms_first_try = 0;  // > 0: timeout of the first attempt of a single request
    int connect_timeout_ms = 10000;
    int retry = 2;          // extra attempts after the first
    int max_parallel = 10;  // small-batch window when the caller gives none
    int multi_part_size = 10485760;
    bool calc_md5_on = false;
    bool calc_file_crc32_on = true;
    bool cname_enabled = false;
    bool auto_cname_enabled = true;
    bool is_verify_ssl = false;
    std::string ca_path;
    std::string ca_file;
    bool is_use_curl_pool = false;
    int curl_pool_size = 32;
    int follow_redirects_enabled_cnts = 0;
    std::string proxy_protocol = "http";
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_username;
    std::string proxy_password;
    bool client_enable_cancel = false;
    bool enable_auto_switch_endpoint = false;
    std::string backup_endpoint;
    std::string local_interface;
    int local_port = 0;
    int local_port_range = 0;
    bool reuse_port = false;
    int max_in_flight = 0;
    int batch_report_interval_ms = 10000;
    int rate_retry_delay_ms = 1000;
    AttemptObserver attempt_observer;  // empty: attempts are not reported
};

}  // namespace zarvo::tov::sdk
