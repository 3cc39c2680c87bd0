// Bucket operations of the Router: head, create, location, and the listings of objects and
// of multipart uploads in progress.
#include "router_context.h"

namespace zarvo::tov::emulator {

namespace {
// Shared by both listings, so a maxKeys value that ctx.max_keys() cannot read gets the same 400
// answer from each.
ApiError bad_max_keys() { return api_error(400, "InvalidArgument", "maxKeys must be a number"); }
}  // namespace

// Unknown bucket gives 404. Flat buckets report only the type header. Both hierarchy kinds report
// "namespace" and differ only in the details header ("namespace" or "namespace-xh").
Response Router::head_bucket(Context& ctx) {
    auto b = _store.find_bucket(ctx.bucket);
    if (!b) return ctx.error(api_error(404, "NoSuchBucket", "No such bucket: " + ctx.bucket));
    Response res = ctx.make(http::status::ok);
    switch (b->type) {
        case BucketType::kFlat:
            res.set("x-kuc-bucket-type", "flat");
            break;
        case BucketType::kHierarchy:
            res.set("x-kuc-bucket-type", "namespace");
            res.set("x-kuc-bucket-type-details", "namespace");
            break;
        case BucketType::kHierarchyXh:
            res.set("x-kuc-bucket-type", "namespace");
            res.set("x-kuc-bucket-type-details", "namespace-xh");
            break;
    }
    // The same configured region that bucket_location returns, so both answers agree.
    res.set("x-kuc-bucket-region", _cfg.region);
    res.prepare_payload();
    return res;
}

// A body that is empty or only whitespace creates a flat bucket. Otherwise the body must be a JSON
// object. An absent metaType or "FLAT" keeps the flat type, "HIERARCHY" and "HIERARCHY_XH" pick
// the hierarchy kinds, and any other string is a 400.
Response Router::put_bucket(Context& ctx) {
    BucketType type = BucketType::kFlat;
    const std::string& body = ctx.text();
    if (!trim(body).empty()) {
        Json::Value v;
        if (!parse_json(body, &v) || !v.isObject())
            return ctx.error(api_error(400, "MalformedJSON", "The bucket settings are not JSON"));
        if (v.isMember("metaType")) {
            if (!v["metaType"].isString())
                return ctx.error(api_error(400, "InvalidArgument", "metaType must be a string"));
            std::string t = v["metaType"].asString();
            if (t == "HIERARCHY") {
                type = BucketType::kHierarchy;
            } else if (t == "HIERARCHY_XH") {
                type = BucketType::kHierarchyXh;
            } else if (t != "FLAT") {
                return ctx.error(api_error(400, "InvalidArgument", "Unknown metaType: " + t));
            }
        }
        // enableMultiAz is only type-checked; its value is not passed on to the store.
        if (v.isMember("enableMultiAz") && !v["enableMultiAz"].isBool())
            return ctx.error(api_error(400, "InvalidArgument", "enableMultiAz must be a boolean"));
    }
    // Store errors, such as a refused name or an existing bucket, are returned to the client as
    // the store gives them.
    if (ApiError err = _store.create_bucket(ctx.bucket, type, true); !err.ok())
        return ctx.error(err);
    return ctx.empty(http::status::ok);
}

Response Router::bucket_location(Context& ctx) {
    if (!_store.find_bucket(ctx.bucket))
        return ctx.error(api_error(404, "NoSuchBucket", "No such bucket: " + ctx.bucket));
    Json::Value v;
    v["locationConstraint"] = _cfg.region;
    return ctx.json(v);
}

// Each query parameter is echoed back in the answer as read, including when it is absent. A
// missing bucket is reported by _store.list rather than checked here.
Response Router::list_objects(Context& ctx) {
    ListQuery q;
    q.prefix = ctx.get("prefix");
    q.marker = ctx.get("marker");
    q.delimiter = ctx.get("delimiter");
    const auto max_keys = ctx.max_keys();
    if (!max_keys) return ctx.error(bad_max_keys());
    q.max_keys = *max_keys;
    ListPage page;
    if (ApiError err = _store.list(ctx.bucket, q, &page); !err.ok()) return ctx.error(err);
    Json::Value v;
    v["name"] = ctx.bucket;
    v["prefix"] = q.prefix;
    v["delimiter"] = q.delimiter;
    v["marker"] = q.marker;
    v["nextMarker"] = page.next_marker;
    v["maxKeys"] = q.max_keys;
    v["isTruncated"] = page.truncated;
    Json::Value prefixes(Json::arrayValue);
    for (const auto& p : page.common_prefixes) {
        Json::Value e;
        e["prefix"] = p;
        prefixes.append(e);
    }
    v["commonPrefixes"] = prefixes;
    Json::Value contents(Json::arrayValue);
    for (const auto& [key, obj] : page.contents) {
        Json::Value e;
        e["key"] = key;
        e["lastModified"] = format_iso8601(obj->meta.last_modified);
        // The stored etag is sent wrapped in double quotes, e.g. abc becomes "abc" with the
        // quotes.
        e["eTag"] = "\"" + obj->meta.etag + "\"";
        // The size is taken from the data bytes held, not from any metadata field.
        e["size"] = static_cast<Json::Int64>(obj->data.size());
        // Objects stored without a storage class are listed with kDefaultStorageClass.
        e["storageClass"] =
            obj->meta.storage_class.empty() ? kDefaultStorageClass : obj->meta.storage_class;
        e["type"] = object_kind_name(obj->meta.kind);
        Json::Value owner;
        // The owner is the access key of the signed request, not a value stored with the object.
        owner["id"] = ctx.access_key;
        owner["displayName"] = ctx.access_key;
        e["owner"] = owner;
        contents.append(e);
    }
    v["contents"] = contents;
    return ctx.json(v);
}

// The bucket is checked against _store first, since the multipart listing is answered from
// _multipart.
Response Router::list_uploads(Context& ctx) {
    if (!_store.find_bucket(ctx.bucket))
        return ctx.error(api_error(404, "NoSuchBucket", "No such bucket: " + ctx.bucket));
    UploadQuery q;
    q.prefix = ctx.get("prefix");
    q.marker = ctx.get("marker");
    q.upload_id_marker = ctx.get("uploadIdMarker");
    const auto max_keys = ctx.max_keys();
    if (!max_keys) return ctx.error(bad_max_keys());
    q.max_uploads = *max_keys;
    // uploadIdMarker only narrows a position given by marker, so it is refused on its own.
    if (!q.upload_id_marker.empty() && q.marker.empty())
        return ctx.error(api_error(400, "InvalidArgument", "uploadIdMarker needs a marker"));
    UploadPage page = _multipart.list(ctx.bucket, q);
    Json::Value v;
    v["name"] = ctx.bucket;
    v["prefix"] = q.prefix;
    v["marker"] = q.marker;
    v["uploadIdMarker"] = q.upload_id_marker;
    v["nextMarker"] = page.next_marker;
    v["nextUploadIdMarker"] = page.next_upload_id_marker;
    v["maxKeys"] = q.max_uploads;
    v["isTruncated"] = page.truncated;
    Json::Value uploads(Json::arrayValue);
    for (const auto& u : page.uploads) {
        Json::Value e;
        e["key"] = u.key;
        e["uploadId"] = u.upload_id;
        e["initiated"] = format_iso8601(u.initiated);
        uploads.append(e);
    }
    v["uploads"] = uploads;
    return ctx.json(v);
}

}  // namespace zarvo::tov::emulator
