// Requests addressed to one object: head, get, put, append, delete and rename. Built on
// the caller's stack and used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kucsdk/model/kuc_request.h"

namespace zarvo::tov::sdk {

// The conditional headers shared by several object requests.
struct ConditionalHeaders {
    std::string if_match;
    std::string if_none_match;
    std::string if_modified_since;
    std::string if_unmodified_since;
};

class HeadObjectRequest : public ObjectRequest {
  public:
    using ObjectRequest::ObjectRequest;
    void set_version_id(const std::string& v) { _version_id = v; }
    void set_support_head_prefix(bool v) { _support_head_prefix = v; }
    // The four condition setters write into one ConditionalHeaders, the same struct
    // GetObjectRequest uses, so both requests hold their conditions the same way.
    void set_if_match(const std::string& v) { _cond.if_match = v; }
    void set_if_none_match(const std::string& v) { _cond.if_none_match = v; }
    void set_if_modified_since(const std::string& v) { _cond.if_modified_since = v; }
    void set_if_unmodified_since(const std::string& v) { _cond.if_unmodified_since = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "HeadObject"; }

  private:
    std::string _version_id;
    bool _support_head_prefix = false;
    ConditionalHeaders _cond;
};

class GetObjectRequest : public ObjectRequest {
  public:
    using ObjectRequest::ObjectRequest;
    // Inclusive byte range; -1 leaves a bound open.
    void set_range(int64_t start, int64_t end) {
        // Both bounds are inclusive. set_range(0, 1023) covers 1024 bytes, and set_range(100, -1)
        // leaves the end open, reading from byte 100 onward.
        _range_start = start;
        _range_end = end;
    }
    // Each of these sets one bound and keeps the other. A start set here pairs with whatever end
    // was set before, which is -1 by default.
    void set_range_start(int64_t v) { _range_start = v; }
    void set_range_end(int64_t v) { _range_end = v; }
    void set_traffic_limit(int64_t v) { _traffic_limit = v; }
    void set_version_id(const std::string& v) { _version_id = v; }
    void set_if_match(const std::string& v) { _cond.if_match = v; }
    void set_if_none_match(const std::string& v) { _cond.if_none_match = v; }
    void set_if_modified_since(const std::string& v) { _cond.if_modified_since = v; }
    void set_if_unmodified_since(const std::string& v) { _cond.if_unmodified_since = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "GetObject"; }

  private:
    // Both are -1 by default, so a fresh request has no range bounds at all.
    int64_t _range_start = -1;
    int64_t _range_end = -1;
    // 0 by default. set_traffic_limit stores the value as given, with no range check.
    int64_t _traffic_limit = 0;
    std::string _version_id;
    ConditionalHeaders _cond;
};

// Metadata comes from ObjectMetaRequest and the upload side from UploadRequest. The inherited
// constructors set up only ObjectMetaRequest, leaving UploadRequest default-constructed.
class PutObjectRequest : public ObjectMetaRequest, public UploadRequest {
  public:
    using ObjectMetaRequest::ObjectMetaRequest;
    void add_tag(const std::string& key, const std::string& value);
    void set_special_header(const std::string& name, const std::string& value) {
        // Holds a single name and value pair, so a second call replaces the first rather than
        // adding another header.
        _special_header = {name, value};
    }
    void set_object_acl(const std::string& v) { _object_acl = v; }
    void set_object_grant_read(const std::string& v) { _object_grant_read = v; }
    void set_object_grant_full_control(const std::string& v) { _object_grant_full_control = v; }
    void set_if_match(const std::string& v) { _if_match = v; }
    void set_if_none_match(const std::string& v) { _if_none_match = v; }
    void set_if_unmodified_since(const std::string& v) { _if_unmodified_since = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "PutObject"; }

  private:
    // One string holds the tag list; this class has no per-tag map.
    std::string _tag_list;
    std::pair<std::string, std::string> _special_header;
    std::string _object_acl;
    std::string _object_grant_read;
    std::string _object_grant_full_control;
    std::string _if_match;
    std::string _if_none_match;
    std::string _if_unmodified_since;
};

// As with PutObjectRequest, the inherited constructors fill only ObjectMetaRequest, and the
// UploadRequest side is set through its own members.
class AppendObjectRequest : public ObjectMetaRequest, public UploadRequest {
  public:
    using ObjectMetaRequest::ObjectMetaRequest;
    // < 0: not sent, which lets the service create a new appendable object.
    void set_offset(int64_t v) { _offset = v; }
    void set_if_match(const std::string& v) { _if_match = v; }
    void set_if_none_match(const std::string& v) { _if_none_match = v; }
    void set_if_unmodified_since(const std::string& v) { _if_unmodified_since = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "AppendObject"; }

  private:
    // Stays -1 unless set_offset is called. An offset of 0 is a real offset and is sent; only
    // negative values are left out.
    int64_t _offset = -1;
    std::string _if_match;
    std::string _if_none_match;
    std::string _if_unmodified_since;
};

class DeleteObjectRequest : public ObjectRequest {
  public:
    using ObjectRequest::ObjectRequest;
    // Default false. The recursive flag, token and version have independent setters, and nothing
    // here checks that they fit together.
    void set_delete_recursive(bool v) { _delete_recursive = v; }
    void set_delete_token(const std::string& v) { _delete_token = v; }
    void set_version_id(const std::string& v) { _version_id = v; }
    void set_if_match(const std::string& v) { _if_match = v; }
    void set_if_unmodified_since(const std::string& v) { _if_unmodified_since = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "DeleteObject"; }

  private:
    bool _delete_recursive = false;
    std::string _delete_token;
    std::string _version_id;
    std::string _if_match;
    std::string _if_unmodified_since;
};

// Renames `src_key` to the request's object name.
class RenameObjectRequest : public ObjectRequest {
  public:
    // Default construction leaves both keys empty; the source key is set through set_src_key.
    RenameObjectRequest() = default;
    // Argument order is bucket, destination, source. The destination becomes the ObjectRequest
    // key, so swapping the two keys renames in the opposite direction.
    RenameObjectRequest(std::string bucket, std::string dst_key, std::string src_key)
        : ObjectRequest(std::move(bucket), std::move(dst_key)), _src_key(std::move(src_key)) {}
    void set_src_key(const std::string& v) { _src_key = v; }
    const std::string& src_key() const { return _src_key; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "RenameObject"; }

  private:
    std::string _src_key;
};

}  // namespace zarvo::tov::sdk
