/*
 * Computes the upload body's digests and adds them, with the traffic limit, as headers before
 * attaching the body stream to the HTTP request. Each digest reads the stream from its current
 * position to the end and then seeks back, so the stream is read once per enabled digest before it
 * is sent. A digest already set on the request is sent as is, without being computed.
 */
#include <vector>

#include "kucsdk/http/http_request.h"
#include "kucsdk/model/crc32.h"
#include "kucsdk/model/kuc_request.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

// Each digest pass reads through one 64 KiB buffer.
constexpr int64_t kDigestChunk = 65536;

}  // namespace

UploadRequest::~UploadRequest() {
    if (_is_stream_owner) delete _stream;
}

void UploadRequest::set_stream(InputStream* stream, bool own) {
    // Passing the stream already held never deletes it; only the ownership flag changes.
    if (_is_stream_owner && _stream != stream) delete _stream;
    _stream = stream;
    _is_stream_owner = own;
}

uint32_t UploadRequest::crc32_digest() const {
    if (_crc32_digest.empty()) return 0;
    // The digest is stored as decimal text; text that is not a number gives 0.
    return static_cast<uint32_t>(std::strtoul(_crc32_digest.c_str(), nullptr, 10));
}

template <typename Sink>
int UploadRequest::digest_stream(Sink&& sink) {
    // The position at entry is restored on both success and a read error, so the body is sent from
    // where it stood.
    const int64_t start = _stream->tell();
    std::vector<char> chunk(kDigestChunk);
    for (;;) {
        int64_t n = _stream->read(chunk.data(), kDigestChunk);
        if (n < 0) {
            SDK_LOG(SDK_LOG_ERROR) << "read from stream failed: (" << _stream->last_error() << ")"
                                   << _stream->last_error_msg();
            // The seek result is ignored here because the read error is what gets reported.
            _stream->seek(start);
            return RET_CLIENT_ERROR;
        }
        if (n == 0) break;
        sink(chunk.data(), static_cast<size_t>(n));
    }
    if (_stream->seek(start) != 0) {
        SDK_LOG(SDK_LOG_ERROR) << "seek stream to " << start << " failed: ("
                               << _stream->last_error() << ")" << _stream->last_error_msg();
        return RET_CLIENT_ERROR;
    }
    return RET_OK;
}

int UploadRequest::calculate_md5(std::string* raw16) {
    // With no stream nothing is computed and the output stays empty, so no Content-MD5 header is
    // added.
    if (_stream == nullptr) return RET_OK;
    MD5Util* md5 = create_md5_util();
    int ret = digest_stream([md5](char* data, size_t len) { md5->Update(data, len); });
    if (ret == RET_OK) {
        unsigned char out[16];
        md5->Final(out);
        raw16->assign(reinterpret_cast<char*>(out), sizeof(out));
    }
    destroy_md5_util(md5);
    return ret;
}

int UploadRequest::calculate_sha256(std::string* raw32) {
    if (_stream == nullptr) return RET_OK;
    SHA256Util* sha = create_sha256_util();
    int ret = digest_stream([sha](char* data, size_t len) { sha->Update(data, len); });
    if (ret == RET_OK) {
        unsigned char out[32];
        sha->Final(out);
        raw32->assign(reinterpret_cast<char*>(out), sizeof(out));
    }
    destroy_sha256_uitl(sha);
    return ret;
}

int UploadRequest::calculate_crc32(std::string* decimal, bool castagnoli) {
    if (_stream == nullptr) return RET_OK;
    // Starting from 0 chains the updates across 64 KiB chunks into the CRC of the whole body.
    uint32_t value = 0;
    auto update = castagnoli ? crc::crc32c_update : crc::crc32_update;
    int ret = digest_stream([&](char* data, size_t len) { value = update(value, data, len); });
    if (ret == RET_OK) *decimal = std::to_string(value);
    return ret;
}

int UploadRequest::fill_http_request(HttpRequest* req) {
    if (_calc_md5_on) {
        std::string raw;
        int ret = calculate_md5(&raw);
        if (ret != RET_OK) {
            SDK_LOG(SDK_LOG_ERROR) << "upload request calculate_md5 fail";
            return ret;
        }
        // The header carries the base64 of the 16 raw digest bytes, not hex text.
        if (!raw.empty()) req->append_header("Content-MD5", StringUtil::base64_encode(raw));
    }
    if (!_crc32_digest.empty()) {
        req->append_header("x-kuc-content-crc32", _crc32_digest);
    } else if (_calc_crc32_on) {
        std::string crc;
        int ret = calculate_crc32(&crc, false);
        if (ret != RET_OK) {
            SDK_LOG(SDK_LOG_ERROR) << "upload request calculate_crc32 fail";
            return ret;
        }
        if (!crc.empty()) {
            req->append_header("x-kuc-content-crc32", crc);
            // Storing it makes the branch above send the stored value on a retry instead of
            // reading the stream again.
            _crc32_digest = crc;  // a retry reuses it
        }
    }
    if (!_crc32c_digest.empty()) {
        req->append_header("x-kuc-content-crc32c", _crc32c_digest);
    } else if (_calc_crc32c_on) {
        std::string crc;
        int ret = calculate_crc32(&crc, true);
        if (ret != RET_OK) {
            SDK_LOG(SDK_LOG_ERROR) << "upload request calculate_crc32c fail";
            return ret;
        }
        if (!crc.empty()) req->append_header("x-kuc-content-crc32c", crc);
    }
    // Zero means no limit and sends no header.
    if (_traffic_limit != 0)
        req->append_header("x-kuc-traffic-limit", std::to_string(_traffic_limit));
    // The stream is attached only after every digest pass has moved it back to where it started.
    req->set_in_stream(_stream);
    req->trans_progress_cb = _transfer_progress_cb;
    req->trans_progress_data = _transfer_progress_data;
    return RET_OK;
}

}  // namespace zarvo::tov::sdk
