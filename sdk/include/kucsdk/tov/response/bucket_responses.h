// Responses of the bucket operations: head (bucket type), create, location, and the listings
// of objects and of multipart uploads. Used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "kucsdk/model/json_response.h"
#include "kucsdk/model/kuc_response.h"
#include "kucsdk/tov/model/object_meta_data.h"

namespace zarvo::tov::sdk {

// Carries no fields: bucket_type() and is_hierarchy_bucket_type() read the answer headers on each
// call, so they reflect the answer this response was last given.
class HeadBucketResponse : public KucResponse {
  public:
    // Evaluated from the answer headers at each call; FLAT unless the service says
    // the bucket has a hierarchical namespace.
    BucketType bucket_type() const;
    bool is_hierarchy_bucket_type() const;
};

// Adds nothing to KucResponse, so everything a caller reads from it comes from the base.
class PutBucketResponse : public KucResponse {};

class GetBucketLocationResponse : public JsonResponse {
  public:
    const std::string& location() const { return _location; }

  protected:
    // Overrides JsonResponse's hook for the parsed body; as the only non-const member, it is the
    // only member here that can set _location.
    void deserialize(Json::Value& root) override;

  private:
    // Stays empty unless deserialize finds a location in the body.
    std::string _location;
};

class ListObjectsResponse : public JsonResponse {
  public:
    const std::string& name() const { return _name; }
    const std::string& prefix() const { return _prefix; }
    const std::string& delimiter() const { return _delimiter; }
    const std::string& marker() const { return _marker; }
    const std::string& next_marker() const { return _next_marker; }
    int max_keys() const { return _max_keys; }
    bool is_truncated() const { return _is_truncated; }
    const std::vector<std::string>& common_prefixes() const { return _common_prefixes; }
    const std::vector<ObjectSummary>& contents() const { return _contents; }
    // Points into this response's own vector, so a caller can sort or move out entries without
    // copying them; the pointer is valid only while the response lives.
    std::vector<ObjectSummary>* mutable_contents() { return &_contents; }

  protected:
    // Fills every field below from the parsed body; a field the body lacks keeps its default.
    void deserialize(Json::Value& root) override;

  private:
    std::string _name;
    std::string _prefix;
    std::string _delimiter;
    std::string _marker;
    std::string _next_marker;
    // max_keys() reports 1000 when deserialize does not set it.
    int _max_keys = 1000;
    // False by default, so a body that was never parsed reads as a complete listing.
    bool _is_truncated = false;
    std::vector<std::string> _common_prefixes;
    std::vector<ObjectSummary> _contents;
};

class ListMultipartUploadsResponse : public JsonResponse {
  public:
    const std::string& prefix() const { return _prefix; }
    const std::string& next_marker() const { return _next_marker; }
    const std::string& next_upload_id_marker() const { return _next_upload_id_marker; }
    bool is_truncated() const { return _is_truncated; }
    const std::vector<UploadSummary>& uploads() const { return _uploads; }

  protected:
    // A field this does not set keeps its default, so an unparsed answer shows no uploads and no
    // truncation.
    void deserialize(Json::Value& root) override;

  private:
    std::string _prefix;
    std::string _next_marker;
    std::string _next_upload_id_marker;
    bool _is_truncated = false;
    std::vector<UploadSummary> _uploads;
};

}  // namespace zarvo::tov::sdk
