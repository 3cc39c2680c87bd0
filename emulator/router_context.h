// The per-request state shared by the Router's dispatch and its operation
// handlers (router.cpp, bucket_ops.cpp, object_ops.cpp). Private to the emulator.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "list.h"
#include "router.h"
#include "wire.h"

namespace zarvo::tov::emulator {

constexpr char kMetaPrefix[] = "x-kuc-meta-";
constexpr char kDefaultStorageClass[] = "STANDARD";
constexpr char kDefaultContentType[] = "application/octet-stream";

std::string json_text(const Json::Value& v);
// Strict parse: one JSON value, no duplicate keys, nothing after it.
bool parse_json(const std::string& body, Json::Value* out);
// A request header, trimmed; empty when absent.
std::string header(const Request& req, boost::beast::string_view name);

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
    std::string access_key;  // the accepted key the request was signed with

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
    // A listing's maxKeys, capped at one page; one page when absent, nullopt when malformed.
    std::optional<int> max_keys() const {
        if (!has("maxKeys")) return kMaxListKeys;
        auto n = parse_u64(get("maxKeys"));
        if (!n) return std::nullopt;
        return static_cast<int>(std::min<std::uint64_t>(*n, kMaxListKeys));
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

}  // namespace zarvo::tov::emulator
