// Requests addressed to a bucket: head, create, location, and the listings of objects and of
// multipart uploads in progress. Built on the caller's stack and used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "kucsdk/model/kuc_request.h"

namespace zarvo::tov::sdk {

class HeadBucketRequest : public BucketRequest {
  public:
    using BucketRequest::BucketRequest;
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "HeadBucket"; }
};

class PutBucketRequest : public BucketRequest {
  public:
    using BucketRequest::BucketRequest;
    // "HIERARCHY" or "HIERARCHY_XH" create a hierarchical bucket.
    void set_meta_type(const std::string& v) { _meta_type = v; }
    void set_enable_multi_az(bool v) { _enable_multi_az = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "PutBucket"; }
    // The JSON body, or "" when none is sent; returns a return code.
    int to_json(std::string* out) const;

  private:
    std::string _meta_type;
    bool _enable_multi_az = false;
    std::unique_ptr<MemoryInputStream> _stream;
};

class GetBucketLocationRequest : public BucketRequest {
  public:
    using BucketRequest::BucketRequest;
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "GetBucketLocation"; }
};

class ListObjectsRequest : public BucketRequest {
  public:
    using BucketRequest::BucketRequest;
    void set_max_keys(int v) { _max_keys = v; }
    void set_prefix(const std::string& v) { _prefix = v; }
    void set_marker(const std::string& v) { _marker = v; }
    void set_delimiter(const std::string& v) { _delimiter = v; }
    int max_keys() const { return _max_keys; }
    const std::string& prefix() const { return _prefix; }
    const std::string& marker() const { return _marker; }
    const std::string& delimiter() const { return _delimiter; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "ListObjects"; }

  private:
    int _max_keys = -1;  // < 0: not sent
    std::string _prefix;
    std::string _marker;
    std::string _delimiter;
};

// Multipart uploads started and neither completed nor aborted, in (key, upload id) order. A page
// starts after `marker` (a key), or after the upload `upload_id_marker` of that key when both are
// set: the next_marker and next_upload_id_marker of the page before.
class ListMultipartUploadsRequest : public BucketRequest {
  public:
    using BucketRequest::BucketRequest;
    const char* operation_name() const override { return "ListMultipartUploads"; }
    void set_max_keys(int v) { _max_keys = v; }
    void set_prefix(const std::string& v) { _prefix = v; }
    void set_marker(const std::string& v) { _marker = v; }
    void set_upload_id_marker(const std::string& v) { _upload_id_marker = v; }
    int build_command_specific(HttpRequest* req) override;

  private:
    int _max_keys = -1;  // < 0: not sent
    std::string _prefix;
    std::string _marker;
    std::string _upload_id_marker;
};

}  // namespace zarvo::tov::sdk
