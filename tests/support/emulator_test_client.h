// A minimal signing HTTP client over libcurl for the emulator's integration tests.
// It signs on its own (OpenSSL HMAC, independent of the emulator's and the
// library's code), so the tests check the server against a second implementation.
// Used from the test's main thread only.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::tov::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// curl holds the transport outcome; status stays 0 when no response arrived.
struct HttpResult {
    CURLcode curl = CURLE_OK;
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // Keys are stored in lower case, so name must be lower case; a missing header gives an empty
    // string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Encodes every byte except ASCII letters, digits, "-._~" and, when encode_slash is false, "/",
// using upper-case hex. The c < 0x80 guard keeps a locale's isalnum from passing high bytes. For
// example, "a b/é" becomes "a%20b/%C3%A9".
inline std::string pct(const std::string& s, bool encode_slash) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (c == '/' && !encode_slash)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// HMAC-SHA256 as 64 lower-case hex characters. authorization() chains two of these, using the hex
// text of the first as the key of the second.
inline std::string hmac_hex(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

// Second-precision UTC, e.g. time 0 gives "1970-01-01T00:00:00Z".
inline std::string utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Raw exchange: `url` complete, `headers` sent as given ("Name: value").
inline HttpResult http_exchange(const std::string& method, const std::string& url,
                                const std::vector<std::string>& headers, const std::string& body) {
    // Transport errors land in r.curl rather than being thrown.
    HttpResult r;
    CURL* curl = curl_easy_init();
    struct curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // The unary + turns the capture-less lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    auto on_header = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* res = static_cast<HttpResult*>(user);
        std::string line(data, size * n);
        // Each status line clears the map, so only the headers of the last response remain, e.g.
        // after an interim 100 Continue. Duplicate names keep their last value.
        if (line.rfind("HTTP/", 0) == 0) res->headers.clear();
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            res->headers[name] = value;
        }
        return size * n;
    };
    auto on_body = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        static_cast<HttpResult*>(user)->body.append(data, size * n);
        return size * n;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keep "..": key validation is tested
    // NOBODY makes libcurl send HEAD and not wait for a body.
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "PUT" || method == "POST") {
        // With an explicit size, the body goes out byte for byte, NULs included.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    r.curl = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
}

// now is taken when the options object is built; expire is placed in the signature prefix;
// sign=false sends the request with no Authorization header.
struct SignOptions {
    std::time_t now = std::time(nullptr);
    int expire = 1200;
    bool sign = true;
};

class TestClient {
  public:
    TestClient(std::string endpoint, std::string ak, std::string sk, std::string token = "")
        : _endpoint(std::move(endpoint)),
          _ak(std::move(ak)),
          _sk(std::move(sk)),
          _token(std::move(token)) {}

    // `path` is unencoded ("/bucket/key"); query values unencoded; extra headers are
    // signed when they are x-kuc-*, content-type or content-md5.
    HttpResult send(const std::string& method, const std::string& path, const Pairs& query = {},
                    Pairs headers = {}, const std::string& body = "",
                    SignOptions opt = SignOptions()) const {
        // Host and date are added to headers before signing, so both are covered by the signature.
        headers.emplace_back("Host", _endpoint);
        headers.emplace_back("x-kuc-date", utc_time(opt.now));
        if (!_token.empty()) headers.emplace_back("x-kuc-security-token", _token);
        std::vector<std::string> lines;
        bool has_type = false;
        for (const auto& [n, v] : headers) {
            lines.push_back(n + ": " + v);
            if (lower(n) == "content-type") has_type = true;
        }
        // POSTFIELDS would otherwise add a form Content-Type; an empty value removes it, and empty
        // values are also skipped when signing.
        if (!has_type) lines.push_back("Content-Type:");  // no form content type from curl
        if (opt.sign) {
            lines.push_back("Authorization: " + authorization(method, path, query, headers, opt));
        }
        return http_exchange(method, url(path, query), lines, body);
    }

    // A pre-signed URL: the signature (and the token) travel in the query.
    std::string presign(const std::string& method, const std::string& path, Pairs query,
                        SignOptions opt = SignOptions()) const {
        // The token joins the query before signing, so the signature covers it.
        if (!_token.empty()) query.emplace_back("x-kuc-security-token", _token);
        Pairs headers = {{"Host", _endpoint}};
        // authorization() leaves any "authorization" parameter out of the canonical query, so the
        // signature does not cover itself.
        query.emplace_back("authorization", authorization(method, path, query, headers, opt));
        return url(path, query);
    }

    // A parameter with an empty value is written as a bare name, e.g. "?acl", while the canonical
    // query in authorization() writes it as "acl=".
    std::string url(const std::string& path, const Pairs& query) const {
        std::string u = "http://" + _endpoint + pct(path, false);
        for (size_t i = 0; i < query.size(); ++i) {
            u += (i ? "&" : "?") + pct(query[i].first, true);
            if (!query[i].second.empty()) u += "=" + pct(query[i].second, true);
        }
        return u;
    }

    // The canonical string is the method, the encoded path, the sorted encoded "k=v" query pairs
    // joined by "&", and the sorted "name:value" lines. Headers count only if they have values and
    // are host, content-type, content-md5 or x-kuc-* other than x-kuc-request-id. The key is the
    // HMAC of the prefix under sk. A plain GET signs "host;x-kuc-date".
    std::string authorization(const std::string& method, const std::string& path,
                              const Pairs& query, const Pairs& headers,
                              const SignOptions& opt) const {
        std::vector<std::string> q;
        for (const auto& [k, v] : query) {
            if (lower(k) != "authorization") q.push_back(pct(k, true) + "=" + pct(v, true));
        }
        std::sort(q.begin(), q.end());
        std::vector<std::string> h, names;
        for (const auto& [n, v] : headers) {
            std::string l = lower(n);
            if (v.empty() || l == "x-kuc-request-id") continue;
            if (l == "host" || l == "content-type" || l == "content-md5" ||
                l.rfind("x-kuc-", 0) == 0) {
                h.push_back(pct(l, true) + ":" + pct(v, true));
                names.push_back(l);
            }
        }
        std::sort(h.begin(), h.end());
        std::sort(names.begin(), names.end());
        std::string canonical =
            method + "\n" + pct(path, false) + "\n" + join(q, "&") + "\n" + join(h, "\n");
        std::string prefix =
            "kuc-auth-v1/" + _ak + "/" + utc_time(opt.now) + "/" + std::to_string(opt.expire);
        return prefix + "/" + join(names, ";") + "/" + hmac_hex(hmac_hex(_sk, prefix), canonical);
    }

  private:
    static std::string lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), ::tolower);
        return s;
    }
    // Puts sep only between items, so an empty list gives "".
    static std::string join(const std::vector<std::string>& v, const std::string& sep) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
        return out;
    }

    std::string _endpoint, _ak, _sk, _token;
};

}  // namespace zarvo::tov::test
