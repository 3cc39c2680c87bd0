// One HTTP request as the transport sends it: method, endpoint, unencoded path, query
// parameters, header lines in libcurl's list and an optional body stream. Built, signed
// and sent by one thread at a time; only the owner's cancel code is shared.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kucsdk/model/common.h"
#include "kucsdk/model/stream.h"

namespace zarvo::tov::sdk {

struct ClientOptions;
class KucRequest;

// Progress bookkeeping shared by requests and responses.
class HttpServiceData {
  public:
    TransferProgressCallback trans_progress_cb = nullptr;
    void* trans_progress_data = nullptr;
    int64_t transferred_size = 0;
    int64_t total_size = 0;
};

class HttpRequest : public HttpServiceData {
  public:
    HttpRequest() = default;
    virtual ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    virtual void set_is_post_object_request(bool v) { _is_post_object_request = v; }
    bool is_post_object_request() const { return _is_post_object_request; }

    // Resolves scheme and host from the endpoint; returns true when the bucket is carried
    // in the host name (paths then omit it).
    bool set_endpoint(const std::string& endpoint, const ClientOptions& options,
                      const std::string& bucket);

    // "name:value"; an empty value becomes "name;" (libcurl's way to send an empty header).
    void append_header(const std::string& name, const std::string& value);
    void append_header(const std::string& name, int64_t value);
    // A raw line, appended as is.
    void append_header(const char* line);
    // True when some line's name (text before the first ':' or ';') equals name, any case.
    bool has_header(const std::string& name) const;
    curl_slist* header_list() const { return _header_list; }
    std::vector<std::string> header_lines() const;

    void add_parameter(const std::string& key, const std::string& value);
    void add_parameter(const std::string& key, int64_t value);
    void add_parameter(const std::string& key);
    const std::map<std::string, std::string>& parameters() const { return _parameters; }

    // protocol://host + encoded path [+ "?" + key[=encoded value] joined by "&"].
    std::string generate_url() const;
    // Rewinds and detaches the body, drops headers, parameters, endpoint, host and path.
    void reset();

    InputStream* in_stream() const { return _in_stream; }
    void set_in_stream(InputStream* in) { _in_stream = in; }
    const std::string& endpoint() const { return _endpoint; }
    void set_endpoint(const std::string& endpoint) { _endpoint = endpoint; }
    const std::string& protocol() const { return _protocol; }
    void set_protocol(const std::string& protocol) { _protocol = protocol; }
    const std::string& host() const { return _host; }
    void set_host(const std::string& host) { _host = host; }
    const std::string& uri() const { return _uri; }
    void set_uri(const std::string& uri) { _uri = uri; }
    HttpMethod method() const { return _method; }
    void set_method(HttpMethod method) { _method = method; }
    int64_t timeout_ms() const { return _timeout_ms; }
    void set_timeout_ms(int64_t ms) { _timeout_ms = ms; }
    int64_t connect_timeout_ms() const { return _connect_timeout_ms; }
    void set_connect_timeout_ms(int64_t ms) { _connect_timeout_ms = ms; }
    bool is_cancelable() const { return _is_cancelable; }
    void set_is_cancelable(bool v) { _is_cancelable = v; }
    KucRequest* father_kucrequest() const { return _father_kucrequest; }
    void set_father_kucrequest(KucRequest* owner) { _father_kucrequest = owner; }
    const std::string& local_interface() const { return _local_interface; }
    void set_local_interface(const std::string& v) { _local_interface = v; }
    int local_port() const { return _local_port; }
    void set_local_port(int v) { _local_port = v; }
    int local_port_range() const { return _local_port_range; }
    void set_local_port_range(int v) { _local_port_range = v; }
    bool reuse_port() const { return _reuse_port; }
    void set_reuse_port(bool v) { _reuse_port = v; }

    // "PUT", "GET", "POST", "HEAD", "DELETE", "OPTIONS" or "UNKNOWN".
    static const char* method_name(HttpMethod method);

  private:
    InputStream* _in_stream = nullptr;  // not owned
    std::string _endpoint;
    std::string _protocol;
    std::string _host;
    std::string _uri;
    curl_slist* _header_list = nullptr;  // owned
    std::map<std::string, std::string> _parameters;
    HttpMethod _method = HTTP_METHOD_INVALID;
    int64_t _timeout_ms = 30000;
    int64_t _connect_timeout_ms = 10000;
    bool _is_post_object_request = false;
    bool _is_cancelable = false;
    KucRequest* _father_kucrequest = nullptr;
    std::string _local_interface;
    int _local_port = 0;
    int _local_port_range = 0;
    bool _reuse_port = false;
};

}  // namespace zarvo::tov::sdk
