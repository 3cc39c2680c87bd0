// Object operations of the Router: head/get with ranges, put, append, delete,
// rename and the multipart upload steps, with their digest checks.
#include <openssl/evp.h>
#include "kucsdk/model/crc32.h"

#include <algorithm>

#include "router_context.h"

namespace zarvo::tov::emulator {

namespace {

// Bodies up to this size get their MD5 as ETag even without a Content-MD5 header;
// larger ones get a unique id so a big upload is not slowed by hashing.
constexpr std::uint64_t kMd5EtagLimit = 16 << 20;

// Holds what check_digests computed, so later steps can reuse it. etag_for uses a computed MD5
// instead of hashing again, and callers echo crc32 back only when the client sent the CRC header.
struct Digests {
    std::string md5_raw;  // empty when not computed
    std::optional<std::uint32_t> crc32;
};

// Feeds each segment of the body, in order, into one MD5 context. It returns the 16 raw digest
// bytes as a binary string, not hex; callers hex it for an ETag or compare it with the decoded
// Content-MD5.
std::string md5_of(const ObjectData& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (const auto& s : data.segments()) EVP_DigestUpdate(ctx, s.data, s.size);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The client library's CRC-32 uses the CPU's carry-less multiply; zlib's would cap upload
// checks near 1 GB/s. It is tested against zlib in the library's unit tests.
std::uint32_t crc32_of(const ObjectData& data) {
    // Chaining crc32_update over the segments in order gives the same CRC as one contiguous buffer
    // would. An empty body leaves the result at 0.
    std::uint32_t crc = 0;
    for (const auto& s : data.segments()) crc = sdk::crc::crc32_update(crc, s.data, s.size);
    return crc;
}

// Checks Content-MD5 and x-kuc-content-crc32 when the request carries them.
ApiError check_digests(const Request& req, const ObjectData& data, Digests* out) {
    // Content-MD5 is checked before the CRC header, so a request with two bad digests reports the
    // MD5 one. A header that does not decode to exactly 16 bytes is malformed (InvalidDigest). A
    // well-formed digest of a different body is BadDigest.
    std::string md5_header = header(req, "content-md5");
    if (!md5_header.empty()) {
        auto raw = base64_decode(md5_header);
        if (!raw || raw->size() != 16)
            return api_error(400, "InvalidDigest", "Content-MD5 is not a Base64 MD5 digest");
        out->md5_raw = md5_of(data);
        if (out->md5_raw != *raw)
            return api_error(400, "BadDigest", "Content-MD5 does not match the body");
    }
    std::string crc_header = header(req, "x-kuc-content-crc32");
    if (!crc_header.empty()) {
        auto want = parse_u64(crc_header);
        // Values above 0xffffffff cannot be a CRC-32, so they are rejected as malformed instead of
        // being compared.
        if (!want || *want > 0xffffffffULL)
            return api_error(400, "InvalidDigest", "x-kuc-content-crc32 is not a CRC-32 value");
        out->crc32 = crc32_of(data);
        if (*out->crc32 != *want)
            return api_error(400, "BadDigest", "x-kuc-content-crc32 does not match the body");
    }
    // With neither header present nothing is hashed here, and *out stays empty.
    return {};
}

// Reuses the MD5 from Content-MD5 checking when there is one. Otherwise it hashes bodies up to
// kMd5EtagLimit (16 << 20 = 16777216 bytes, inclusive): a 16777216-byte body gets an MD5 ETag,
// while 16777217 bytes gets new_hex_id(16).
std::string etag_for(const ObjectData& data, const Digests& d) {
    if (!d.md5_raw.empty()) return hex(d.md5_raw);
    if (data.size() <= kMd5EtagLimit) return hex(md5_of(data));
    return new_hex_id(16);
}

// Copies headers whose lowercased name starts with kMetaPrefix into user_meta, keyed by the rest
// of the name. For example, "X-KUC-Meta-Color: red" stores "color" -> "red". sizeof(kMetaPrefix) -
// 1 is the prefix length without the terminating NUL, so a header that is only the prefix is
// skipped and no empty key is made. A repeated name keeps its last value.
void read_user_meta(const Request& req, ObjectMeta* meta) {
    for (const auto& field : req) {
        std::string name = lower(std::string(field.name_string()));
        if (name.rfind(kMetaPrefix, 0) == 0 && name.size() > sizeof(kMetaPrefix) - 1)
            meta->user_meta[name.substr(sizeof(kMetaPrefix) - 1)] = std::string(field.value());
    }
}

// Builds metadata for a new object from the request headers, filling in defaults for content type
// and storage class. last_modified is the current wall-clock time. The etag is left for the caller
// to set.
ObjectMeta meta_from_request(const Request& req) {
    ObjectMeta m;
    m.content_type = header(req, "content-type");
    if (m.content_type.empty()) m.content_type = kDefaultContentType;
    m.content_disposition = header(req, "content-disposition");
    m.content_encoding = header(req, "content-encoding");
    m.cache_control = header(req, "cache-control");
    m.expires = header(req, "expires");
    m.storage_class = header(req, "x-kuc-storage-class");
    if (m.storage_class.empty()) m.storage_class = kDefaultStorageClass;
    m.last_modified = std::time(nullptr);
    read_user_meta(req, &m);
    return m;
}

// Turns stored metadata back into response headers. The ETag is stored without quotes and quoted
// here. Empty content type and storage class fall back to the defaults again. For an appendable
// object of 300 bytes, x-kuc-next-append-offset is "300". User metadata keys get kMetaPrefix put
// back in front.
void set_object_headers(Response& res, const Object& obj) {
    const ObjectMeta& m = obj.meta;
    res.set(http::field::last_modified, format_rfc822(m.last_modified));
    res.set(http::field::etag, "\"" + m.etag + "\"");
    res.set(http::field::content_type,
            m.content_type.empty() ? kDefaultContentType : m.content_type);
    if (!m.content_disposition.empty()) res.set("content-disposition", m.content_disposition);
    if (!m.content_encoding.empty()) res.set(http::field::content_encoding, m.content_encoding);
    if (!m.cache_control.empty()) res.set(http::field::cache_control, m.cache_control);
    if (!m.expires.empty()) res.set(http::field::expires, m.expires);
    res.set("x-kuc-storage-class",
            m.storage_class.empty() ? kDefaultStorageClass : m.storage_class);
    res.set("x-kuc-object-type", object_kind_name(m.kind));
    if (m.kind == ObjectKind::kAppendable)
        res.set("x-kuc-next-append-offset", std::to_string(obj.data.size()));
    for (const auto& [k, v] : m.user_meta) res.set(kMetaPrefix + k, v);
    res.set(http::field::accept_ranges, "bytes");
}

// Parses "bytes=A-B", "bytes=A-" and "bytes=-N". nullopt: no usable range header
// (absent or not of that form, which HTTP says to ignore).
struct ByteRange {
    // False means the header was well formed but selects no bytes. start and length are then
    // unused, and the caller answers 416.
    bool satisfiable = true;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// Examples for size 1000: "bytes=0-499" gives start 0, length 500; "bytes=500-" gives 500, 500;
// "bytes=-200" gives 800, 200; "bytes=-5000" gives the whole object (0, 1000); "bytes=900-5000"
// clamps end to 999, giving length 100. "bytes=0-1,5-9" has a comma and yields nullopt, so the
// full body is served.
std::optional<ByteRange> parse_range(const std::string& text, std::uint64_t size) {
    if (text.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string range = trim(text.substr(6));
    if (range.find(',') != std::string::npos) return std::nullopt;
    size_t dash = range.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = trim(range.substr(0, dash));
    std::string b = trim(range.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return std::nullopt;
        // A zero-byte suffix, or any suffix of an empty object, selects nothing.
        if (*n == 0 || size == 0) {
            r.satisfiable = false;
            return r;
        }
        r.length = std::min<std::uint64_t>(*n, size);
        r.start = size - r.length;
        return r;
    }
    auto start = parse_u64(a);
    if (!start) return std::nullopt;
    // For an empty object, 0 is only a placeholder: start >= size always holds then, so the range
    // is unsatisfiable before end is used.
    std::uint64_t end = size ? size - 1 : 0;
    if (!b.empty()) {
        auto e = parse_u64(b);
        // A reversed range such as "bytes=5-3" counts as no range, so the answer is a full 200,
        // not a 416.
        if (!e || *e < *start) return std::nullopt;
        end = std::min(*e, end);
    }
    // Once start < size and end >= start, length is at least 1 and end - start cannot underflow.
    if (*start >= size) {
        r.satisfiable = false;
        return r;
    }
    r.start = *start;
    r.length = end - *start + 1;
    return r;
}

}  // namespace

// HEAD never parses Range, so HEAD always answers 200 with the full size and no body. An unusable
// Range header also falls back to the whole object.
Response Router::get_object(Context& ctx, bool head) {
    ObjectPtr obj;
    if (ApiError err = _store.head(ctx.bucket, ctx.key, &obj); !err.ok()) return ctx.error(err);
    const std::uint64_t size = obj->data.size();
    std::optional<ByteRange> range;
    if (!head) range = parse_range(header(ctx.req, "range"), size);
    if (range && !range->satisfiable) {
        Response res = ctx.error(api_error(416, "InvalidRange", "The range is not satisfiable"));
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        return res;
    }
    Response res = ctx.make(range ? http::status::partial_content : http::status::ok);
    set_object_headers(res, *obj);
    // HEAD sets Content-Length to the object's size by hand and returns before prepare_payload,
    // which only the body-carrying paths call.
    if (head) {
        res.content_length(size);
        return res;
    }
    if (range) {
        // The end in Content-Range is inclusive: start 800, length 200 of 1000 gives "bytes
        // 800-999/1000".
        res.set(http::field::content_range, "bytes " + std::to_string(range->start) + "-" +
                                                std::to_string(range->start + range->length - 1) +
                                                "/" + std::to_string(size));
        res.body() = obj->data.slice(range->start, range->length);
    } else {
        res.body() = obj->data;
    }
    res.prepare_payload();
    return res;
}

Response Router::put_object(Context& ctx) {
    Object obj;
    obj.meta = meta_from_request(ctx.req);
    obj.data = ctx.take_data();
    Digests d;
    // Digests are checked before anything is stored, so a bad digest leaves the existing object
    // untouched.
    if (ApiError err = check_digests(ctx.req, obj.data, &d); !err.ok()) return ctx.error(err);
    obj.meta.etag = etag_for(obj.data, d);
    // Copied first because obj is moved into the store on the next line.
    std::string etag = obj.meta.etag;
    if (ApiError err = _store.put(ctx.bucket, ctx.key, std::move(obj)); !err.ok())
        return ctx.error(err);
    Response res = ctx.empty(http::status::ok);
    res.set(http::field::etag, "\"" + etag + "\"");
    if (d.crc32) res.set("x-kuc-content-crc32", std::to_string(*d.crc32));
    return res;
}

Response Router::append_object(Context& ctx) {
    std::optional<std::uint64_t> offset;
    // An absent offset passes nullopt to the store. A present but non-numeric one is rejected
    // before the body is read.
    if (ctx.has("offset")) {
        offset = parse_u64(ctx.get("offset"));
        if (!offset) return ctx.error(api_error(400, "InvalidArgument", "offset must be a number"));
    }
    Object part;
    part.meta = meta_from_request(ctx.req);
    part.data = ctx.take_data();
    Digests d;
    // Digests cover only the appended part, not the resulting object. The ETag and next offset
    // returned below come from the object the store hands back after the append.
    if (ApiError err = check_digests(ctx.req, part.data, &d); !err.ok()) return ctx.error(err);
    ObjectPtr obj;
    if (ApiError err = _store.append(ctx.bucket, ctx.key, offset, std::move(part), &obj); !err.ok())
        return ctx.error(err);
    Response res = ctx.empty(http::status::ok);
    res.set(http::field::etag, "\"" + obj->meta.etag + "\"");
    res.set("x-kuc-next-append-offset", std::to_string(obj->data.size()));
    return res;
}

Response Router::delete_object(Context& ctx) {
    // Only a header equal to "true", in any letter case, makes the delete recursive. Any other
    // value, or none, does not.
    bool recursive = iequals(header(ctx.req, "x-kuc-delete-recursive"), "true");
    if (ApiError err = _store.remove(ctx.bucket, ctx.key, recursive); !err.ok())
        return ctx.error(err);
    return ctx.empty(http::status::no_content);
}

Response Router::init_multipart(Context& ctx) {
    // The bucket is checked here because starting an upload does not need one to exist.
    if (!_store.find_bucket(ctx.bucket))
        return ctx.error(api_error(404, "NoSuchBucket", "No such bucket: " + ctx.bucket));
    ObjectMeta meta = meta_from_request(ctx.req);
    meta.user_meta.clear();  // user metadata travels with the completion
    Json::Value v;
    v["bucket"] = ctx.bucket;
    v["key"] = ctx.key;
    v["uploadId"] = _multipart.start(ctx.bucket, ctx.key, std::move(meta));
    return ctx.json(v);
}

Response Router::upload_part(Context& ctx) {
    // The part number and uploadId are validated before the body is taken. Each part's ETag is
    // computed here and stored with the part.
    auto number = parse_u64(ctx.get("partNumber"));
    if (!number || *number < 1 || *number > kMaxPartNumber)
        return ctx.error(api_error(400, "InvalidArgument", "partNumber must be 1 to 10000"));
    if (!ctx.has("uploadId"))
        return ctx.error(api_error(400, "InvalidArgument", "uploadId is missing"));
    ObjectData data = ctx.take_data();
    Digests d;
    if (ApiError err = check_digests(ctx.req, data, &d); !err.ok()) return ctx.error(err);
    std::string etag = etag_for(data, d);
    if (ApiError err = _multipart.upload_part(ctx.get("uploadId"), ctx.bucket, ctx.key,
                                              static_cast<int>(*number), std::move(data), etag);
        !err.ok())
        return ctx.error(err);
    Response res = ctx.empty(http::status::ok);
    res.set(http::field::etag, "\"" + etag + "\"");
    if (d.crc32) res.set("x-kuc-content-crc32", std::to_string(*d.crc32));
    return res;
}

Response Router::complete_multipart(Context& ctx) {
    Json::Value v;
    std::vector<PartRef> parts;
    // The body must hold an object with a "parts" array. Each entry needs a string eTag and an
    // integer partNumber in range. Parts go to assemble in the order listed.
    if (!parse_json(ctx.text(), &v) || !v.isObject() || !v["parts"].isArray())
        return ctx.error(api_error(400, "MalformedJSON", "The part list is not valid JSON"));
    for (const auto& p : v["parts"]) {
        if (!p.isObject() || !p["eTag"].isString() || !p["partNumber"].isInt())
            return ctx.error(
                api_error(400, "MalformedJSON", "Each part needs eTag and partNumber"));
        int n = p["partNumber"].asInt();
        if (n < 1 || n > kMaxPartNumber)
            return ctx.error(api_error(400, "InvalidArgument", "partNumber must be 1 to 10000"));
        parts.push_back({n, p["eTag"].asString()});
    }
    const std::string upload_id = ctx.get("uploadId");
    Object obj;
    if (ApiError err = _multipart.assemble(upload_id, ctx.bucket, ctx.key, parts, &obj); !err.ok())
        return ctx.error(err);
    // User metadata comes from the completion request's headers, not from the initiation.
    read_user_meta(ctx.req, &obj.meta);
    std::string crc_header = header(ctx.req, "x-kuc-content-crc32");
    if (!crc_header.empty()) {
        auto want = parse_u64(crc_header);
        // Here a CRC header that is not a number is reported as BadDigest, not InvalidDigest.
        // Failing this check leaves the upload in progress, because finish has not run.
        if (!want || *want != crc32_of(obj.data))
            return ctx.error(api_error(400, "BadDigest", "x-kuc-content-crc32 does not match"));
    }
    std::string etag = obj.meta.etag;
    if (ApiError err = _store.put(ctx.bucket, ctx.key, std::move(obj)); !err.ok())
        return ctx.error(err);
    // finish runs only after the put succeeds, so a failed put leaves the upload's parts in place
    // for a retry.
    _multipart.finish(upload_id);
    Json::Value r;
    r["location"] = "/" + ctx.bucket + "/" + ctx.key;
    r["bucket"] = ctx.bucket;
    r["key"] = ctx.key;
    r["eTag"] = "\"" + etag + "\"";
    return ctx.json(r);
}

Response Router::abort_multipart(Context& ctx) {
    // The store reports an unknown or mismatched upload; success is an empty 204.
    if (ApiError err = _multipart.abort(ctx.get("uploadId"), ctx.bucket, ctx.key); !err.ok())
        return ctx.error(err);
    return ctx.empty(http::status::no_content);
}

Response Router::rename_object(Context& ctx) {
    // handle sends here any POST without append, uploads or uploadId. The header holds the
    // URL-encoded source key, and the request key is the destination.
    std::string raw = header(ctx.req, "x-kuc-rename-key");
    if (raw.empty())
        return ctx.error(api_error(400, "InvalidRequest",
                                   "POST needs append, uploads, uploadId "
                                   "or an x-kuc-rename-key header"));
    auto src = url_decode(raw);
    // The decoded source must pass the same key check as request keys.
    if (!src || !is_valid_object_key(*src))
        return ctx.error(api_error(400, "InvalidArgument", "Invalid rename source key: " + raw));
    if (ApiError err = _store.rename(ctx.bucket, *src, ctx.key); !err.ok()) return ctx.error(err);
    return ctx.empty(http::status::ok);
}

}  // namespace zarvo::tov::emulator
