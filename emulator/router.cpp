/*
 * Routes each parsed HTTP request to the emulator's object store, multipart uploads or control
 * interface. handle splits the target into bucket, key and query, then sends "/_emu" paths to
 * control_request only for loopback callers. For other paths it picks an Op from the method and
 * query names and rejects query parameters that Op does not take. It then counts the Op, verifies
 * the signature, validates the names, and asks the fault injector before run dispatches to the
 * handler. Every answer is built through Context, so it carries the request and debug ids.
 */
#include "router.h"

#include <set>
#include <sstream>

#include "auth.h"
#include "router_context.h"
#include "wire.h"

namespace zarvo::tov::emulator {

namespace {
// Query parameters every request may carry (pre-signed URLs).
const std::set<std::string> kAlwaysAllowed = {"authorization", "x-kuc-security-token"};
}  // namespace

std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    // An empty indentation string makes the JSON compact, with no newlines or indentation.
    w["indentation"] = "";
    return Json::writeString(w, v);
}

bool parse_json(const std::string& body, Json::Value* out) {
    Json::CharReaderBuilder b;
    // strictRoot makes the root an object or array, so a bare number body fails. Parse error text
    // is discarded; callers only see false.
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    b["failIfExtra"] = true;
    std::string errs;
    std::istringstream in(body);
    return Json::parseFromStream(b, in, out, &errs);
}

std::string header(const Request& req, boost::beast::string_view name) {
    // Only the first field with this name is read.
    auto it = req.find(name);
    return it == req.end() ? std::string() : trim(std::string(it->value()));
}

Router::Router(const EmulatorConfig& cfg, Store& store, Multipart& multipart, Control& control,
               AccessKeys& keys)
    : _cfg(cfg), _store(store), _multipart(multipart), _control(control), _keys(keys) {}

Response Router::error_response(unsigned version, bool head, int status, const std::string& code,
                                const std::string& message) {
    // The throwaway Request exists only so Context can supply the HTTP version, the HEAD flag and
    // fresh ids. Keep-alive is turned off so the connection closes after an unparsable request.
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
    // A client request id is kept if it has 1 to 128 characters; otherwise one is generated. The
    // debug id is always new.
    if (ctx.request_id.empty() || ctx.request_id.size() > 128) ctx.request_id = new_request_id();
    ctx.debug_id = new_hex_id(8);
    auto fail = [&](int status, const std::string& code, const std::string& message) {
        return Outcome{ctx.error(api_error(status, code, message))};
    };

    std::string target(req.target());
    // Only origin-form targets starting with '/' are accepted.
    if (target.empty() || target[0] != '/') return fail(400, "InvalidURI", "Bad request target");
    size_t qpos = target.find('?');
    std::string raw_path = target.substr(0, qpos);
    // Path and query are split on the raw '?' before decoding, so "%3F" in the path becomes part
    // of the key, not the start of a query.
    auto query = parse_query(qpos == std::string::npos ? std::string_view{}
                                                       : std::string_view(target).substr(qpos + 1));
    auto path = url_decode(raw_path);
    if (!path || !query) return fail(400, "InvalidURI", "Malformed percent-encoding");
    ctx.params = std::move(*query);

    // The match is on the decoded path, and "/_emulator" is an ordinary bucket. Control requests
    // skip signatures, faults and op counting.
    if (*path == "/_emu" || path->rfind("/_emu/", 0) == 0) {
        ctx.key = *path;
        Outcome out = from_loopback ? control_request(ctx)
                                    : fail(403, "AccessDenied",
                                           "The control interface is for loopback clients");
        out.control = true;
        return out;
    }

    // "/b/a/c.txt" gives bucket "b" and key "a/c.txt". Both "/b" and "/b/" give an empty key and
    // so a bucket-level operation. "/" leaves the bucket empty.
    size_t slash = path->find('/', 1);
    ctx.bucket = path->substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    ctx.key = slash == std::string::npos ? std::string() : path->substr(slash + 1);
    if (ctx.bucket.empty())
        return fail(400, "InvalidRequest", "Service-level requests are not supported");

    // Which operation, and which query parameters it may carry.
    std::set<std::string> allowed;
    const bool object = !ctx.key.empty();
    // Order decides ties. A PUT with partNumber or uploadId is a part upload. For POST, append
    // wins over uploads, which wins over uploadId, and anything else is a rename. PUT bucket, PUT
    // object and rename accept only kAlwaysAllowed parameters.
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
            } else if (ctx.has("uploads")) {
                ctx.op = Op::kListMultipartUploads;
                allowed = {"uploads", "prefix", "marker", "uploadIdMarker", "maxKeys"};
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
        // Names are matched exactly against the Op's list, but trimmed and lowercased against
        // kAlwaysAllowed, so "Authorization" passes.
        if (!allowed.count(p.key) && !kAlwaysAllowed.count(lower(trim(p.key))))
            return fail(400, "InvalidArgument", "Unknown query parameter: " + p.key);
    }
    // Counting comes before authentication, so requests with bad signatures are still counted.
    _control.count(ctx.op);

    // The signature covers the method, the decoded path and the parsed query parameters.
    SignedParts parts{std::string(req.method_string()), *path, ctx.params};
    const auto keys = _keys.snapshot();
    AuthConfig auth{keys.get(), _cfg.fixed_now};
    if (ApiError err = verify_request(auth, parts, req, &ctx.access_key); !err.ok())
        return Outcome{ctx.error(err)};

    // Name checks come after authentication, so a bad signature is reported before a bad name.
    if (!is_valid_bucket_name(ctx.bucket))
        return fail(400, "InvalidBucketName", "Invalid bucket name: " + ctx.bucket);
    if (object && !is_valid_object_key(ctx.key))
        return fail(400, "InvalidObjectName", "Invalid object key: " + ctx.key);

    FaultDecision fault = _control.decide(ctx.op);
    Outcome out;
    // A dropped connection still gets a 503 response built, along with the drop flag. An injected
    // error may add Retry-After.
    if (fault.drop_connection) {
        out.res = ctx.empty(http::status::service_unavailable);
        out.drop_connection = true;
    } else if (!fault.error.ok()) {
        out.res = ctx.error(fault.error);
        if (fault.retry_after > 0)
            out.res.set(http::field::retry_after, std::to_string(fault.retry_after));
    } else {
        out = run(ctx);
    }
    // The injected delay applies in all three branches, including a real run.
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
        case Op::kListMultipartUploads:
            return {list_uploads(ctx)};
        case Op::kCount:
            break;
    }
    // kCount and any Op without a case end here as a 500.
    return {ctx.error(api_error(500, "InternalError", "unhandled operation"))};
}

Outcome Router::control_request(Context& ctx) {
    // Control routes match the exact path and method. Anything else is a 404 NoSuchControl, and
    // success without a body is an empty 204.
    const std::string& path = ctx.key;
    const auto method = ctx.req.method();
    auto done = [&](const ApiError& err) {
        return Outcome{err.ok() ? ctx.empty(http::status::no_content) : ctx.error(err)};
    };
    if (path == "/_emu/stats" && method == http::verb::get) {
        Response res = ctx.make(http::status::ok);
        res.set(http::field::content_type, "application/json");
        // The stats JSON includes the count of multipart uploads in progress.
        res.body() = ObjectData::from_string(_control.stats_json(_multipart.in_progress()));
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
    if (path == "/_emu/keys" && method == http::verb::put) {
        Json::Value keys;
        // The keys body must pass the strict parse before set_json sees it.
        if (!parse_json(ctx.text(), &keys))
            return done(api_error(400, "MalformedJSON", "keys: the body is not one JSON value"));
        return done(_keys.set_json(keys));
    }
    return done(
        api_error(404, "NoSuchControl",
                  "Unknown control request: " + std::string(ctx.req.method_string()) + " " + path));
}

}  // namespace zarvo::tov::emulator
