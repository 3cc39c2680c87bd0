// The model under store faults: what a failed call may or may not have done, the contents the
// names in doubt may hold, and taking the tree the mount shows once the faults stopped.
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fs_model.h"
#include "support/fs_model_detail.h"

namespace zarvo::tov::test::fsmodel {

using namespace detail;

// Checks containment in both directions with under, so a marked name counts against paths on
// either side of it, not only against those below it.
bool Model::is_uncertain(const std::string& path) const {
    for (const auto& u : _uncertain) {
        if (under(path, u) || under(u, path)) return true;
    }
    return false;
}

// Collects the contents first, so that doubt_pool still offers them after adopt drops the entries
// under this path.
void Model::mark_uncertain(const std::string& path) {
    note_doubt(path);
    _uncertain.insert(path);
}

// Directories are skipped because they carry no content; for each file, both what the store holds
// and what is staged become possible contents.
void Model::note_doubt(const std::string& path) {
    for (const auto& [p, entry] : _tree) {
        if (entry.dir || !under(p, path)) continue;
        const File& f = _files.at(entry.file);
        _doubt.insert(f.stored.alts.begin(), f.stored.alts.end());
        _doubt.insert(f.staged.alts.begin(), f.staged.alts.end());
    }
}

// Each file is treated as present in the store with nothing pending, and its mode falls back to
// the stored one.
void Model::settle() {
    for (auto& [id, f] : _files) {
        f.in_store = true;
        f.release_pending = false;
        f.mode = f.stored_mode;
    }
}

// The union of every doubted content with the stored alternatives of the files that are still
// modelled.
std::set<std::string> Model::doubt_pool() const {
    std::set<std::string> pool = _doubt;
    for (const auto& [id, f] : _files) pool.insert(f.stored.alts.begin(), f.stored.alts.end());
    return pool;
}

// Widens the model after a failed call, because the store may or may not have applied it.
void Model::failed(const Op& op) {
    switch (op.kind) {
        case Kind::Open:
            // Only an open that creates or truncates can have changed the store.
            if (op.flags & (O_CREAT | O_TRUNC)) mark_uncertain(op.path);
            break;
        case Kind::Close: {
            // The descriptor is copied, and the state below is captured, before close runs; close
            // may reset the slot or remove the file.
            const Fd fd = *_fds[op.slot];
            if (fd.dir) {
                _fds[op.slot].reset();
                break;
            }
            File& f = _files.at(fd.file);
            const bool last = f.opens == 1;
            const bool was_stored = f.in_store;
            const Content before = f.stored;
            (void)close(op.slot);
            // Only the last close uploads, and only a file that close left in the model is merged.
            if (last && _files.count(fd.file)) {
                // Either the upload happened after all (a late answer) or it did not; a new
                // file may have no object at all.
                File& g = _files.at(fd.file);
                Content both = before;
                both.merge(g.stored);
                g.stored = both;
                _doubt.insert(both.alts.begin(), both.alts.end());
                for (const auto& [p, entry] : _tree) {
                    if (!entry.dir && entry.file == fd.file &&
                        (both.alts.size() != 1 || !was_stored)) {
                        mark_uncertain(p);
                    }
                }
            }
            break;
        }
        case Kind::Write:
        case Kind::Pwrite:
        case Kind::Ftruncate:
            if (slot_open(op.slot) && !_fds[op.slot]->dir) {
                File& g = _files.at(_fds[op.slot]->file);
                g.faulted = true;
                // The call may have taken effect after all: a stream appends up to the end of
                // its part before it starts the upload that failed, a window keeps the pieces
                // before the one that failed.
                const int id = _fds[op.slot]->file;
                std::vector<Op> variants = {op};
                if (op.kind != Kind::Ftruncate) {
                    const Fd& fd = *_fds[op.slot];
                    // The write starts at the end of the staged content for an append descriptor,
                    // at the position for write, and at op.off for pwrite.
                    const std::int64_t off = fd.append                ? staged_size(g)
                                             : op.kind == Kind::Write ? fd.pos
                                                                      : op.off;
                    Op piece = op;
                    // Stops at the end of the current part: with part_size 100, off 250 and len
                    // 80, this gives 100 - 50 = 50 bytes.
                    piece.len = std::min(op.len, _cfg.part_size - off % _cfg.part_size);
                    variants.push_back(piece);
                }
                Content staged = g.staged;
                // Each variant runs on a copy; every variant that succeeds adds its staged result
                // as one more alternative.
                for (const Op& v : variants) {
                    Model trial = *this;
                    if (trial.step(v).want.err == 0) staged.merge(trial._files.at(id).staged);
                }
                _files.at(id).staged = staged;
            }
            break;
        case Kind::Truncate: {
            // The truncate is applied on a copy only to collect the contents the name could hold
            // afterwards.
            Model trial = *this;
            (void)trial.step(op);
            trial.note_doubt(op.path);
            _doubt.insert(trial._doubt.begin(), trial._doubt.end());
            mark_uncertain(op.path);
            break;
        }
        case Kind::Mkdir:
        case Kind::Rmdir:
        case Kind::Unlink:
            mark_uncertain(op.path);
            break;
        case Kind::Rename:
            mark_uncertain(op.path);
            mark_uncertain(op.path2);
            break;
        default:
            break;
    }
}

// Directories are listed as the name plus "/" with empty content; files are listed with their
// stored alternatives.
std::map<std::string, Content> Model::store() const {
    std::map<std::string, Content> out;
    for (const auto& [p, entry] : _tree) {
        if (entry.dir) {
            out[p + "/"] = Content::of("");
        } else {
            out[p] = _files.at(entry.file).stored;
        }
    }
    return out;
}

void Model::adopt(const std::map<std::string, std::string>& seen) {
    // The mount does not show which objects are appendable; the names keep what they were.
    std::set<std::string> appendable;
    // Collected before the loop below erases the entries that hold the flag.
    for (const auto& [p, entry] : _tree) {
        if (!entry.dir && _files.at(entry.file).appendable) appendable.insert(p);
    }
    for (const auto& u : _uncertain) {
        for (auto it = _tree.begin(); it != _tree.end();) {
            if (under(it->first, u)) {
                if (!it->second.dir) _files.erase(it->second.file);
                it = _tree.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [p, content] : seen) {
            // A name ending in "/" is a directory; the slash is cut off before comparing it with
            // the model's paths.
            const bool dir = !p.empty() && p.back() == '/';
            const std::string path = dir ? p.substr(0, p.size() - 1) : p;
            if (!under(path, u)) continue;
            if (dir) {
                _tree[path] = Entry{true, -1};
            } else {
                // Each seen file gets a fresh id with exactly one known stored content.
                const int id = _next_file++;
                _files[id].stored = Content::of(content);
                _files[id].appendable = appendable.count(path) != 0;
                _tree[path] = Entry{false, id};
            }
        }
    }
    _uncertain.clear();
}

}  // namespace zarvo::tov::test::fsmodel
