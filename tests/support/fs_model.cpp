// The rules of the reference model: opens, writes by handle state, reads, truncation, closes and
// the namespace calls. The text form of steps is in fs_model_text.cpp, faults in
// fs_model_doubt.cpp.
#include "support/fs_model.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "support/fs_model_detail.h"

namespace zarvo::tov::test::fsmodel {

using namespace detail;

void Content::merge(const Content& other) {
    if (unknown()) return;
    if (other.unknown()) {
        alts.clear();
        return;
    }
    for (const auto& a : other.alts) {
        if (std::find(alts.begin(), alts.end(), a) == alts.end()) alts.push_back(a);
    }
    if (alts.size() > kMaxAlternatives) alts.clear();
}

const Model::File* Model::file_at(const std::string& path) const {
    auto it = _tree.find(path);
    if (it == _tree.end() || it->second.dir) return nullptr;
    return &_files.at(it->second.file);
}

std::string Model::path_of(int id) const {
    for (const auto& [p, entry] : _tree) {
        if (!entry.dir && entry.file == id) return p;
    }
    return {};
}

int Model::parent_err(const std::string& path) const {
    std::string p = parent_of(path);
    std::vector<std::string> chain;
    for (; !p.empty(); p = parent_of(p)) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto e = _tree.find(*it);
        if (e == _tree.end()) return ENOENT;
        if (!e->second.dir) return ENOTDIR;
    }
    return 0;
}

bool Model::has_children(const std::string& dir) const {
    for (const auto& [p, e] : _tree) {
        if (p != dir && under(p, dir)) return true;
    }
    return false;
}

std::int64_t Model::staged_size(const File& f) const {
    const Content& c = f.h == Handle::None ? f.stored : f.staged;
    return c.unknown() ? -1 : static_cast<std::int64_t>(c.alts.front().size());
}

std::int64_t Model::size_of(const File& f) const { return staged_size(f); }

bool Model::applicable(const Op& op) const {
    switch (op.kind) {
        case Kind::Open:
            if (op.slot < 0 || op.slot >= kSlots || _fds[op.slot]) return false;
            break;
        case Kind::Close:
        case Kind::Write:
        case Kind::Pwrite:
        case Kind::Read:
        case Kind::Pread:
        case Kind::Ftruncate:
        case Kind::Fsync:
        case Kind::Fstat:
            if (!slot_open(op.slot)) return false;
            if (!_fds[op.slot]->dir) {
                const File& f = _files.at(_fds[op.slot]->file);
                if (op.kind != Kind::Close && f.staged.unknown() && f.h != Handle::None) {
                    return false;
                }
                if ((op.kind == Kind::Write || op.kind == Kind::Pwrite) && !_fds[op.slot]->direct &&
                    !same_either_way(op)) {
                    return false;
                }
            }
            return true;
        case Kind::Chmod:
            if (op.slot >= 0) return slot_open(op.slot);
            break;
        case Kind::OtherPut:
        case Kind::OtherDelete:
            return other_applicable(op);
        default:
            break;
    }
    if (!op.path.empty() && is_uncertain(op.path)) return false;
    if (!op.path2.empty() && is_uncertain(op.path2)) return false;
    return true;
}

bool Model::same_either_way(const Op& op) const {
    // Whether the kernel holds the first page decides how it splits the write (with direct_io
    // too); a step whose outcome depends on it cannot be predicted.
    Model whole = *this;
    Model split = *this;
    const std::string data = pattern(op.seed, op.len);
    const bool at_pos = op.kind == Kind::Write;
    const Expect a = whole.write(op.slot, op.off, data, at_pos, false);
    const Expect b = split.write(op.slot, op.off, data, at_pos, true);
    if (a.want.err != b.want.err || a.want.n != b.want.n) return false;
    const File& fa = whole._files.at(_fds[op.slot]->file);
    const File& fb = split._files.at(_fds[op.slot]->file);
    return fa.h == fb.h && fa.staged.alts == fb.staged.alts && fa.dirty == fb.dirty &&
           fa.known == fb.known && fa.win_open == fb.win_open && fa.win_sent == fb.win_sent;
}

Expect Model::step(const Op& op) {
    Expect e;
    switch (op.kind) {
        case Kind::Open:
            e = open(op);
            break;
        case Kind::Close:
            e = close(op.slot);
            break;
        case Kind::Pread:
        case Kind::Pwrite:
            // Directories are opened without positions.
            if (_fds[op.slot]->dir) {
                e = fail(ESPIPE, "a directory descriptor has no positions");
                break;
            }
            e = op.kind == Kind::Pread
                    ? read(op.slot, op.off, op.len, false)
                    : write(op.slot, op.off, pattern(op.seed, op.len), false, false);
            break;
        case Kind::Write:
            e = write(op.slot, 0, pattern(op.seed, op.len), true, false);
            break;
        case Kind::Read:
            e = read(op.slot, 0, op.len, true);
            break;
        case Kind::Ftruncate: {
            const Fd& fd = *_fds[op.slot];
            if (fd.dir || fd.acc == O_RDONLY) {
                e = fail(EINVAL, "ftruncate needs a descriptor open for writing");
                break;
            }
            e = truncate(_files.at(fd.file), op.off, false);
            break;
        }
        case Kind::Truncate: {
            if (int pe = parent_err(op.path)) {
                e = fail(pe, "path");
                break;
            }
            auto it = _tree.find(op.path);
            if (it == _tree.end()) {
                e = fail(ENOENT, "no such name");
            } else if (it->second.dir) {
                e = fail(EISDIR, "truncate of a directory");
            } else {
                e = truncate(_files.at(it->second.file), op.off, true);
            }
            break;
        }
        case Kind::Fsync:
            e = ok();
            break;
        case Kind::Fstat: {
            const Fd& fd = *_fds[op.slot];
            if (fd.dir) {
                e = ok();
                e.want.is_dir = true;
                break;
            }
            const File& f = _files.at(fd.file);
            e = ok();
            e.modes = shown_modes(f);
            e.want.nlink = f.unlinked ? 0 : 1;
            e.want.size = staged_size(f);
            for (const auto& a : f.staged.alts)
                e.sizes.push_back(static_cast<std::int64_t>(a.size()));
            if (f.unlinked) e.known = kIssuePosixNames;
            if (f.known) e.known = f.known;
            break;
        }
        case Kind::Stat:
            e = stat(op.path);
            break;
        case Kind::Mkdir:
            e = mkdir(op.path);
            break;
        case Kind::Rmdir:
            e = remove(op.path, true);
            break;
        case Kind::Unlink:
            e = remove(op.path, false);
            break;
        case Kind::Rename:
            e = rename(op.path, op.path2);
            break;
        case Kind::Readdir:
            e = readdir(op.path);
            break;
        case Kind::Chmod:
            e = chmod(op);
            break;
        case Kind::Remount:
        case Kind::Faults:
            e = ok();
            break;
        case Kind::OtherPut:
            e = other_put(op.path, pattern(op.seed, op.len));
            break;
        case Kind::OtherDelete:
            e = other_delete(op.path);
            break;
    }
    if (_cfg.faults && op.kind != Kind::Remount && op.kind != Kind::Faults) e.fail_ok = true;
    if (_cfg.faults) {
        // An appendable file unlinked while open still appends to its object, which its last
        // close deletes; a delete the store refuses leaves the object with what reached it.
        for (const auto& [id, f] : _files) {
            if (f.unlinked && f.appendable && !f.unlinked_path.empty()) {
                _doubt.insert(f.staged.alts.begin(), f.staged.alts.end());
            }
        }
    }
    return e;
}

void Model::open_handle(File& f, int acc, bool trunc) {
    if (f.h != Handle::None) {
        if (trunc) {
            f.staged = Content::of("");
            f.h = Handle::Mem;
            f.dirty = true;
            f.win_open.clear();
            f.win_sent.clear();
        }
        return;
    }
    f.win_open.clear();
    f.win_sent.clear();
    f.multi_open = false;
    f.faulted = false;
    f.known = 0;
    f.store_known = 0;
    f.written = false;
    const std::int64_t size = staged_size(f);
    if (trunc) {
        // Truncating an empty file changes nothing: its handle is made as for a plain open.
        f.staged = Content::of("");
        f.h = size != 0 ? Handle::Mem : Handle::Fresh;
        f.dirty = size != 0;
        return;
    }
    f.staged = f.stored;
    f.dirty = false;
    if (size <= _cfg.max_mem) {
        f.h = Handle::Fresh;
    } else {
        f.h = acc == O_RDONLY   ? Handle::LargeRO
              : acc == O_WRONLY ? Handle::LargeWO
                                : Handle::LargeRW;
    }
}

Expect Model::open(const Op& op) {
    const int acc = op.flags & O_ACCMODE;
    const bool create = (op.flags & O_CREAT) != 0;
    if (int pe = parent_err(op.path)) return fail(pe, "path");
    auto it = _tree.find(op.path);
    if (it != _tree.end() && create && (op.flags & O_EXCL)) {
        return fail(EEXIST, "O_EXCL on an existing name");
    }
    if (it != _tree.end() && it->second.dir) {
        if (create || acc != O_RDONLY) return fail(EISDIR, "a directory opened for writing");
        _fds[op.slot] = Fd{-1, true, acc, false, false, 0};
        return ok();
    }
    if (it == _tree.end()) {
        if (!create) return fail(ENOENT, "no such name");
        if (base_of(op.path).size() > kNameMax) {
            return fail(ENAMETOOLONG, "names are at most 255 bytes", kIssuePosixNames);
        }
        const int id = _next_file++;
        File& f = _files[id];
        f.stored = Content::of("");
        f.staged = Content::of("");
        f.dirty = true;
        f.in_store = false;
        if (_cfg.append_auto && (op.flags & O_APPEND)) {
            // Created at once as an empty appendable object.
            f.in_store = true;
            f.appendable = true;
            f.h = Handle::Append;
        } else {
            f.h = Handle::Mem;
        }
        f.opens = 1;
        _tree[op.path] = Entry{false, id};
        forget_unlinked_below(op.path, true);
        // A created file is opened without direct_io.
        _fds[op.slot] = Fd{id, false, acc, (op.flags & O_APPEND) != 0, false, 0};
        return ok();
    }
    if (create && (op.flags & O_EXCL)) return fail(EEXIST, "O_EXCL on an existing name");
    File& f = _files.at(it->second.file);
    const bool trunc = (op.flags & O_TRUNC) && acc != O_RDONLY;
    if (!f.appendable && f.h == Handle::LargeRO && (op.flags & O_TRUNC)) {
        return fail(EINVAL, "a large file open for reading cannot be truncated by an open");
    }
    if (f.appendable) {
        if (f.h == Handle::None) {
            f.staged = f.stored;
            f.h = Handle::Append;
            f.multi_open = false;
            f.faulted = false;
            f.known = 0;
            f.dirty = false;
            f.written = false;
        }
        if (trunc) {
            // Re-created at once as an empty appendable object.
            f.staged = Content::of("");
            f.stored = Content::of("");
        }
    } else {
        // One handle serves every descriptor of a file: a stream cannot serve reads, a large
        // file opened for reading cannot take writes. (Not yet in docs/LIMITATIONS.md.)
        const bool streaming =
            f.h == Handle::Stream || f.h == Handle::Window || f.h == Handle::LargeWO;
        if (streaming && !trunc && acc == O_RDONLY) {
            return fail(EINVAL, "a file being streamed cannot be opened for reading");
        }
        if (f.h == Handle::LargeRO && acc == O_WRONLY) {
            return fail(EINVAL, "a large file open for reading cannot be opened for writing");
        }
        open_handle(f, acc, trunc);
    }
    ++f.opens;
    if (f.opens > 1) f.multi_open = true;
    _fds[op.slot] = Fd{it->second.file, false, acc, (op.flags & O_APPEND) != 0, _cfg.direct_io, 0};
    Expect e = ok();
    e.known = f.known;
    return e;
}

Expect Model::close(int slot) {
    const Fd fd = *_fds[slot];
    _fds[slot].reset();
    if (fd.dir) return ok();
    File& f = _files.at(fd.file);
    Expect e = ok();
    e.known = f.known != 0 ? f.known : (f.unlinked ? kIssuePosixNames : 0);
    --f.opens;
    if (f.opens > 0) {
        // The flush of a descriptor that is not the last sends the window's parts but the
        // highest written, which may still grow.
        if (f.h == Handle::Window) {
            std::int64_t highest = 0;
            if (!f.win_open.empty()) highest = *f.win_open.rbegin();
            if (!f.win_sent.empty()) highest = std::max(highest, *f.win_sent.rbegin());
            for (auto it = f.win_open.begin(); it != f.win_open.end();) {
                if (*it == highest) {
                    ++it;
                    continue;
                }
                f.win_sent.insert(*it);
                it = f.win_open.erase(it);
            }
        }
        return e;
    }
    if (f.unlinked) {
        // Nothing to store: the file has no name any more. The release deletes its object,
        // which a failing store may refuse after close(2) returned: the name may show again.
        e.known = kIssuePosixNames;
        if (_cfg.faults && !f.unlinked_path.empty() && !_tree.count(f.unlinked_path)) {
            _doubt.insert(f.stored.alts.begin(), f.stored.alts.end());
            mark_uncertain(f.unlinked_path);
        }
    } else if (f.dirty) {
        const Content before = f.stored;
        const bool was_stored = f.in_store;
        f.stored = f.staged;
        f.stored_mode = f.mode;
        f.stored_known = f.store_known;
        f.release_pending = !(f.written && !f.multi_open);
        if (!f.release_pending) {
            f.in_store = true;
        } else if (_cfg.faults) {
            // The release after close(2) stores the file; a failure there is only logged.
            f.stored.merge(before);
            _doubt.insert(f.stored.alts.begin(), f.stored.alts.end());
            for (const auto& [p, entry] : _tree) {
                if (!entry.dir && entry.file == fd.file &&
                    (f.stored.alts.size() != 1 || !was_stored)) {
                    _uncertain.insert(p);
                }
            }
        }
    }
    f.h = Handle::None;
    f.staged = Content{};
    f.dirty = false;
    f.win_open.clear();
    f.win_sent.clear();
    if (f.unlinked) _files.erase(fd.file);
    return e;
}

void Model::write_window(File& f, std::int64_t off, const std::string& data, Expect& e) {
    const std::int64_t part = _cfg.part_size;
    std::set<std::int64_t> open = f.win_open;
    std::set<std::int64_t> sent = f.win_sent;
    for (std::int64_t pos = off; pos < off + static_cast<std::int64_t>(data.size());) {
        const std::int64_t k = pos / part + 1;
        if (sent.count(k)) {
            e = fail(ENOMEM, "a window part already uploaded takes no more writes", e.known);
            return;
        }
        if (!open.count(k) && static_cast<int>(open.size()) >= _cfg.window) {
            sent.insert(*open.begin());
            open.erase(open.begin());
        }
        open.insert(k);
        pos = std::min(off + static_cast<std::int64_t>(data.size()), k * part);
    }
    f.win_open = open;
    f.win_sent = sent;
    for_each_alt(f.staged, [&](std::string& s) { put(s, off, data); });
    f.dirty = true;
}

Expect Model::write_request(File& f, const Fd& fd, std::int64_t off, const std::string& data) {
    const std::int64_t size = staged_size(f);
    const std::int64_t n = static_cast<std::int64_t>(data.size());
    const std::int64_t end = off + n;
    const std::int64_t max = _cfg.max_mem;
    Expect e = ok(n);
    e.known = f.known != 0 ? f.known : (f.unlinked ? kIssuePosixNames : 0);
    auto memory_write = [&] {
        f.h = Handle::Mem;
        for_each_alt(f.staged, [&](std::string& s) { put(s, off, data); });
        f.dirty = true;
    };
    // The file streams from here: bytes at its end, and the upload starts with its first part.
    auto stream = [&](bool replace) {
        f.h = Handle::Stream;
        for_each_alt(f.staged, [&](std::string& s) { s = replace ? data : s + data; });
        f.dirty = true;
    };
    auto refuse = [&](int err, const char* rule, bool poisons) {
        // The daemon turns the handle into a stream before refusing: later calls differ
        // until the refusal leaves the state as it was. A file whose object went early stays
        // marked so: what needs the store fails for it whatever else happens.
        poisons = poisons && f.known != kFindingUnlinkedGone;
        const int known = poisons ? kIssueWriteFaults : e.known;
        e = fail(err, rule, known);
        if (poisons) f.known = kIssueWriteFaults;
    };
    switch (f.h) {
        case Handle::Append:
            if (!fd.append && off != size) {
                refuse(ESPIPE, "appendable objects only grow at their end", false);
                break;
            }
            off = size;
            for_each_alt(f.staged, [&](std::string& s) { s += data; });
            f.dirty = true;
            break;
        case Handle::Fresh:
        case Handle::LargeRW:
            if (end <= max) {
                memory_write();
            } else if (_cfg.window > 0) {
                if (off != 0 && size > 0) {
                    refuse(EINVAL, "an existing file is not edited beyond the memory limit", false);
                } else if (f.h == Handle::LargeRW) {
                    refuse(EINVAL, "an existing large object is not edited in place", false);
                } else {
                    // No image to hand over: the write covers what the file held.
                    f.h = Handle::Window;
                    f.win_open.clear();
                    write_window(f, off, data, e);
                }
            } else if (off == 0 && size == 0) {
                stream(true);
            } else {
                refuse(EINVAL, "a large file is written from its start to its end", true);
            }
            break;
        case Handle::Mem:
            if (end <= max) {
                memory_write();
            } else if (_cfg.window > 0) {
                f.h = Handle::Window;
                f.win_open.clear();
                for (std::int64_t k = 1; (k - 1) * _cfg.part_size < size; ++k) f.win_open.insert(k);
                write_window(f, off, data, e);
            } else if (off == size) {
                stream(false);
            } else {
                refuse(EINVAL, "a large file is written from its start to its end", false);
            }
            break;
        case Handle::Stream:
            if (off != size) {
                refuse(EINVAL, "a stream takes writes at its end only", false);
                break;
            }
            stream(false);
            break;
        case Handle::Window:
            write_window(f, off, data, e);
            break;
        case Handle::LargeWO:
            refuse(EINVAL, "an existing large object is not edited in place", false);
            break;
        case Handle::LargeRO:
            // Not yet in docs/LIMITATIONS.md.
            refuse(EBADF, "a large file opened for reading first stays read-only", false);
            break;
        case Handle::None:
            break;
    }
    return e;
}

Expect Model::write(int slot, std::int64_t off, const std::string& data, bool at_pos, bool split) {
    Fd& fd = *_fds[slot];
    if (fd.dir || fd.acc == O_RDONLY) return fail(EBADF, "descriptor not open for writing");
    File& f = _files.at(fd.file);
    // Linux puts every write of an O_APPEND descriptor at the end, pwrite(2) included.
    if (fd.append) {
        off = staged_size(f);
    } else if (at_pos) {
        off = fd.pos;
    }
    // The kernel's requests: with the page cache, a write that starts inside a page it does not
    // hold ends its first request at that page's end.
    const std::int64_t end = off + static_cast<std::int64_t>(data.size());
    const std::int64_t boundary = (off / kPage + 1) * kPage;
    std::vector<std::int64_t> cuts = {off};
    if (split && off % kPage != 0 && boundary < end) cuts.push_back(boundary);
    cuts.push_back(end);
    Expect total = ok(0);
    total.known = f.known != 0 ? f.known : (f.unlinked ? kIssuePosixNames : 0);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::string piece = data.substr(static_cast<std::size_t>(cuts[i] - off),
                                              static_cast<std::size_t>(cuts[i + 1] - cuts[i]));
        Expect r = write_request(f, fd, cuts[i], piece);
        if (r.want.err != 0) {
            if (total.want.n == 0) return r;
            break;  // a short write: the bytes of the earlier requests
        }
        total.want.n += r.want.n;
    }
    if (at_pos) fd.pos = off + total.want.n;
    if (total.want.n > 0) f.written = true;
    return total;
}

Expect Model::read(int slot, std::int64_t off, std::int64_t len, bool at_pos) {
    Fd& fd = *_fds[slot];
    if (fd.dir) return fail(EISDIR, "read of a directory");
    if (fd.acc == O_WRONLY) return fail(EBADF, "descriptor not open for reading");
    File& f = _files.at(fd.file);
    if (at_pos) off = fd.pos;
    Expect e = ok();
    e.known = f.known != 0 ? f.known : (f.unlinked ? kIssuePosixNames : 0);
    // A read of a large file's bytes turns its handle into a reader: later writes fail with
    // EBADF. A read at or past the end reads nothing and changes nothing.
    if (f.h == Handle::LargeRW && len > 0 && !f.staged.unknown() &&
        off < static_cast<std::int64_t>(f.staged.alts.front().size())) {
        f.h = Handle::LargeRO;
    }
    for (const auto& alt : f.staged.alts) e.reads.push_back(slice(alt, off, len));
    if (f.staged.unknown()) e.unchecked = true;
    if (!e.reads.empty()) {
        e.want.data = e.reads.front();
        e.want.n = static_cast<std::int64_t>(e.want.data.size());
    }
    // Through the page cache the kernel answers a read at or past the end itself.
    const bool past_end = !fd.direct && !f.staged.unknown() &&
                          off >= static_cast<std::int64_t>(f.staged.alts.front().size());
    if (!past_end && (f.h == Handle::Stream || f.h == Handle::Window || f.h == Handle::LargeWO)) {
        // Not yet in docs/LIMITATIONS.md: a file being streamed serves no reads; the kernel
        // may still answer from pages that writes left in its cache. (At the end it answers
        // itself.)
        e.want.err = EBADF;
        e.rule = "a file being streamed serves no reads";
        e.prefix_ok = !fd.direct;
        return e;
    }
    if (at_pos) fd.pos = off + e.want.n;
    return e;
}

Expect Model::truncate(File& f, std::int64_t len, bool by_path) {
    const std::int64_t size = staged_size(f);
    Expect e = ok();
    e.known = f.known != 0 ? f.known : (f.unlinked ? kIssuePosixNames : 0);
    const std::int64_t max = _cfg.max_mem;
    auto resize = [&](Content& c) {
        for_each_alt(c, [&](std::string& s) { s.resize(static_cast<std::size_t>(len), '\0'); });
    };
    if (len == size) return e;
    if (f.h == Handle::None) {
        if (len != 0 && (f.appendable || size > max || len > max)) {
            return fail(EOPNOTSUPP, "only files in the memory limit take other sizes than 0");
        }
        resize(f.stored);
        f.stored_mode = f.mode;
        if (len == 0) f.appendable = false;  // stored anew as an ordinary object
        return e;
    }
    (void)by_path;
    if (len == 0) {
        if (f.h == Handle::LargeRO || f.h == Handle::Append) {
            // Under store faults the daemon may open an appendable object with an ordinary
            // handle, which then takes the truncation.
            const int known = f.h == Handle::Append && _cfg.faults ? kFindingAppendHandle : e.known;
            return fail(EINVAL, "truncation beside a large file's reader or an open appendable",
                        known);
        }
        f.written = true;
        for_each_alt(f.staged, [](std::string& s) { s.clear(); });
        if (f.h != Handle::Append) f.h = Handle::Mem;
        f.dirty = true;
        f.win_open.clear();
        f.win_sent.clear();
        return e;
    }
    const bool editable = f.h == Handle::Fresh || f.h == Handle::Mem;
    if (!editable || len > max || size > max) {
        // Under store faults the daemon may open an appendable object with an ordinary handle,
        // which then takes the size.
        const int known =
            f.h == Handle::Append && _cfg.faults && len <= max ? kFindingAppendHandle : e.known;
        return fail(EOPNOTSUPP, "only files in the memory limit take other sizes than 0", known);
    }
    f.h = Handle::Mem;
    resize(f.staged);
    f.dirty = true;
    f.written = true;
    return e;
}

Expect Model::stat(const std::string& path) {
    if (int pe = parent_err(path)) return fail(pe, "path");
    auto it = _tree.find(path);
    if (it == _tree.end()) return fail(ENOENT, "no such name");
    Expect e = ok();
    if (it->second.dir) {
        e.want.is_dir = true;
        return e;
    }
    const File& f = _files.at(it->second.file);
    const Content& c = f.h == Handle::None ? f.stored : f.staged;
    if (c.unknown()) e.unchecked = true;
    for (const auto& a : c.alts) e.sizes.push_back(static_cast<std::int64_t>(a.size()));
    e.want.size = e.sizes.empty() ? -1 : e.sizes.front();
    e.modes = shown_modes(f);
    e.known = f.known;
    return e;
}

std::set<int> Model::shown_modes(const File& f) const {
    // Under faults a store that failed may have left either mode: not checked.
    if (_cfg.faults) return {};
    std::set<int> modes = f.mode;
    // Without the kernel checking modes, an entry first seen in a listing shows the default
    // mode of an object without one until its attributes are asked for.
    if (!_cfg.shared) modes.insert(0666);
    return modes;
}

// chmod(2) and fchmod(2) of a file: stored with an upload still to come (a file written and not
// yet closed, or created and not yet stored). Otherwise a shared mount refuses a change with
// EPERM and any other mount takes it without effect. A directory's mode is stored in its marker
// on a shared mount and taken without effect elsewhere; this model does not show it.
Expect Model::chmod(const Op& op) {
    File* f = nullptr;
    if (op.slot >= 0) {
        const Fd& fd = *_fds[op.slot];
        if (fd.dir) return ok();
        f = &_files.at(fd.file);
    } else {
        if (int pe = parent_err(op.path)) return fail(pe, "path");
        auto it = _tree.find(op.path);
        if (it == _tree.end()) return fail(ENOENT, "no such name");
        if (it->second.dir) return ok();
        f = &_files.at(it->second.file);
    }
    const int mode = op.mode & 07777;
    Expect e = ok();
    e.known = f->known;
    if (f->mode == std::set<int>{mode}) return e;
    enum class Pending { kNo, kYes, kMaybe };
    Pending pending = Pending::kNo;
    const bool writing = f->h == Handle::Mem || f->h == Handle::Stream || f->h == Handle::Window;
    if (writing && f->dirty) {
        pending = f->known != 0 ? Pending::kMaybe : Pending::kYes;
    } else if (f->h == Handle::None && f->release_pending && _cfg.faults) {
        // The change waits for the release after close(2), which stores the file; a store that
        // fails or answers late may leave it still to come.
        pending = Pending::kMaybe;
    }
    switch (pending) {
        case Pending::kYes:
            f->mode = {mode};
            return e;
        case Pending::kMaybe:
            f->mode.insert(mode);
            if (f->h == Handle::None) f->stored_mode.insert(mode);
            if (_cfg.shared) e.also_errs.insert(EPERM);
            return e;
        case Pending::kNo:
            break;
    }
    if (!_cfg.shared) return e;
    if (!f->mode.count(mode)) {
        return fail(EPERM, "a stored file's mode changes only with an upload", f->known);
    }
    e.also_errs.insert(EPERM);  // it had that mode or another
    return e;
}

Expect Model::readdir(const std::string& path) {
    if (!path.empty()) {
        if (int pe = parent_err(path)) return fail(pe, "path");
        auto it = _tree.find(path);
        if (it == _tree.end()) return fail(ENOENT, "no such name");
        if (!it->second.dir) return fail(ENOTDIR, "listing of a file");
    }
    Expect e = ok();
    for (const auto& [p, entry] : _tree) {
        if (p.empty() || parent_of(p) != path) continue;
        e.want.names.push_back(base_of(p) + (entry.dir ? "/" : ""));
    }
    for (const auto& u : _uncertain) {
        if (parent_of(u) == path) {
            e.maybe_names.insert(base_of(u));
            e.maybe_names.insert(base_of(u) + "/");
        }
    }
    std::sort(e.want.names.begin(), e.want.names.end());
    return e;
}

Expect Model::mkdir(const std::string& path) {
    if (int pe = parent_err(path)) return fail(pe, "path");
    if (_tree.count(path)) return fail(EEXIST, "name exists");
    if (base_of(path).size() > kNameMax) {
        return fail(ENAMETOOLONG, "names are at most 255 bytes", kIssuePosixNames);
    }
    _tree[path] = Entry{true, -1};
    forget_unlinked_below(path, true);
    return ok();
}

void Model::forget_unlinked_below(const std::string& path, bool self) {
    // Their objects were deleted, or taken by another file, before the call returned: reads
    // that need the store fail from now on.
    for (auto& [id, f] : _files) {
        if (f.unlinked && !f.unlinked_path.empty() &&
            (self ? f.unlinked_path == path : under(f.unlinked_path, path))) {
            f.unlinked_path.clear();
            f.known = kFindingUnlinkedGone;
        }
    }
}

Expect Model::remove(const std::string& path, bool dir) {
    if (int pe = parent_err(path)) return fail(pe, "path");
    auto it = _tree.find(path);
    if (it == _tree.end()) return fail(ENOENT, "no such name");
    if (dir) {
        if (!it->second.dir) return fail(ENOTDIR, "rmdir of a file");
        if (has_children(path)) {
            return fail(ENOTEMPTY, "rmdir of a directory with entries");
        }
        forget_unlinked_below(path, false);
        _tree.erase(it);
        return ok();
    }
    if (it->second.dir) return fail(EISDIR, "unlink of a directory");
    const int id = it->second.file;
    _tree.erase(it);
    File& f = _files.at(id);
    Expect e = ok();
    if (f.opens > 0) {
        // The name goes at once; the open descriptors keep the file.
        f.unlinked = true;
        f.unlinked_path = path;
        e.known = kIssuePosixNames;
    } else {
        _files.erase(id);
    }
    return e;
}

Expect Model::rename(const std::string& src, const std::string& dst) {
    if (int pe = parent_err(src)) return fail(pe, "source path");
    if (int pe = parent_err(dst)) return fail(pe, "destination path");
    auto sit = _tree.find(src);
    if (sit == _tree.end()) return fail(ENOENT, "no such source");
    const bool src_dir = sit->second.dir;
    auto dit = _tree.find(dst);
    if (src_dir && dst != src && under(dst, src)) {
        return fail(EINVAL, "a directory cannot move into its own subtree");
    }
    if (dit != _tree.end() && src != dst && under(src, dst)) {
        return fail(ENOTEMPTY, "the destination is an ancestor of the source");
    }
    if (src == dst) return ok();
    if (dit != _tree.end()) {
        if (src_dir && !dit->second.dir) return fail(ENOTDIR, "directory onto a file");
        if (!src_dir && dit->second.dir) return fail(EISDIR, "file onto a directory");
    }
    if (base_of(dst).size() > kNameMax) {
        return fail(ENAMETOOLONG, "names are at most 255 bytes", kIssuePosixNames);
    }
    if (dit != _tree.end()) {
        if (src_dir && has_children(dst)) {
            return fail(ENOTEMPTY, "a directory does not replace one with entries",
                        kIssuePosixNames);
        }
        if (!src_dir && _files.at(dit->second.file).opens > 0) {
            return fail(EBUSY, "a rename onto an open file is refused");
        }
        if (!src_dir) _files.erase(dit->second.file);
        _tree.erase(dit);
    }
    forget_unlinked_below(dst, !src_dir);
    std::vector<std::pair<std::string, Entry>> moved;
    for (auto it = _tree.begin(); it != _tree.end();) {
        if (under(it->first, src)) {
            moved.emplace_back(dst + it->first.substr(src.size()), it->second);
            it = _tree.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [p, entry] : moved) _tree[p] = entry;
    // The objects of unlinked open files move with their directory.
    for (auto& [id, f] : _files) {
        if (f.unlinked && under(f.unlinked_path, src) && f.unlinked_path != src) {
            f.unlinked_path = dst + f.unlinked_path.substr(src.size());
        }
    }
    return ok();
}

}  // namespace zarvo::tov::test::fsmodel
