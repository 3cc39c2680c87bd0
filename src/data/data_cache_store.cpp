// TovfsFileHandle storing the object: the completion of a multipart upload (recognised when an
// earlier attempt's answer was lost), one PUT, and the follow-up when the file was renamed
// meanwhile (move the object, recognise it as carried by a directory rename, or report it as
// stale). Runs inside an upload, with the handle's _mtx held.
//
// The object lands at the key the upload began with and, when the file was renamed meanwhile,
// moves on from there. From before the storing request until that move (and the return of an
// object set aside for it), the upload holds its keys at the store adapter's gate: this mount's
// other requests writing them wait, so that nothing lands at the old key to be carried off in
// the object's place or to be overwritten by what was set aside.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "kucsdk/util/crypto.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr int kRenameFixupRetries = 3;
constexpr int kRenameFixupBackoffUs = 20000;
// How much older than our upload an object found at the renamed key may be and still be ours.
constexpr time_t kCarryMtimeSkewSec = 300;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Whether `etag` is what a store gives an object completed from `parts`: the MD5 of the parts'
// tags (taken as text, or as the digests they stand for), a dash and the part count.
bool is_multipart_etag_of(const std::string& etag, const std::vector<sdk::part_t>& parts) {
    const std::string suffix = "-" + std::to_string(parts.size());
    if (etag.size() <= suffix.size() ||
        etag.compare(etag.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string digest = etag.substr(0, etag.size() - suffix.size());
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string as_text;
    std::string as_bytes;
    bool all_hex = true;
    for (const sdk::part_t& p : parts) {
        as_text += p.etag;
        all_hex = all_hex && p.etag.size() % 2 == 0;
        for (size_t i = 0; all_hex && i + 1 < p.etag.size(); i += 2) {
            const int hi = nibble(p.etag[i]);
            const int lo = nibble(p.etag[i + 1]);
            all_hex = hi >= 0 && lo >= 0;
            as_bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
    }
    return digest == sdk::StringUtil::hex(sdk::md5_digest(as_text)) ||
           (all_hex && digest == sdk::StringUtil::hex(sdk::md5_digest(as_bytes)));
}

// Move failures that another attempt cannot mend.
bool is_final_rename_error(int rc) {
    switch (rc) {
        case -EINVAL:
        case -EISDIR:
        case -ENOTDIR:
        case -EACCES:
        case -ENOENT:
        case -EPERM:
            return true;
        default:
            return false;
    }
}
}  // namespace

int TovfsFileHandle::complete_upload(const TovfsInodePtr& inode,
                                     const std::vector<sdk::part_t>& parts) {
    LOG_INFO("[COMPLETE] key={} upload_id={} part_count={}", _upload_key, _upload_id, parts.size());
    // Every part of the file must have reached the store; completing with one missing would
    // store a shorter object and call it success.
    const int64_t expect = ceil_div(_file_size.load(), static_cast<int64_t>(cfg._multipart_size));
    bool whole = static_cast<int64_t>(parts.size()) == expect;
    for (size_t i = 0; whole && i < parts.size(); ++i) {
        whole = parts[i].part_number == static_cast<int>(i + 1) && !parts[i].etag.empty();
    }
    if (!whole) {
        LOG_ERROR("[COMPLETE] parts missing key={} upload_id={} have={} expect={}", _upload_key,
                  _upload_id, parts.size(), expect);
        set_errno(-EIO);
        return kCompleteFailed;
    }
    std::vector<std::pair<int, std::string>> list;
    list.reserve(parts.size());
    for (const sdk::part_t& p : parts) list.emplace_back(p.part_number, p.etag);
    // Renamed after its upload began, the file completes at its old key and moves on from
    // there: a file stored under the old name meanwhile steps aside for that moment.
    KeyGate::Hold hold = _tov_ops->gate().hold({_upload_key, inode->get_key()});
    AsideObject aside;  // put back before the hold ends
    if (inode->get_key() != _upload_key) aside = move_aside(_upload_key);
    // The store takes the object's mode and owner with the completion.
    sdk::ObjectMetaData meta;
    inode->upload_meta(meta);
    if (int rc =
            _tov_ops->client()->complete_multipart_upload(_upload_key, _upload_id, list, &meta);
        rc != 0 && !(rc == -ENOENT && completed_before_lost_answer(parts))) {
        set_errno(rc);
        return kCompleteFailed;
    }
    LOG_DEBUG("complete multipart upload success: key={}", _upload_key);
    _upload_size = _file_size.load();
    _upload_started_at = ::time(nullptr);
    const int before = _errno.load();
    _inode_cache->child_stored(_upload_key);
    _inode_cache->file_stored(*inode);
    fixup_renamed_key(inode, hold);
    return (_errno.load() != before || _errno.load() != 0) ? kCompleteFixupFailed : 0;
}

TovfsFileHandle::AsideObject TovfsFileHandle::move_aside(const std::string& key) {
    sdk::ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    Err err = _tov_ops->head_object(key, &meta, is_dir, is_prefix);
    if (!err.ok() || is_dir || is_prefix) return {};
    AsideObject aside;
    aside.tov_ops = _tov_ops;
    aside.key = key;
    aside.aside = fmt::format("{}.tovfs-aside-{}", key, _ino);
    if (int rc = _tov_ops->rename(key, aside.aside); rc != 0) {
        LOG_ERROR("[COMPLETE] cannot move aside the object at the old key: key={} err={}", key,
                  rc);
        return {};
    }
    LOG_WARN("[COMPLETE] moved aside the object stored at the old key meanwhile: key={} to={}",
             key, aside.aside);
    return aside;
}

TovfsFileHandle::AsideObject::~AsideObject() {
    if (aside.empty()) return;
    if (int rc = tov_ops->rename(aside, key); rc != 0) {
        LOG_ERROR("[COMPLETE] cannot move back the object set aside: key={} from={} err={}", key,
                  aside, rc);
    }
}

bool TovfsFileHandle::completed_before_lost_answer(const std::vector<sdk::part_t>& parts) {
    // The completion was sent again after its answer was lost, and the upload is gone because
    // the first one completed it: the object is there, of our size and made of our parts.
    ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    Err err = _tov_ops->head_object(_upload_key, &meta, is_dir, is_prefix);
    if (!err.ok() || is_dir || is_prefix || meta.content_length() != _file_size.load() ||
        !is_multipart_etag_of(meta.etag(), parts)) {
        return false;
    }
    LOG_WARN("[COMPLETE] completed before its answer was lost: key={} upload_id={} etag={}",
             _upload_key, _upload_id, meta.etag());
    g_metrics.uploads_in_progress.add(-1);  // the upload ended, although not with our answer
    return true;
}

int TovfsFileHandle::put_object_with_fixup(const TovfsInodePtr& inode, const char* data,
                                           int64_t size) {
    _upload_key = inode->get_key();
    _upload_size = size;
    _upload_started_at = ::time(nullptr);
    sdk::ObjectMetaData meta;
    inode->upload_meta(meta);
    KeyGate::Hold hold = _tov_ops->gate().hold({_upload_key});
    if (int rc = _tov_ops->put_object(_upload_key, data, static_cast<uint64_t>(size), &meta);
        rc != 0) {
        return rc;
    }
    _inode_cache->child_stored(_upload_key);
    _inode_cache->file_stored(*inode);
    fixup_renamed_key(inode, hold);
    return _errno.load();
}

void TovfsFileHandle::fixup_renamed_key(const TovfsInodePtr& inode, KeyGate::Hold& hold) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_rename_settle_max_ms.load());
    std::string key = inode->get_key();
    if (key == _upload_key) {
        // Nothing to move yet: requests for the key need not wait through the wait for renames
        // in flight.
        hold.release();
        InodeCache::RenameSettleOutcome outcome;
        const bool settled = _inode_cache->wait_rename_settle(key, deadline, &outcome);
        key = inode->get_key();
        if (key == _upload_key) {
            if (outcome.covered) {
                sdk::ObjectMetaData meta;
                bool is_dir = false;
                bool is_prefix = false;
                Err err = _tov_ops->head_object(_upload_key, &meta, is_dir, is_prefix);
                bool carried = false;
                if (err.code == -ENOENT) {
                    carried = true;
                } else if (!err.ok()) {
                    LOG_WARN("[CLOSE] stale key probe failed: key={} err={} ({})", _upload_key,
                             err.code, std::strerror(-err.code));
                } else {
                    carried = is_dir || is_prefix;
                }
                if (carried) {
                    const std::string expect = derive_expect_key();
                    LOG_WARN(
                        "[CLOSE][CARRIED_BY_RENAME] reason={} stale_key={} expect_key={} "
                        "put_len={} file_len={} bucket={}",
                        expect.empty() ? "old_key_gone_no_prefix" : "old_key_probe", _upload_key,
                        expect, _upload_size, _file_size.load(), cfg._bucket);
                    return;
                }
            }
            if (outcome.committed) {
                log_stale_object(inode, "committed_not_rewritten", 0);
                set_errno(-EIO);
            } else if (outcome.errored) {
                log_stale_object(inode, "rename_errored", 0);
            } else if (!settled || outcome.covered) {
                log_stale_object(inode, "rename_inflight", 0);
            }
            return;
        }
    }

    // The file was renamed after the upload began: move the object after it.
    for (int attempt = 0; attempt < kRenameFixupRetries; ++attempt) {
        const int rc = _tov_ops->rename(_upload_key, key);
        if (rc == 0) {
            LOG_WARN("[COMPLETE] renamed while closing, moved the completed object: src={} dst={}",
                     _upload_key, key);
            _upload_key = key;
            if (inode->get_key() != key) {
                log_stale_object(inode, "not_converged", 0);
                set_errno(-EIO);
            }
            return;
        }
        if (is_final_rename_error(rc) || attempt + 1 == kRenameFixupRetries) {
            if (rc == -ENOENT && enoent_means_carried(inode, key)) return;
            log_stale_object(inode, "fixup_failed", rc);
            set_errno(rc);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kRenameFixupBackoffUs << attempt));
    }
}

bool TovfsFileHandle::enoent_means_carried(const TovfsInodePtr& inode, const std::string& key) {
    bool mapped = false;
    for (const auto& [src, dst] : _inode_cache->committed_renames_covering(_upload_key, true)) {
        if (src.size() < _upload_key.size() && _upload_key.compare(0, src.size(), src) == 0 &&
            dst + _upload_key.substr(src.size()) == key) {
            mapped = true;
            break;
        }
    }
    if (!mapped) return false;
    sdk::ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    Err err = _tov_ops->head_object(key, &meta, is_dir, is_prefix);
    if (!err.ok() || is_dir || is_prefix || meta.content_length() != _upload_size) return false;
    if (meta.last_modified() + kCarryMtimeSkewSec < _upload_started_at) {
        log_stale_object(inode, "enoent_ambiguous", 0);
        set_errno(-ENOENT);
        return true;
    }
    LOG_WARN(
        "[CLOSE][CARRIED_BY_RENAME] reason=enoent_compensated stale_key={} expect_key={} "
        "put_len={} file_len={} bucket={}",
        _upload_key, key, _upload_size, _file_size.load(), cfg._bucket);
    _upload_key = key;
    return true;
}

void TovfsFileHandle::log_stale_object(const TovfsInodePtr& inode, const char* reason, int err) {
    _last_stale_reason = reason;
    std::string expect = inode->get_key();
    if (expect == _upload_key) expect = derive_expect_key();
    if (expect.empty()) expect = "unknown";
    LOG_ERROR(
        "[CLOSE][STALE_OBJECT] reason={} stale_key={} expect_key={} size={} err={} ({}) "
        "bucket={} needs manual cleanup",
        reason, _upload_key, expect, _upload_size, err, std::strerror(-err), cfg._bucket);
}

std::string TovfsFileHandle::derive_expect_key() const {
    std::string best_src;
    std::string best_dst;
    for (const auto& [src, dst] : _inode_cache->committed_renames_covering(_upload_key, false)) {
        if (src.size() > best_src.size()) {
            best_src = src;
            best_dst = dst;
        }
    }
    if (best_src.empty()) return {};
    return best_dst + _upload_key.substr(best_src.size());
}

}  // namespace zarvo::tov::tovfs2
