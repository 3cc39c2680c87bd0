#include "router.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "auth.h"
#include "wire.h"

namespace zarvo::tov::emulator {

namespace {

constexpr char kMetaPrefix[] = "x-kuc-meta-";
constexpr char kDefaultStorageClass[] = "STANDARD";
constexpr char kDefaultContentType[] = "application/octet-stream";
// Bodies up to this size get their MD5 as ETag even without a Content-MD5 header;
// larger ones get a unique id so a big upload is not slowed by hashing.
constexpr std::uint64_t kMd5EtagLimit = 16 << 20;

// Operation names of the query parameters every request may carry.
const std::set<std::string> kAlwaysAllowed = {"authorization", "x-kuc-security-token"};

std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

bool parse_json(const std::string& body, Json::Value* out) {
    Json::CharReaderBuilder b;
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    b["failIfExtra"] = true;
    std::string errs;
    std::istringstream in(body);
    return Json::parseFromStream(b, in, out, &errs);
}

std::string header(const Request& req, boost::beast::string_view name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : trim(std::string(it->value()));
}

struct Digests {
    std::string md5_raw;  // empty when not computed
    std::optional<std::uint32_t> crc32;
};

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

std::uint32_t crc32_of(const ObjectData& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const auto& s : data.segments()) {
        const char* p = s.data;
        std::uint64_t left = s.size;
        while (left > 0) {
            auto n = static_cast<uInt>(std::min<std::uint64_t>(left, 1u << 30));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(p), n);
            p += n;
            left -= n;
        }
    }
    return static_cast<std::uint32_t>(crc);
}

// Checks Content-MD5 and x-kuc-content-crc32 when the request carries them.
ApiError check_digests(const Request& req, const ObjectData& data, Digests* out) {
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
        if (!want || *want > 0xffffffffULL)
            return api_error(400, "InvalidDigest", "x-kuc-content-crc32 is not a CRC-32 value");
        out->crc32 = crc32_of(data);
        if (*out->crc32 != *want)
            return api_error(400, "BadDigest", "x-kuc-content-crc32 does not match the body");
    }
    return {};
}

std::string etag_for(const ObjectData& data, const Digests& d) {
    if (!d.md5_raw.empty()) return hex(d.md5_raw);
    if (data.size() <= kMd5EtagLimit) return hex(md5_of(data));
    return new_hex_id(16);
}

void read_user_meta(const Request& req, ObjectMeta* meta) {
    for (const auto& field : req) {
        std::string name = lower(std::string(field.name_string()));
        if (name.rfind(kMetaPrefix, 0) == 0 && name.size() > sizeof(kMetaPrefix) - 1)
            meta->user_meta[name.substr(sizeof(kMetaPrefix) - 1)] = std::string(field.value());
    }
}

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

void set_object_headers(Response& res, const Object& obj) {
    const ObjectMeta& m = obj.meta;
    res.set(http::field::last_modified, format_rfc822(m.last_modified));
    res.set(http::field::etag, "\"" + m.etag + "\"");
    res.set(http::field::content_type, m.content_type.empty() ? kDefaultContentType : m.content_type);
    if (!m.content_disposition.empty()) res.set("content-disposition", m.content_disposition);
    if (!m.content_encoding.empty()) res.set(http::field::content_encoding, m.content_encoding);
    if (!m.cache_control.empty()) res.set(http::field::cache_control, m.cache_control);
    if (!m.expires.empty()) res.set(http::field::expires, m.expires);
    res.set("x-kuc-storage-class", m.storage_class.empty() ? kDefaultStorageClass : m.storage_class);
    res.set("x-kuc-object-type", object_kind_name(m.kind));
    if (m.kind == ObjectKind::kAppendable)
        res.set("x-kuc-next-append-offset", std::to_string(obj.data.size()));
    for (const auto& [k, v] : m.user_meta) res.set(kMetaPrefix + k, v);
    res.set(http::field::accept_ranges, "bytes");
}

// Parses "bytes=A-B", "bytes=A-" and "bytes=-N". nullopt: no usable range header
// (absent or not of that form, which HTTP says to ignore).
struct ByteRange {
    bool satisfiable = true;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

std::optional<ByteRange> parse_range(const std::string& text, std::uint64_t size) {
    if (text.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string spec = trim(text.substr(6));
    if (spec.find(',') != std::string::npos) return std::nullopt;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = trim(spec.substr(0, dash));
    std::string b = trim(spec.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return std::nullopt;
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
    std::uint64_t end = size ? size - 1 : 0;
    if (!b.empty()) {
        auto e = parse_u64(b);
        if (!e || *e < *start) return std::nullopt;
        end = std::min(*e, end);
    }
    if (*start >= size) {
        r.satisfiable = false;
        return r;
    }
    r.start = *start;
    r.length = end - *start + 1;
    return r;
}

}  // namespace

struct Router::Context {
    explicit Context(Request& r) : req(r) {}

    Request& req;
    ObjectData* direct = nullptr;  // body received outside req, if any
    bool head = false;
    std::string request_id;
    std::string debug_id;
    std::string bucket;
    std::string key;
    std::vector<QueryParam> params;
    Op op = Op::kHeadBucket;

    // The body as object data (moved out: call once).
    ObjectData take_data() {
        if (direct) return std::move(*direct);
        return ObjectData::from_string(std::move(req.body()));
    }
    // The body as text, for the small JSON bodies.
    const std::string& text() {
        if (direct && req.body().empty()) {
            for (const auto& s : direct->segments()) req.body().append(s.data, s.size);
        }
        return req.body();
    }

    bool has(const std::string& name) const {
        for (const auto& p : params)
            if (p.key == name) return true;
        return false;
    }
    std::string get(const std::string& name) const {
        for (const auto& p : params)
            if (p.key == name) return p.value;
        return {};
    }

    Response make(http::status status) const {
        Response res{status, req.version()};
        res.set(http::field::server, "tov-emulator");
        res.set("x-kuc-request-id", request_id);
        res.set("x-kuc-debug-id", debug_id);
        res.keep_alive(req.keep_alive());
        return res;
    }
    Response error(const ApiError& e) const {
        Response res = make(static_cast<http::status>(e.status));
        if (!head) {
            Json::Value v;
            v["code"] = e.code;
            v["message"] = e.message;
            v["requestId"] = request_id;
            res.set(http::field::content_type, "application/json");
            res.body() = ObjectData::from_string(json_text(v));
        }
        res.prepare_payload();
        return res;
    }
    Response json(const Json::Value& v, http::status status = http::status::ok) const {
        Response res = make(status);
        res.set(http::field::content_type, "application/json");
        res.body() = ObjectData::from_string(json_text(v));
        res.prepare_payload();
        return res;
    }
    Response empty(http::status status) const {
        Response res = make(status);
        res.prepare_payload();
        return res;
    }
};

Router::Router(const EmulatorConfig& cfg, Store& store, Multipart& multipart, Control& control)
    : _cfg(cfg), _store(store), _multipart(multipart), _control(control) {}

Response Router::error_response(unsigned version, bool head, int status, const std::string& code,
                                const std::string& message) {
    Request dummy;
    dummy.version(version);
    dummy.keep_alive(false);
    Context ctx(dummy);
    ctx.head = head;
    ctx.request_id = new_request_id();
    ctx.debug_id = new_hex_id(8);
    Response res = ctx.error(api_error(status, code, message));
    res.keep_alive(false);
    return res;
}

Outcome Router::handle(Request& req, bool from_loopback, ObjectData* body) {
    Context ctx(req);
    ctx.direct = body;
    ctx.head = req.method() == http::verb::head;
    ctx.request_id = header(req, "x-kuc-request-id");
    if (ctx.request_id.empty() || ctx.request_id.size() > 128) ctx.request_id = new_request_id();
    ctx.debug_id = new_hex_id(8);
    auto fail = [&](int status, const std::string& code, const std::string& message) {
        return Outcome{ctx.error(api_error(status, code, message))};
    };

    std::string target(req.target());
    if (target.empty() || target[0] != '/') return fail(400, "InvalidURI", "Bad request target");
    size_t qpos = target.find('?');
    std::string raw_path = target.substr(0, qpos);
    auto query = parse_query(qpos == std::string::npos ? std::string_view{}
                                                       : std::string_view(target).substr(qpos + 1));
    auto path = url_decode(raw_path);
    if (!path || !query) return fail(400, "InvalidURI", "Malformed percent-encoding");
    ctx.params = std::move(*query);

    if (*path == "/_emu" || path->rfind("/_emu/", 0) == 0) {
        if (!from_loopback)
            return fail(403, "AccessDenied", "The control interface is for loopback clients");
        ctx.key = *path;
        return control_request(ctx);
    }

    size_t slash = path->find('/', 1);
    ctx.bucket = path->substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    ctx.key = slash == std::string::npos ? std::string() : path->substr(slash + 1);
    if (ctx.bucket.empty())
        return fail(400, "InvalidRequest", "Service-level requests are not supported");

    // Which operation, and which query parameters it may carry.
    std::set<std::string> allowed;
    const bool object = !ctx.key.empty();
    switch (req.method()) {
        case http::verb::head:
            ctx.op = object ? Op::kHeadObject : Op::kHeadBucket;
            if (object) allowed = {"versionId"};
            break;
        case http::verb::get:
            if (object) {
                ctx.op = Op::kGetObject;
                allowed = {"versionId"};
            } else if (ctx.has("location")) {
                ctx.op = Op::kGetBucketLocation;
                allowed = {"location"};
            } else {
                ctx.op = Op::kListObjects;
                allowed = {"prefix", "marker", "delimiter", "maxKeys"};
            }
            break;
        case http::verb::put:
            if (!object) {
                ctx.op = Op::kPutBucket;
            } else if (ctx.has("partNumber") || ctx.has("uploadId")) {
                ctx.op = Op::kUploadPart;
                allowed = {"partNumber", "uploadId"};
            } else {
                ctx.op = Op::kPutObject;
            }
            break;
        case http::verb::post:
            if (!object) return fail(400, "InvalidRequest", "POST needs an object key");
            if (ctx.has("append")) {
                ctx.op = Op::kAppendObject;
                allowed = {"append", "offset"};
            } else if (ctx.has("uploads")) {
                ctx.op = Op::kInitMultipartUpload;
                allowed = {"uploads"};
            } else if (ctx.has("uploadId")) {
                ctx.op = Op::kCompleteMultipartUpload;
                allowed = {"uploadId"};
            } else {
                ctx.op = Op::kRenameObject;
            }
            break;
        case http::verb::delete_:
            if (!object) return fail(405, "MethodNotAllowed", "Buckets cannot be deleted here");
            if (ctx.has("uploadId")) {
                ctx.op = Op::kAbortMultipartUpload;
                allowed = {"uploadId"};
            } else {
                ctx.op = Op::kDeleteObject;
                allowed = {"versionId"};
            }
            break;
        default:
            return fail(405, "MethodNotAllowed",
                        "Method not allowed: " + std::string(req.method_string()));
    }
    for (const auto& p : ctx.params) {
        if (!allowed.count(p.key) && !kAlwaysAllowed.count(lower(trim(p.key))))
            return fail(400, "InvalidArgument", "Unknown query parameter: " + p.key);
    }
    _control.count(ctx.op);

    SignedParts parts{std::string(req.method_string()), *path, ctx.params};
    AuthConfig auth{_cfg.ak, _cfg.sk, _cfg.token, _cfg.fixed_now};
    if (ApiError err = verify_request(auth, parts, req); !err.ok()) return Outcome{ctx.error(err)};

    if (!is_valid_bucket_name(ctx.bucket))
        return fail(400, "InvalidBucketName", "Invalid bucket name: " + ctx.bucket);
    if (object && !is_valid_object_key(ctx.key))
        return fail(400, "InvalidObjectName", "Invalid object key: " + ctx.key);

    FaultDecision fault = _control.decide(ctx.op);
    Outcome out;
    if (fault.drop_connection) {
        out.res = ctx.empty(http::status::service_unavailable);
        out.drop_connection = true;
    } else if (!fault.error.ok()) {
        out.res = ctx.error(fault.error);
        if (fault.retry_after > 0) out.res.set(http::field::retry_after, std::to_string(fault.retry_after));
    } else {
        out = run(ctx);
    }
    out.delay_ms = fault.delay_ms;
    return out;
}

Outcome Router::run(Context& ctx) {
    switch (ctx.op) {
        case Op::kHeadBucket:
            return {head_bucket(ctx)};
        case Op::kPutBucket:
            return {put_bucket(ctx)};
        case Op::kGetBucketLocation:
            return {bucket_location(ctx)};
        case Op::kListObjects:
            return {list_objects(ctx)};
        case Op::kHeadObject:
            return {get_object(ctx, true)};
        case Op::kGetObject:
            return {get_object(ctx, false)};
        case Op::kPutObject:
            return {put_object(ctx)};
        case Op::kAppendObject:
            return {append_object(ctx)};
        case Op::kDeleteObject:
            return {delete_object(ctx)};
        case Op::kInitMultipartUpload:
            return {init_multipart(ctx)};
        case Op::kUploadPart:
            return {upload_part(ctx)};
        case Op::kCompleteMultipartUpload:
            return {complete_multipart(ctx)};
        case Op::kAbortMultipartUpload:
            return {abort_multipart(ctx)};
        case Op::kRenameObject:
            return {rename_object(ctx)};
        case Op::kCount:
            break;
    }
    return {ctx.error(api_error(500, "InternalError", "unhandled operation"))};
}

Outcome Router::control_request(Context& ctx) {
    const std::string& path = ctx.key;
    const auto method = ctx.req.method();
    auto done = [&](const ApiError& err) {
        return Outcome{err.ok() ? ctx.empty(http::status::no_content) : ctx.error(err)};
    };
    if (path == "/_emu/stats" && method == http::verb::get) {
        Response res = ctx.make(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = ObjectData::from_string(_control.stats_json());
        res.prepare_payload();
        return {std::move(res)};
    }
    if (path == "/_emu/stats/reset" && method == http::verb::post) {
        _control.reset_stats();
        return done({});
    }
    if (path == "/_emu/faults" && method == http::verb::put)
        return done(_control.set_faults(ctx.text()));
    if (path == "/_emu/faults" && method == http::verb::delete_) {
        _control.clear_faults();
        return done({});
    }
    if (path == "/_emu/limits" && method == http::verb::put)
        return done(_control.set_limits(ctx.text()));
    if (path == "/_emu/limits" && method == http::verb::delete_) {
        _control.clear_limits();
        return done({});
    }
    return done(api_error(404, "NoSuchControl", "Unknown control request: " +
                                                    std::string(ctx.req.method_string()) + " " +
                                                    path));
}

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
    res.set("x-kuc-bucket-region", _cfg.region);
    res.prepare_payload();
    return res;
}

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
        if (v.isMember("enableMultiAz") && !v["enableMultiAz"].isBool())
            return ctx.error(api_error(400, "InvalidArgument", "enableMultiAz must be a boolean"));
    }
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

Response Router::list_objects(Context& ctx) {
    ListQuery q;
    q.prefix = ctx.get("prefix");
    q.marker = ctx.get("marker");
    q.delimiter = ctx.get("delimiter");
    if (ctx.has("maxKeys")) {
        auto n = parse_u64(ctx.get("maxKeys"));
        if (!n) return ctx.error(api_error(400, "InvalidArgument", "maxKeys must be a number"));
        q.max_keys = static_cast<int>(std::min<std::uint64_t>(*n, kMaxListKeys));
    }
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
        e["eTag"] = "\"" + obj->meta.etag + "\"";
        e["size"] = static_cast<Json::Int64>(obj->data.size());
        e["storageClass"] = obj->meta.storage_class.empty() ? kDefaultStorageClass
                                                            : obj->meta.storage_class;
        e["type"] = object_kind_name(obj->meta.kind);
        Json::Value owner;
        owner["id"] = _cfg.ak;
        owner["displayName"] = _cfg.ak;
        e["owner"] = owner;
        contents.append(e);
    }
    v["contents"] = contents;
    return ctx.json(v);
}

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
    if (head) {
        res.content_length(size);
        return res;
    }
    if (range) {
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
    if (ApiError err = check_digests(ctx.req, obj.data, &d); !err.ok()) return ctx.error(err);
    obj.meta.etag = etag_for(obj.data, d);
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
    if (ctx.has("offset")) {
        offset = parse_u64(ctx.get("offset"));
        if (!offset) return ctx.error(api_error(400, "InvalidArgument", "offset must be a number"));
    }
    Object part;
    part.meta = meta_from_request(ctx.req);
    part.data = ctx.take_data();
    Digests d;
    if (ApiError err = check_digests(ctx.req, part.data, &d); !err.ok()) return ctx.error(err);
    ObjectPtr obj;
    if (ApiError err = _store.append(ctx.bucket, ctx.key, offset, std::move(part), &obj);
        !err.ok())
        return ctx.error(err);
    Response res = ctx.empty(http::status::ok);
    res.set(http::field::etag, "\"" + obj->meta.etag + "\"");
    res.set("x-kuc-next-append-offset", std::to_string(obj->data.size()));
    return res;
}

Response Router::delete_object(Context& ctx) {
    bool recursive = iequals(header(ctx.req, "x-kuc-delete-recursive"), "true");
    if (ApiError err = _store.remove(ctx.bucket, ctx.key, recursive); !err.ok())
        return ctx.error(err);
    return ctx.empty(http::status::no_content);
}

Response Router::init_multipart(Context& ctx) {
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
    if (!parse_json(ctx.text(), &v) || !v.isObject() || !v["parts"].isArray())
        return ctx.error(api_error(400, "MalformedJSON", "The part list is not valid JSON"));
    for (const auto& p : v["parts"]) {
        if (!p.isObject() || !p["eTag"].isString() || !p["partNumber"].isInt())
            return ctx.error(api_error(400, "MalformedJSON", "Each part needs eTag and partNumber"));
        int n = p["partNumber"].asInt();
        if (n < 1 || n > kMaxPartNumber)
            return ctx.error(api_error(400, "InvalidArgument", "partNumber must be 1 to 10000"));
        parts.push_back({n, p["eTag"].asString()});
    }
    const std::string upload_id = ctx.get("uploadId");
    Object obj;
    if (ApiError err = _multipart.assemble(upload_id, ctx.bucket, ctx.key, parts, &obj); !err.ok())
        return ctx.error(err);
    read_user_meta(ctx.req, &obj.meta);
    std::string crc_header = header(ctx.req, "x-kuc-content-crc32");
    if (!crc_header.empty()) {
        auto want = parse_u64(crc_header);
        if (!want || *want != crc32_of(obj.data))
            return ctx.error(api_error(400, "BadDigest", "x-kuc-content-crc32 does not match"));
    }
    std::string etag = obj.meta.etag;
    if (ApiError err = _store.put(ctx.bucket, ctx.key, std::move(obj)); !err.ok())
        return ctx.error(err);
    _multipart.finish(upload_id);
    Json::Value r;
    r["location"] = "/" + ctx.bucket + "/" + ctx.key;
    r["bucket"] = ctx.bucket;
    r["key"] = ctx.key;
    r["eTag"] = "\"" + etag + "\"";
    return ctx.json(r);
}

Response Router::abort_multipart(Context& ctx) {
    if (ApiError err = _multipart.abort(ctx.get("uploadId"), ctx.bucket, ctx.key); !err.ok())
        return ctx.error(err);
    return ctx.empty(http::status::no_content);
}

Response Router::rename_object(Context& ctx) {
    std::string raw = header(ctx.req, "x-kuc-rename-key");
    if (raw.empty())
        return ctx.error(api_error(400, "InvalidRequest", "POST needs append, uploads, uploadId "
                                                          "or an x-kuc-rename-key header"));
    auto src = url_decode(raw);
    if (!src || !is_valid_object_key(*src))
        return ctx.error(api_error(400, "InvalidArgument", "Invalid rename source key: " + raw));
    if (ApiError err = _store.rename(ctx.bucket, *src, ctx.key); !err.ok()) return ctx.error(err);
    return ctx.empty(http::status::ok);
}

}  // namespace zarvo::tov::emulator
