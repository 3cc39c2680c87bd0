// Endpoint resolution: scheme and host from the configured endpoint, and whether the
// bucket travels in the host name (official endpoints) or in the path.
#include <string>
#include <vector>

#include "kucsdk/http/http_request.h"
#include "kucsdk/model/common.h"
#include "kucsdk/tov/client_options.h"

namespace zarvo::tov::sdk {

namespace {

std::vector<std::string> split_labels(const std::string& host) {
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return labels;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool HttpRequest::set_endpoint(const std::string& endpoint, const ClientOptions& options,
                               const std::string& bucket) {
    _endpoint = endpoint;
    auto sep = endpoint.find("://");
    if (sep != std::string::npos) {
        _protocol = endpoint.substr(0, sep);
        _host = endpoint.substr(sep + 3);
    } else {
        _protocol = "http";
        _host = endpoint;
    }
    auto slash = _host.find('/');
    if (slash != std::string::npos) _host.erase(slash);

    if (options.cname_enabled) return true;
    if (!options.auto_cname_enabled || bucket.empty()) return false;

    const std::vector<std::string> labels = split_labels(_host);
    const bool official = ends_with(_host, kOfficialDomainSuffix);
    if (!official) return false;
    if (bucket == g_service_bucket_mock) {
        if (labels.size() == 4) _host.erase(0, labels[0].size() + 1);
        return false;
    }
    if (labels.size() == 3) {
        _host = bucket + "." + _host;
        return true;
    }
    // A host that already names a bucket must name this one: a prefix match would
    // send "mybucket" requests to "mybucket2".
    return labels.size() == 4 && labels[0] == bucket;
}

}  // namespace zarvo::tov::sdk
