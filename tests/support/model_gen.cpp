/*
 * Generates random file-system steps for model tests from one seeded engine, reading the current
 * Model for open slots, paths and sizes. next() first drains _pending, which reread, pair and
 * burst fill. It then may change the faults or act as another client, and otherwise draws a kind
 * by weight and fills in its operands. Paths come from a small set of colliding names, with rare
 * names at and past the 255-byte limit. The options decide whether faults, other clients,
 * two-thread pairs and remounts occur.
 */
#include "support/model_gen.h"

#include <fcntl.h>

#include <algorithm>

namespace zarvo::tov::test::fsmodel {

namespace {

// Names that collide: the same few files and directories at two levels.
const std::vector<std::string> kNames = {"a",    "b",     "c",    "d0",   "d1",      "d0/a",
                                         "d0/b", "d0/d2", "d1/a", "d1/b", "d0/d2/a", "d0/d2/b"};
// The longest name a directory holds, and one byte more.
const std::string kLongest(255, 'm');
const std::string kTooLong(256, 'n');

// How often each kind of step comes; a burst is a run of sequential writes on one descriptor.
struct Weight {
    Kind kind;
    int weight;
    bool burst = false;
};

// The weights add up to 98: next draws r in 0..97, and 0..13 is Open. Write appears twice, 12
// plain and 2 as a burst.
const std::vector<Weight> kWeights = {
    {Kind::Open, 14},   {Kind::Close, 8},       {Kind::Write, 12},    {Kind::Pwrite, 12},
    {Kind::Read, 5},    {Kind::Pread, 6},       {Kind::Ftruncate, 3}, {Kind::Truncate, 2},
    {Kind::Fsync, 1},   {Kind::Fstat, 3},       {Kind::Stat, 4},      {Kind::Mkdir, 5},
    {Kind::Rmdir, 3},   {Kind::Unlink, 4},      {Kind::Rename, 7},    {Kind::Readdir, 4},
    {Kind::Remount, 1}, {Kind::Write, 2, true}, {Kind::Chmod, 2},
};

// Modes a chmod sets: the one files are created with, and others.
const std::vector<int> kModes = {0600, 0640, 0644, 0755};

// Faults of the store: failures that outlast the client's retries, dropped connections, slow and
// late answers (beyond the first try's timeout, so the request is sent again). A rule for every
// operation is spelled out per operation, so that operations a known issue makes fatal can be
// left out.
struct FaultRule {
    const char* fault;             // the rule without its "op"
    std::vector<std::string> ops;  // empty: every operation
};

// A rule with no ops expands to one entry per name in kStoreOps.
const std::vector<FaultRule> kFaultRules = {
    {R"("status":503,"code":"ServiceUnavailable","probability":0.35)", {}},
    {R"("status":503,"code":"ServiceUnavailable","probability":0.75)", {}},
    {R"("status":500,"code":"InternalError","probability":0.3)", {}},
    {R"("drop_connection":true,"probability":0.5)", {}},
    {R"("delay_ms":150,"probability":0.3)", {}},
    {R"("delay_ms":1500,"probability":0.1)", {}},
    // Uploads that fail beyond the client's retries.
    {R"("status":500,"code":"InternalError","probability":0.8)",
     {"PutObject", "UploadPart", "InitMultipartUpload", "CompleteMultipartUpload", "AppendObject"}},
    {R"("status":503,"code":"ServiceUnavailable","count":3)", {"PutObject"}},
    {R"("status":500,"code":"InternalError","count":3)", {"UploadPart"}},
    {R"("status":503,"code":"ServiceUnavailable","count":3)", {"AppendObject"}},
    {R"("status":500,"code":"InternalError","count":3)", {"CompleteMultipartUpload"}},
    // Metadata and names.
    {R"("status":503,"code":"ServiceUnavailable","count":3)", {"HeadObject"}},
    {R"("drop_connection":true,"probability":0.4)", {"HeadObject"}},
    {R"("status":500,"code":"InternalError","count":3)", {"GetObject"}},
    {R"("status":503,"code":"ServiceUnavailable","count":3)", {"ListObjects"}},
    {R"("status":500,"code":"InternalError","count":3)", {"DeleteObject"}},
    {R"("status":503,"code":"ServiceUnavailable","count":3)", {"RenameObject"}},
};

const std::vector<std::string> kStoreOps = {"HeadObject",
                                            "GetObject",
                                            "PutObject",
                                            "ListObjects",
                                            "DeleteObject",
                                            "RenameObject",
                                            "UploadPart",
                                            "InitMultipartUpload",
                                            "AbortMultipartUpload",
                                            "AppendObject",
                                            "CompleteMultipartUpload"};

// While write faults were known: a second retry of CompleteMultipartUpload killed the daemon,
// appends answered late were stored twice and failed appends were lost after a read.
bool fatal_while_known(const std::string& op, const std::set<int>& known) {
    // True only when kIssueWriteFaults is known and the operation is CompleteMultipartUpload or
    // AppendObject.
    return known.count(kIssueWriteFaults) &&
           (op == "CompleteMultipartUpload" || op == "AppendObject");
}

}  // namespace

Generator::Generator(std::uint64_t seed, GenOptions options, const Config& cfg)
    : _rng(seed), _opt(std::move(options)), _cfg(cfg) {}

// Both bounds are inclusive; an empty range returns lo without drawing from the engine.
std::int64_t Generator::uniform(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return lo;
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(_rng);
}

bool Generator::chance(double p) { return std::uniform_real_distribution<double>(0, 1)(_rng) < p; }

std::string Generator::any_path() {
    // 2% of the time an edge-length name, with each of the two equally likely.
    if (chance(0.02)) return chance(0.5) ? kLongest : kTooLong;
    return pick(kNames);
}

std::string Generator::plausible_path(const Model& m) {
    // Mostly a name whose directory exists, so that steps reach the daemon.
    std::vector<std::string> found;
    // Top-level names are always kept, so found is never empty for pick.
    for (const auto& name : kNames) {
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) {
            found.push_back(name);
            continue;
        }
        auto it = m.tree().find(name.substr(0, slash));
        if (it != m.tree().end() && it->second.dir) found.push_back(name);
    }
    // Drawn only after the list is built, so the engine is consumed the same way either way.
    if (chance(0.2)) return any_path();
    return pick(found);
}

std::string Generator::existing_path(const Model& m, bool dirs, bool files) {
    std::vector<std::string> found;
    for (const auto& [p, e] : m.tree()) {
        if ((e.dir && dirs) || (!e.dir && files)) found.push_back(p);
    }
    // Falls back to plausible_path when nothing fits, and 15% of the time anyway.
    if (found.empty() || chance(0.15)) return plausible_path(m);
    return pick(found);
}

int Generator::free_slot(const Model& m) {
    std::vector<int> free;
    for (int s = 0; s < kSlots; ++s) {
        if (!m.slot_open(s)) free.push_back(s);
    }
    // -1 when all kSlots slots are open.
    return free.empty() ? -1 : pick(free);
}

int Generator::open_file_slot(const Model& m, bool writable) {
    std::vector<int> found;
    for (int s = 0; s < kSlots; ++s) {
        if (!m.slot_open(s)) continue;
        const auto fd = *m.fd(s);
        if (fd.dir) continue;
        if (writable && fd.acc == O_RDONLY) continue;
        found.push_back(s);
    }
    // With no matching file slot, any open slot will do, even a directory or read-only one; -1
    // only when none is open.
    if (found.empty()) {
        for (int s = 0; s < kSlots; ++s) {
            if (m.slot_open(s)) found.push_back(s);
        }
    }
    return found.empty() ? -1 : pick(found);
}

std::int64_t Generator::write_len() {
    // 3/10 up to 64 bytes, 3/10 up to 4096, 2/10 up to 64 KiB, and 2/10 from 64 KiB to kMaxWrite.
    const int c = static_cast<int>(uniform(0, 9));
    if (c < 3) return uniform(1, 64);
    if (c < 6) return uniform(65, 4096);
    if (c < 8) return uniform(4097, 64 << 10);
    return uniform(64 << 10, kMaxWrite);
}

std::int64_t Generator::file_size(const Model& m, int slot) {
    const auto fd = m.fd(slot);
    if (!fd || fd->dir) return 0;
    const std::int64_t s = m.size_of(m.file(fd->file));
    // An unknown size, which is negative, counts as 0.
    return s < 0 ? 0 : s;
}

Op Generator::data_op(const Model& m, int slot) {
    Op op;
    op.slot = slot;
    const std::int64_t size = file_size(m, slot);
    // Out of 0..9: 4 write, 3 read, 1 fstat, 1 fsync, and 1 small pread.
    const int c = static_cast<int>(uniform(0, 9));
    if (c < 4) {
        op.kind = chance(0.5) ? Kind::Write : Kind::Pwrite;
        op.len = write_len();
        op.seed = static_cast<std::uint32_t>(uniform(1, 1 << 30));
        const int o = static_cast<int>(uniform(0, 19));
        // With part_size 100 the limit is 300 when a window is set and 150 otherwise.
        const std::int64_t limit =
            _cfg.window > 0 ? 3 * _cfg.part_size : _cfg.part_size + _cfg.part_size / 2;
        // Out of 0..19: 6 at the end, 4 inside, 2 at zero, 3 past the end leaving a hole, 3 around
        // max_mem, and 2 up to the limit.
        if (o < 6) {
            op.off = size;
        } else if (o < 10) {
            op.off = uniform(0, size);
        } else if (o < 12) {
            op.off = 0;
        } else if (o < 15) {
            op.off = size + uniform(1, 8192);
        } else if (o < 18) {
            // Lands near the max_mem boundary: max_mem 1000, len 100 and a draw of 10 give offset
            // 910, so the write ends at 1010. Never below 0.
            op.off = std::max<std::int64_t>(0, _cfg.max_mem - op.len + uniform(-64, 64));
        } else {
            op.off = uniform(0, limit);
        }
    } else if (c < 7) {
        op.kind = chance(0.5) ? Kind::Read : Kind::Pread;
        op.len = chance(0.7) ? uniform(1, size + 100) : uniform(1, 128 << 10);
        op.off = chance(0.8) ? uniform(0, size) : size + uniform(0, 100);
    } else if (c < 8) {
        op.kind = Kind::Fstat;
    } else if (c < 9) {
        op.kind = Kind::Fsync;
    } else {
        op.kind = Kind::Pread;
        op.len = uniform(1, 4096);
        op.off = uniform(0, size);
    }
    return op;
}

Op Generator::open_op(const Model& m) {
    Op op;
    op.kind = Kind::Open;
    // next calls this only when a slot is free.
    op.slot = free_slot(m);
    op.path = chance(0.6) ? existing_path(m, chance(0.1), true) : plausible_path(m);
    const int a = static_cast<int>(uniform(0, 19));
    // Out of 0..19: 5 RDONLY, 7 WRONLY, 8 RDWR.
    const int acc = a < 5 ? O_RDONLY : a < 12 ? O_WRONLY : O_RDWR;
    op.flags = acc;
    if (chance(0.6)) op.flags |= O_CREAT;
    // EXCL only comes with CREAT, and TRUNC only with write access.
    if ((op.flags & O_CREAT) && chance(0.1)) op.flags |= O_EXCL;
    if (acc != O_RDONLY && chance(0.25)) op.flags |= O_TRUNC;
    if (chance(0.2)) op.flags |= O_APPEND;
    return op;
}

Op Generator::fault_op() {
    Op op;
    op.kind = Kind::Faults;
    // While faults are on, 40% of the time an op with empty rules switches them off.
    if (_faults_on && chance(0.4)) {
        _faults_on = false;
        return op;
    }
    std::string rules;
    const int n = static_cast<int>(uniform(1, 2));
    for (int i = 0; i < n; ++i) {
        const FaultRule& r = pick(kFaultRules);
        const std::vector<std::string>& ops = r.ops.empty() ? kStoreOps : r.ops;
        for (const auto& name : ops) {
            if (fatal_while_known(name, _opt.known)) continue;
            // {"PutObject"} with a 503 rule yields {"op":"PutObject","status":503,…}; entries are
            // joined by commas.
            rules += (rules.empty() ? "" : ",") + std::string(R"({"op":")") + name + "\"," +
                     r.fault + "}";
        }
    }
    // If every name was skipped, an empty op is returned and _faults_on keeps its value.
    if (rules.empty()) return op;
    op.faults = "[" + rules + "]";
    _faults_on = true;
    return op;
}

Op Generator::other_op(const Model& m) {
    Op op;
    op.kind = chance(0.7) ? Kind::OtherPut : Kind::OtherDelete;
    op.path = op.kind == Kind::OtherPut && chance(0.3) ? plausible_path(m)
                                                       : existing_path(m, false, true);
    // Often a file another client changed before: the mount may have read that version since,
    // and what it holds of it must go at the next change.
    bool again = false;
    if (!_changed.empty() && chance(0.5)) {
        const std::vector<std::string> changed(_changed.begin(), _changed.end());
        const std::string path = pick(changed);
        // A changed path is reused only while the model still has a file there.
        again = m.file_at(path) != nullptr;
        if (again) op.path = path;
    }
    // Every path is remembered, deletes included.
    _changed.insert(op.path);
    if (op.kind == Kind::OtherPut) {
        // Empty objects too: their listing entries lack the stored attributes. Often of the
        // size the file has, so that (with its stored time kept) only the entity tag differs.
        const Model::File* f = m.file_at(op.path);
        const std::int64_t size = f ? m.size_of(*f) : -1;
        // The file's current size when it is known (80% for a path changed again, 40% otherwise);
        // else 15% empty; else write_len.
        op.len = size >= 0 && chance(again ? 0.8 : 0.4) ? size : chance(0.15) ? 0 : write_len();
        op.seed = static_cast<std::uint32_t>(uniform(1, 1 << 30));
    }
    return op;
}

bool Generator::reread(const Model& m) {
    const int slot = free_slot(m);
    if (slot < 0) return false;
    const std::vector<std::string> changed(_changed.begin(), _changed.end());
    const std::string path =
        !changed.empty() && chance(0.7) ? pick(changed) : existing_path(m, false, true);
    const Model::File* f = m.file_at(path);
    // Queues nothing when no slot is free or the path has no file of known size.
    if (f == nullptr || m.size_of(*f) < 0) return false;
    Op open;
    open.kind = Kind::Open;
    open.slot = slot;
    open.path = path;
    open.flags = O_RDONLY;
    Op read;
    read.kind = Kind::Pread;
    read.slot = slot;
    // 100 bytes past the size, so the read reaches beyond the end.
    read.len = m.size_of(*f) + 100;
    Op close;
    close.kind = Kind::Close;
    close.slot = slot;
    _pending.insert(_pending.end(), {open, read, close});
    return true;
}

bool Generator::pair(const Model& m, std::deque<Op>& out) {
    std::vector<int> slots;
    for (int s = 0; s < kSlots; ++s) {
        if (m.slot_open(s) && !m.fd(s)->dir) slots.push_back(s);
    }
    // Two distinct open file slots are needed; a == b below gives up this round rather than
    // drawing again.
    if (slots.size() < 2) return false;
    const int a = pick(slots);
    const int b = pick(slots);
    if (a == b) return false;
    Op first = data_op(m, a);
    Op second = data_op(m, b);
    const bool same_file = m.fd(a)->file == m.fd(b)->file;
    auto reads_only = [](const Op& op) {
        return op.kind == Kind::Pread || op.kind == Kind::Fstat || op.kind == Kind::Fsync;
    };
    // Steps on two threads must not depend on their order: different files, or reads only.
    if (same_file && !(reads_only(first) && reads_only(second))) return false;
    // Marks the first step to run together with the second.
    first.with_next = true;
    out.push_back(first);
    out.push_back(second);
    return true;
}

void Generator::burst(const Model& m) {
    int slot = open_file_slot(m, true);
    // When no writable file slot exists, a truncating open on a free slot is queued first; with no
    // free slot, nothing is queued.
    if (slot < 0 || m.fd(slot)->dir || m.fd(slot)->acc == O_RDONLY) {
        slot = free_slot(m);
        if (slot < 0) return;
        Op op;
        op.kind = Kind::Open;
        op.slot = slot;
        op.path = plausible_path(m);
        op.flags = O_WRONLY | O_CREAT | O_TRUNC;
        _pending.push_back(op);
    }
    // 3 to 14 writes, each at least 64 KiB.
    const int n = static_cast<int>(uniform(3, 14));
    for (int i = 0; i < n; ++i) {
        Op op;
        op.kind = Kind::Write;
        op.slot = slot;
        op.len = uniform(64 << 10, kMaxWrite);
        op.seed = static_cast<std::uint32_t>(uniform(1, 1 << 30));
        _pending.push_back(op);
    }
}

Op Generator::next(const Model& m) {
    while (true) {
        if (!_pending.empty()) {
            Op op = _pending.front();
            _pending.pop_front();
            return op;
        }
        // Faults from the first step on, changed now and then.
        if (_opt.faults && (!_started || chance(0.08))) {
            _started = true;
            return fault_op();
        }
        if (_opt.others && chance(0.08)) return other_op(m);
        // Files read whole again and again, as a build or a data loader does: what the mount
        // keeps of them between the reads must be of the version the store has.
        if (_opt.others && chance(0.15) && reread(m)) continue;
        if (_opt.two_threads && chance(0.15) && pair(m, _pending)) continue;
        int total = 0;
        for (const auto& w : kWeights) total += w.weight;
        int r = static_cast<int>(uniform(0, total - 1));
        Kind p = Kind::Stat;
        bool burst_now = false;
        for (const auto& w : kWeights) {
            if (r < w.weight) {
                p = w.kind;
                burst_now = w.burst;
                break;
            }
            r -= w.weight;
        }
        // With another client, reads matter more than the mount's own writes: half of these go.
        const bool writes = burst_now || p == Kind::Write || p == Kind::Pwrite;
        // Half of the writes are dropped and another draw is made.
        if (_opt.others && writes && chance(0.5)) continue;
        if (burst_now) {
            burst(m);
            continue;
        }
        Op op;
        const bool data = p == Kind::Close || p == Kind::Write || p == Kind::Pwrite ||
                          p == Kind::Read || p == Kind::Pread || p == Kind::Ftruncate ||
                          p == Kind::Fsync || p == Kind::Fstat;
        if (data) {
            const bool writable = p == Kind::Write || p == Kind::Pwrite || p == Kind::Ftruncate;
            const int slot = open_file_slot(m, writable);
            // With no open slot at all, the step becomes an open.
            if (slot < 0) p = Kind::Open;
            if (p == Kind::Close) {
                op.kind = Kind::Close;
                op.slot = slot;
                return op;
            }
            if (p == Kind::Ftruncate) {
                op.kind = Kind::Ftruncate;
                op.slot = slot;
                const std::int64_t size = file_size(m, slot);
                const int c = static_cast<int>(uniform(0, 4));
                // Out of 0..4: 2 to zero, 1 inside the file, 1 growing past the end, and 1 one
                // past max_mem.
                op.off = c < 2   ? 0
                         : c < 3 ? uniform(0, size)
                         : c < 4 ? size + uniform(1, 5000)
                                 : _cfg.max_mem + 1;
                return op;
            }
            if (p != Kind::Open) {
                op = data_op(m, slot);
                if (p == Kind::Write || p == Kind::Pwrite) {
                    // When a write was drawn but data_op gave something else, draw again.
                    if (op.kind != Kind::Write && op.kind != Kind::Pwrite) continue;
                }
                return op;
            }
        }
        switch (p) {
            case Kind::Open:
                // With no free slot every slot is open, so open_file_slot finds one to close.
                if (free_slot(m) < 0) {
                    op.kind = Kind::Close;
                    op.slot = open_file_slot(m, false);
                    return op;
                }
                return open_op(m);
            case Kind::Truncate: {
                op.kind = Kind::Truncate;
                op.path = existing_path(m, false, true);
                const auto* f = m.file_at(op.path);
                const std::int64_t size = f ? std::max<std::int64_t>(0, m.size_of(*f)) : 0;
                op.off = chance(0.5) ? 0 : uniform(0, size + 100);
                return op;
            }
            case Kind::Stat:
                op.kind = Kind::Stat;
                op.path = existing_path(m, true, true);
                return op;
            case Kind::Mkdir:
                op.kind = Kind::Mkdir;
                op.path = plausible_path(m);
                return op;
            case Kind::Rmdir:
                op.kind = Kind::Rmdir;
                op.path = existing_path(m, true, chance(0.1));
                return op;
            case Kind::Unlink:
                op.kind = Kind::Unlink;
                op.path = existing_path(m, chance(0.1), true);
                return op;
            case Kind::Rename:
                op.kind = Kind::Rename;
                op.path = existing_path(m, chance(0.4), true);
                op.path2 = chance(0.5) ? existing_path(m, true, true) : plausible_path(m);
                return op;
            case Kind::Readdir:
                op.kind = Kind::Readdir;
                // 30% of the time the path is empty.
                op.path = chance(0.3) ? std::string() : existing_path(m, true, false);
                return op;
            case Kind::Chmod:
                // On an open descriptor before its close, as cp -p does, or by name.
                op.kind = Kind::Chmod;
                op.mode = pick(kModes);
                op.slot = chance(0.5) ? open_file_slot(m, false) : -1;
                if (op.slot < 0) op.path = existing_path(m, chance(0.15), true);
                return op;
            case Kind::Remount:
                // Without remounts enabled, draw again.
                if (!_opt.remounts) continue;
                op.kind = Kind::Remount;
                return op;
            default:
                // Kinds with no case here lead to another draw.
                continue;
        }
    }
}

}  // namespace zarvo::tov::test::fsmodel
