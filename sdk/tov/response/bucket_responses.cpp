/*
 * Reads the bucket type from HEAD response headers and fills list results from parsed JSON bodies.
 * Each deserialize copies named fields into members. The list fields are cleared first, so a
 * reused response holds only the latest page.
 */
#include "kucsdk/tov/response/bucket_responses.h"

#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

BucketType HeadBucketResponse::bucket_type() const {
    BucketType type = FLAT;
    if (is_fail()) return type;
    // The details header overrides the plain type header when it is "namespace" or "namespace-xh";
    // any other details value keeps what the type header gave. A type of "namespace" with no
    // details yields HIERARCHY.
    if (_http_response.header("x-kuc-bucket-type") == "namespace") type = HIERARCHY;
    const std::string details = _http_response.header("x-kuc-bucket-type-details");
    if (details == "namespace") {
        type = HIERARCHY;
    } else if (details == "namespace-xh") {
        type = HIERARCHY_XH;
    }
    return type;
}

// True for both hierarchical kinds. A failed HEAD counts as FLAT, so it gives false.
bool HeadBucketResponse::is_hierarchy_bucket_type() const {
    BucketType type = bucket_type();
    return type == HIERARCHY || type == HIERARCHY_XH;
}

void GetBucketLocationResponse::deserialize(Json::Value& root) {
    _location = root["locationConstraint"].asString();
}

// root is non-const, so jsoncpp's operator[] adds each missing key as null. A null reads as an
// empty string, 0 or false, and iterating over it yields no items.
void ListObjectsResponse::deserialize(Json::Value& root) {
    _name = root["name"].asString();
    _prefix = root["prefix"].asString();
    _delimiter = root["delimiter"].asString();
    _marker = root["marker"].asString();
    _next_marker = root["nextMarker"].asString();
    _max_keys = root["maxKeys"].asInt();
    _is_truncated = root["isTruncated"].asBool();
    _common_prefixes.clear();
    for (const Json::Value& item : root["commonPrefixes"]) {
        _common_prefixes.push_back(item["prefix"].asString());
    }
    _contents.clear();
    for (const Json::Value& item : root["contents"]) {
        ObjectSummary summary;
        summary.key = item["key"].asString();
        summary.last_modified = DateUtil::parse_iso8601_date(item["lastModified"].asString());
        summary.etag = item["eTag"].asString();
        summary.size = item["size"].asInt64();
        summary.storage_class = item["storageClass"].asString();
        const Json::Value& owner = item["owner"];
        summary.owner_id = owner["id"].asString();
        summary.owner_display_name = owner["displayName"].asString();
        _contents.push_back(std::move(summary));
    }
}

void ListMultipartUploadsResponse::deserialize(Json::Value& root) {
    _prefix = root["prefix"].asString();
    _next_marker = root["nextMarker"].asString();
    _next_upload_id_marker = root["nextUploadIdMarker"].asString();
    _is_truncated = root["isTruncated"].asBool();
    _uploads.clear();
    for (const Json::Value& item : root["uploads"]) {
        UploadSummary summary;
        summary.key = item["key"].asString();
        summary.upload_id = item["uploadId"].asString();
        summary.initiated = DateUtil::parse_iso8601_date(item["initiated"].asString());
        _uploads.push_back(std::move(summary));
    }
}

}  // namespace zarvo::tov::sdk
