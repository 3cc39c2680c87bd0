/*
 * Holds one outgoing request: set_endpoint splits an endpoint into protocol and host and may put
 * the bucket into the host, headers go into a libcurl string list the request owns, and parameters
 * go into a map that generate_url joins after the encoded path. reset frees the list and empties
 * the fields so the object can be reused.
 */
#include "kucsdk/http/http_request.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "kucsdk/tov/client_options.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::sdk {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

size_t count_labels(const std::string& host) {
    size_t n = 1;
    for (char c : host) n += (c == '.');
    return n;
}

}  // namespace

HttpRequest::~HttpRequest() { curl_slist_free_all(_header_list); }

bool HttpRequest::set_endpoint(const std::string& endpoint, const ClientOptions& options,
                               const std::string& bucket) {
    _endpoint = endpoint;
    size_t sep = endpoint.find("://");
    if (sep != std::string::npos) {
        _protocol = endpoint.substr(0, sep);
        _host = endpoint.substr(sep + 3);
    } else {
        _protocol = "http";
        _host = endpoint;
    }
    size_t slash = _host.find('/');
    if (slash != std::string::npos) _host.erase(slash);

    // Returns true when cname is enabled, and otherwise only when the host ends up with the bucket
    // as its first label.
    if (options.cname_enabled) return true;
    if (!options.auto_cname_enabled || bucket.empty()) return false;

    const bool official = ends_with(_host, kOfficialDomainSuffix);
    const size_t labels = count_labels(_host);
    if (bucket == g_service_bucket_mock) {
        // For this bucket a four-label official host loses its first label, and the result is
        // always false.
        if (official && labels == 4) _host.erase(0, _host.find('.') + 1);
        return false;
    }
    // A three-label official host gets the bucket prepended: "x.y.z" becomes "bkt.x.y.z".
    if (official && labels == 3) {
        _host = bucket + "." + _host;
        return true;
    }
    // The first label must be the bucket itself, not merely start with its name.
    if (official && labels == 4 && _host.compare(0, bucket.size() + 1, bucket + ".") == 0) {
        return true;
    }
    return false;
}

void HttpRequest::append_header(const std::string& name, const std::string& value) {
    // libcurl sends a "name;" line as a header with an empty value, whereas "name:" with nothing
    // after it would remove that header.
    std::string line = value.empty() ? name + ";" : name + ":" + value;
    append_header(line.c_str());
}

void HttpRequest::append_header(const std::string& name, int64_t value) {
    append_header(name, std::to_string(value));
}

void HttpRequest::append_header(const char* line) {
    curl_slist* list = curl_slist_append(_header_list, line);
    // On failure libcurl returns null and leaves the old list intact, so keeping the old pointer
    // loses only this line.
    if (list != nullptr) _header_list = list;
}

bool HttpRequest::has_header(const std::string& name) const {
    for (curl_slist* p = _header_list; p != nullptr; p = p->next) {
        const char* line = p->data;
        // The name is the text up to the first ':' or ';', the two forms append_header writes, and
        // it is compared without case.
        size_t len = strcspn(line, ":;");
        if (len == name.size() && strncasecmp(line, name.c_str(), len) == 0) return true;
    }
    return false;
}

std::vector<std::string> HttpRequest::header_lines() const {
    std::vector<std::string> lines;
    for (curl_slist* p = _header_list; p != nullptr; p = p->next) lines.emplace_back(p->data);
    return lines;
}

void HttpRequest::add_parameter(const std::string& key, const std::string& value) {
    _parameters[key] = value;
}

void HttpRequest::add_parameter(const std::string& key, int64_t value) {
    _parameters[key] = std::to_string(value);
}

void HttpRequest::add_parameter(const std::string& key) { _parameters[key] = ""; }

std::string HttpRequest::generate_url() const {
    std::string url = _protocol + "://" + _host + StringUtil::url_encode(_uri, false);
    char sep = '?';
    // The first parameter follows '?' and the rest '&'; an empty value leaves a bare key, and only
    // values are encoded, e.g. "?k=v&f".
    for (const auto& [key, value] : _parameters) {
        url.push_back(sep);
        sep = '&';
        url += key;
        if (!value.empty()) url += "=" + StringUtil::url_encode(value, true);
    }
    return url;
}

void HttpRequest::reset() {
    // Rewinds the input stream before dropping the pointer, so whoever reads it next starts at the
    // beginning.
    if (_in_stream != nullptr) _in_stream->seek(0);
    _in_stream = nullptr;
    curl_slist_free_all(_header_list);
    _header_list = nullptr;
    _parameters.clear();
    _endpoint.clear();
    _protocol.clear();
    _host.clear();
    _uri.clear();
    transferred_size = 0;
    total_size = 0;
}

const char* HttpRequest::method_name(HttpMethod method) {
    switch (method) {
        case HTTP_METHOD_PUT:
            return "PUT";
        case HTTP_METHOD_GET:
            return "GET";
        case HTTP_METHOD_POST:
            return "POST";
        case HTTP_METHOD_HEAD:
            return "HEAD";
        case HTTP_METHOD_DELETE:
            return "DELETE";
        case HTTP_METHOD_OPTIONS:
            return "OPTIONS";
        default:
            return "UNKNOWN";
    }
}

}  // namespace zarvo::tov::sdk
