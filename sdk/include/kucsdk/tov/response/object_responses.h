// Responses of the object operations: head, get, put, append, delete and rename, and
// of the multipart upload. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kucsdk/model/json_response.h"
#include "kucsdk/model/kuc_response.h"
#include "kucsdk/tov/model/object_meta_data.h"

namespace zarvo::tov::sdk {

class HeadObjectResponse : public KucResponse {
  public:
    const ObjectMetaData& meta() const { return _meta; }
    // Points into this response, so it is valid only while the response lives.
    ObjectMetaData* mutable_meta() { return &_meta; }

  protected:
    // Takes the metadata from the HTTP answer itself, since this class has no JSON body to parse.
    void do_handle_chain(HttpResponse& http_response) override;

  private:
    ObjectMetaData _meta;
};

// The body goes to a caller's string or stream.
class GetObjectResponse : public KucResponse {
  public:
    explicit GetObjectResponse(std::string* out);
    // With own true, the response is marked as owner of the stream in _owner_of_out; with the
    // default false, the caller keeps charge of it.
    explicit GetObjectResponse(OutputStream* out, bool own = false);
    ~GetObjectResponse() override;

    const ObjectMetaData& meta() const { return _meta; }
    ObjectMetaData* mutable_meta() { return &_meta; }
    int tagging_count() const { return _tagging_count; }
    // Hands out the stored pointer without passing ownership.
    OutputStream* output_stream() const { return _out; }

  protected:
    void do_handle_chain(HttpResponse& http_response) override;

  private:
    // Set by a constructor from the caller's string or stream.
    OutputStream* _out = nullptr;
    bool _owner_of_out = false;
    ObjectMetaData _meta;
    // Stays 0 until do_handle_chain reads a count from the answer.
    int _tagging_count = 0;
};

class PutObjectResponse : public KucResponse {
  public:
    const std::string& etag() const { return _etag; }
    const std::string& version_id() const { return _version_id; }

  private:
    std::string _etag;
    std::string _version_id;
};

class AppendObjectResponse : public KucResponse {
  public:
    uint64_t next_append_offset() const { return _next_append_offset; }
    const std::string& etag() const { return _etag; }

  protected:
    // Reads the next offset and the etag from the HTTP answer.
    void do_handle_chain(HttpResponse& http_response) override;

  private:
    // Zero until do_handle_chain sets it.
    uint64_t _next_append_offset = 0;
    std::string _etag;
};

class DeleteObjectResponse : public JsonResponse {
  public:
    const std::string& next_delete_token() const { return _next_delete_token; }
    bool is_truncated() const { return _is_truncated; }
    int delete_number() const { return _delete_number; }
    const std::string& deleted_version_id() const { return _deleted_version_id; }

  protected:
    // Both hooks are overridden, so fields can come from the HTTP answer as well as from the
    // parsed body.
    void do_handle_chain(HttpResponse& http_response) override;
    void deserialize(Json::Value& root) override;

  private:
    std::string _next_delete_token;
    bool _is_truncated = false;
    // Starts at -1, which a caller can tell apart from a reported count of zero.
    int _delete_number = -1;
    std::string _deleted_version_id;
};

// No fields of its own; only the base's status applies.
class RenameObjectResponse : public KucResponse {};

class InitMultiUploadResponse : public JsonResponse {
  public:
    const std::string& bucket() const { return _bucket; }
    const std::string& key() const { return _key; }
    const std::string& upload_id() const { return _upload_id; }

  protected:
    // Sets bucket, key and upload_id from the body; each one missing there stays empty.
    void deserialize(Json::Value& root) override;

  private:
    std::string _bucket;
    std::string _key;
    std::string _upload_id;
};

class UploadPartResponse : public KucResponse {
  public:
    const std::string& etag() const { return _etag; }

  protected:
    // Takes the etag from the HTTP answer, since there is no JSON body to parse.
    void do_handle_chain(HttpResponse& http_response) override;

  private:
    std::string _etag;
};

class CompleteMultipartUploadResponse : public JsonResponse {
  public:
    const std::string& location() const { return _location; }
    const std::string& bucket() const { return _bucket; }
    const std::string& key() const { return _key; }
    const std::string& etag() const { return _etag; }

  protected:
    // Sets location, bucket, key and etag from the parsed body of the completion answer.
    void deserialize(Json::Value& root) override;

  private:
    std::string _location;
    std::string _bucket;
    std::string _key;
    std::string _etag;
};

// No fields of its own; only the base's status applies.
class AbortMultipartUploadResponse : public KucResponse {};

}  // namespace zarvo::tov::sdk
