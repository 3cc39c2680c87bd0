// Requests of a multipart upload: start, upload one part, complete and abort. Built on
// the caller's stack and used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kucsdk/model/kuc_request.h"
#include "kucsdk/tov/model/object_meta_data.h"

namespace zarvo::tov::sdk {

// Carries only the basic metadata; user metadata travels with the completion.
class InitMultiUploadRequest : public ObjectMetaRequest {
  public:
    using ObjectMetaRequest::ObjectMetaRequest;
    // Only the basic metadata of ObjectMetaRequest goes out here, per the class note, so user
    // metadata meant for the object must also be set on the CompleteMultipartUploadRequest.
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "InitMultipartUpload"; }
};

// The constructor below fills only the ObjectRequest base and this class's two fields. The
// UploadRequest base is default-constructed, so whatever it carries is set through its own members
// before sending.
class UploadPartRequest : public ObjectRequest, public UploadRequest {
  public:
    UploadPartRequest() = default;
    UploadPartRequest(std::string bucket, std::string key, std::string upload_id, int part_number)
        : ObjectRequest(std::move(bucket), std::move(key)),
          _upload_id(std::move(upload_id)),
          _part_number(part_number) {}
    void set_upload_id(const std::string& v) { _upload_id = v; }
    void set_part_number(int v) { _part_number = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "UploadPart"; }

  private:
    std::string _upload_id;
    // Stays 0 after the default constructor until set_part_number is called. Nothing in this class
    // checks the number.
    int _part_number = 0;
};

class CompleteMultipartUploadRequest : public ObjectMetaRequest {
  public:
    CompleteMultipartUploadRequest() = default;
    CompleteMultipartUploadRequest(std::string bucket, std::string key, std::string upload_id)
        : ObjectMetaRequest(std::move(bucket), std::move(key)), _upload_id(std::move(upload_id)) {}
    void set_upload_id(const std::string& v) { _upload_id = v; }
    // Parts are listed in the order they are added.
    void add_part(int part_number, const std::string& etag) {
        // There is no check for duplicate or out-of-order part numbers. Adding part 2 twice lists
        // it twice, and adding part 3 before part 1 keeps that order in the body.
        _parts.push_back({part_number, etag});
    }
    // Replaces the whole list with a copy of `parts`, dropping any parts added before.
    void set_parts(const std::vector<part_t>& parts) { _parts = parts; }
    const std::vector<part_t>& parts() const { return _parts; }
    void set_crc32_digest(const std::string& v) { _crc32_digest = v; }
    void set_crc32c_digest(const std::string& v) { _crc32c_digest = v; }
    void set_if_match(const std::string& v) { _if_match = v; }
    void set_if_none_match(const std::string& v) { _if_none_match = v; }
    void set_if_unmodified_since(const std::string& v) { _if_unmodified_since = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "CompleteMultipartUpload"; }
    // The JSON body listing the parts; "" without parts.
    std::string body() const;

  private:
    std::string _upload_id;
    std::vector<part_t> _parts;
    // Text and stream of the completion body. Per the BodyStart note, the body stream may be
    // rebuilt at each attempt, so no pointer into _content_stream should be kept across attempts.
    std::string _content;
    std::unique_ptr<MemoryInputStream> _content_stream;
    std::string _crc32_digest;
    std::string _crc32c_digest;
    std::string _if_match;
    std::string _if_none_match;
    std::string _if_unmodified_since;
};

class AbortMultipartUploadRequest : public ObjectRequest {
  public:
    AbortMultipartUploadRequest() = default;
    AbortMultipartUploadRequest(std::string bucket, std::string key, std::string upload_id)
        : ObjectRequest(std::move(bucket), std::move(key)), _upload_id(std::move(upload_id)) {}
    void set_upload_id(const std::string& v) { _upload_id = v; }
    int build_command_specific(HttpRequest* req) override;
    const char* operation_name() const override { return "AbortMultipartUpload"; }

  private:
    std::string _upload_id;
};

}  // namespace zarvo::tov::sdk
