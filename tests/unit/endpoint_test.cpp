// Endpoint resolution: scheme and host from the configured endpoint, and whether the
// bucket travels in the host name or in the path.
#include <gtest/gtest.h>

#include <string>

#include "kucsdk/http/http_request.h"
#include "kucsdk/tov/client_options.h"

namespace zarvo::tov::sdk {
namespace {

TEST(Endpoint, Resolution) {
    // The host under the official domain suffix, used by the cases that expect the bucket to be
    // put into the host name.
    const std::string official = std::string("tov-r1") + kOfficialDomainSuffix;  // three labels
    // Each case gives the endpoint, the bucket and the two options, and expects a protocol, a host
    // and whether the bucket goes into the host. Without a scheme the protocol is http. A path is
    // dropped. Turning auto_cname off or giving an empty bucket leaves the host bare. With cname
    // on, any host counts as the bucket's own. A first label equal to the bucket is kept, and one
    // that differs from it is not taken as the bucket.
    struct {
        const char* name;
        std::string endpoint;
        std::string bucket;
        bool cname;
        bool auto_cname;
        const char* protocol;
        std::string host;
        bool bucket_in_host;
    } cases[] = {
        {"plain_host_defaults_to_http", "127.0.0.1:9000", "b", false, true, "http",
         "127.0.0.1:9000", false},
        {"scheme_and_path_dropped", "https://127.0.0.1:9000/some/path", "b", false, true, "https",
         "127.0.0.1:9000", false},
        {"official_three_labels", official, "b", false, true, "http", "b." + official, true},
        {"official_with_scheme", "https://" + official, "b", false, true, "https", "b." + official,
         true},
        {"unofficial_three_labels", "tov.example.com", "b", false, true, "http", "tov.example.com",
         false},
        {"auto_cname_off", official, "b", false, false, "http", official, false},
        {"empty_bucket", official, "", false, true, "http", official, false},
        {"cname", "files.example.com", "b", true, true, "http", "files.example.com", true},
        {"official_host_already_naming_bucket", "b." + official, "b", false, true, "http",
         "b." + official, true},
        {"official_host_naming_a_longer_bucket", "bb." + official, "b", false, true, "http",
         "bb." + official, false},
        {"mock_bucket_drops_first_label", "x." + official, "Tov_Service_Bucket_Mock", false, true,
         "http", official, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.cname_enabled = c.cname;
        options.auto_cname_enabled = c.auto_cname;
        HttpRequest http;
        // set_endpoint's return value tells whether the bucket travels in the host name.
        EXPECT_EQ(http.set_endpoint(c.endpoint, options, c.bucket), c.bucket_in_host);
        EXPECT_EQ(http.protocol(), c.protocol);
        EXPECT_EQ(http.host(), c.host);
    }
}

// Pins every default, so a changed default fails here; multi_part_size is 10 MiB (10 * 1048576).
TEST(Endpoint, DefaultOptions) {
    ClientOptions o;
    EXPECT_EQ(o.endpoint, std::string("http://") + kDefaultEndpointHost);
    EXPECT_EQ(o.sign_expire_seconds, 1200);
    EXPECT_EQ(o.timeout, 120);
    EXPECT_EQ(o.connect_timeout_ms, 10000);
    EXPECT_EQ(o.retry, 2);
    EXPECT_EQ(o.max_parallel, 10);
    EXPECT_EQ(o.multi_part_size, 10485760);
    EXPECT_TRUE(o.calc_file_crc32_on);
    EXPECT_TRUE(o.auto_cname_enabled);
    EXPECT_FALSE(o.is_verify_ssl);
    EXPECT_EQ(o.curl_pool_size, 32);
    EXPECT_EQ(o.proxy_protocol, "http");
    EXPECT_EQ(o.batch_report_interval_ms, 10000);
    EXPECT_EQ(o.rate_retry_delay_ms, 1000);
}

}  // namespace
}  // namespace zarvo::tov::sdk
