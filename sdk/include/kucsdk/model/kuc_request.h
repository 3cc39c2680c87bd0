// The request side of the store's request/response model: every operation is a
// subclass of KucRequest that turns itself into an HttpRequest. A request object is
// used by one thread at a time, except its cancel code, which any thread may set.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "kucsdk/model/common.h"
#include "kucsdk/model/stream.h"

namespace zarvo::tov::sdk {

class HttpRequest;
class KucResponse;
class ObjectMetaData;

// Carries the optional transfer-progress callback; base of responses and uploads.
class ServiceRequest {
  public:
    virtual ~ServiceRequest() = default;
    void set_transfer_progress_cb(TransferProgressCallback cb, void* data) {
        _transfer_progress_cb = cb;
        _transfer_progress_data = data;
    }
    TransferProgressCallback transfer_progress_cb() const { return _transfer_progress_cb; }
    void* transfer_progress_data() const { return _transfer_progress_data; }

  protected:
    TransferProgressCallback _transfer_progress_cb = nullptr;
    void* _transfer_progress_data = nullptr;
};

class KucRequest {
  public:
    KucRequest() = default;
    explicit KucRequest(std::string bucket) : _bucket_name(std::move(bucket)) {}
    virtual ~KucRequest() = default;
    KucRequest(const KucRequest&) = delete;
    KucRequest& operator=(const KucRequest&) = delete;

    virtual std::string get_uri() const { return "/"; }
    virtual std::string get_uri(bool /*cname_enabled*/) const { return "/"; }
    // Sets the method and adds the operation's own query, headers and body.
    virtual int build_command_specific(HttpRequest* /*req*/) { return RET_OK; }
    virtual bool is_object_request() const { return false; }
    // The store's name of the operation ("GetObject", "UploadPart", ...), for the caller's
    // request accounting.
    virtual const char* operation_name() const { return "Unknown"; }

    // Validates the bucket, adds the operation's parts, the request id, the URI and
    // the extra headers. Returns a return code.
    int build_http_request(HttpRequest* out, bool cname_enabled);

    void set_request_header(const std::string& name, const std::string& value) {
        _headers[name] = value;
    }
    std::string get_request_header(const std::string& name) const;
    const std::map<std::string, std::string>& request_headers() const { return _headers; }

    void set_bucket_name(const std::string& bucket) { _bucket_name = bucket; }
    const std::string& bucket_name() const { return _bucket_name; }
    void set_request_id(const std::string& id) { _request_id = id; }
    const std::string& request_id() const { return _request_id; }
    void set_request_cancelable(bool v) { _is_cancelable = v; }
    bool get_request_iscancelable() const { return _is_cancelable; }
    void set_cancel_code(int code) { _cancel_code.store(code); }
    std::atomic<int>* get_cancel_code_address() { return &_cancel_code; }

  protected:
    std::map<std::string, std::string> _headers;
    std::string _request_id;
    std::string _bucket_name;
    bool _is_cancelable = false;
    std::atomic<int> _cancel_code{0};
};

class BucketRequest : public KucRequest {
  public:
    using KucRequest::KucRequest;
    std::string get_uri() const override { return "/" + _bucket_name; }
    std::string get_uri(bool cname_enabled) const override {
        return cname_enabled ? "/" : "/" + _bucket_name;
    }
};

class ObjectRequest : public KucRequest {
  public:
    ObjectRequest() = default;
    ObjectRequest(std::string bucket, std::string key)
        : KucRequest(std::move(bucket)), _object_name(std::move(key)) {}

    std::string get_uri() const override { return get_uri(false); }
    std::string get_uri(bool cname_enabled) const override {
        return cname_enabled ? "/" + _object_name : "/" + _bucket_name + "/" + _object_name;
    }
    bool is_object_request() const override { return true; }

    void set_object_name(const std::string& key) { _object_name = key; }
    const std::string& object_name() const { return _object_name; }

  protected:
    std::string _object_name;
};

// An object request that may carry object metadata as headers.
class ObjectMetaRequest : public ObjectRequest {
  public:
    using ObjectRequest::ObjectRequest;
    ~ObjectMetaRequest() override;

    // Not owned unless `own` is set.
    void set_meta(ObjectMetaData* meta, bool own = false);
    ObjectMetaData* meta() const { return _meta; }

    int build_command_specific(HttpRequest* req) override;
    void append_basic_meta_to(HttpRequest* req) const;
    void append_user_meta_to(HttpRequest* req) const;
    void append_all_meta_to(HttpRequest* req) const;

  protected:
    ObjectMetaData* _meta = nullptr;
    bool _is_meta_own = false;
};

// Second base of requests that send a body: the body stream, its digests and
// the traffic limit.
class UploadRequest : public ServiceRequest {
  public:
    UploadRequest() = default;
    ~UploadRequest() override;
    UploadRequest(const UploadRequest&) = delete;
    UploadRequest& operator=(const UploadRequest&) = delete;

    // Not owned unless `own` is set.
    void set_stream(InputStream* stream, bool own = false);
    InputStream* stream() const { return _stream; }
    void set_calc_md5_on(bool v) { _calc_md5_on = v; }
    void set_calc_crc32_on(bool v) { _calc_crc32_on = v; }
    void set_calc_crc32c_on(bool v) { _calc_crc32c_on = v; }
    bool calc_md5_on() const { return _calc_md5_on; }
    void set_traffic_limit(int64_t v) { _traffic_limit = v; }
    void set_crc32_digest(const std::string& v) { _crc32_digest = v; }
    void set_crc32c_digest(const std::string& v) { _crc32c_digest = v; }
    const std::string& crc32_digest_str() const { return _crc32_digest; }
    const std::string& crc32c_digest_str() const { return _crc32c_digest; }
    // The CRC-32 digest as a number, 0 when none is known.
    uint32_t crc32_digest() const;

    // Adds the digest, traffic-limit and body parts; returns a return code.
    int fill_http_request(HttpRequest* req);
    // Digests of the stream from its current position to its end; the position is
    // restored afterwards. Without a stream they succeed and yield nothing.
    int calculate_md5(std::string* raw16);
    int calculate_crc32(std::string* decimal, bool castagnoli);
    int calculate_sha256(std::string* raw32);

  protected:
    InputStream* _stream = nullptr;
    bool _is_stream_owner = false;
    bool _calc_md5_on = false;
    bool _calc_crc32_on = true;
    bool _calc_crc32c_on = false;
    int64_t _traffic_limit = 0;
    std::string _crc32_digest;
    std::string _crc32c_digest;

  private:
    // Feeds the stream from its position to its end to `sink`, then seeks back.
    template <typename Sink>
    int digest_stream(Sink&& sink);
};

// One slot of a batch. With is_own set the slot deletes its request and response.
struct KucRequestContext {
    KucRequest* request = nullptr;
    KucResponse* response = nullptr;
    bool is_own = false;

    KucRequestContext() = default;
    KucRequestContext(KucRequest* req, KucResponse* resp, bool own = false)
        : request(req), response(resp), is_own(own) {}
    ~KucRequestContext();
    KucRequestContext(const KucRequestContext&) = delete;
    KucRequestContext& operator=(const KucRequestContext&) = delete;
};

}  // namespace zarvo::tov::sdk
