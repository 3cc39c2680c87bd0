// The model's rules for another client of the store: it stores or deletes the object of a file
// that no descriptor of the mount holds, and once meta_expires has passed every call of the
// mount sees the store as that client left it: a stat its size, an open its bytes, a listing
// its names. What a descriptor open across such a change reads is not modelled.
#include <cerrno>
#include <string>

#include "support/fs_model.h"
#include "support/fs_model_detail.h"

namespace zarvo::tov::test::fsmodel {

using namespace detail;

bool Model::other_applicable(const Op& op) const {
    if (op.path.empty() || is_uncertain(op.path) || base_of(op.path).size() > kNameMax) {
        return false;
    }
    if (parent_err(op.path) != 0) return false;
    for (const auto& [id, f] : _files) {
        // The last close of an unlinked file deletes the object under its old name.
        if (f.unlinked && f.unlinked_path == op.path) return false;
    }
    auto it = _tree.find(op.path);
    if (it == _tree.end()) return op.kind == Kind::OtherPut;
    if (it->second.dir) return false;
    const File& f = _files.at(it->second.file);
    // A file the mount holds (or still stores at a release) would overwrite the change.
    return f.opens == 0 && f.h == Handle::None && !f.release_pending && f.in_store &&
           !f.stored.unknown();
}

Expect Model::other_put(const std::string& path, const std::string& data) {
    auto it = _tree.find(path);
    if (it == _tree.end()) {
        const int id = _next_file++;
        _tree[path] = Entry{false, id};
        it = _tree.find(path);
    }
    File& f = _files[it->second.file];
    f.stored = Content::of(data);
    f.appendable = false;
    f.in_store = true;
    f.stored_known = 0;
    Expect e = ok();
    e.unchecked = true;
    return e;
}

Expect Model::other_delete(const std::string& path) {
    auto it = _tree.find(path);
    if (it == _tree.end() || it->second.dir) return fail(ENOENT, "no such file");
    _files.erase(it->second.file);
    _tree.erase(it);
    Expect e = ok();
    e.unchecked = true;
    return e;
}

}  // namespace zarvo::tov::test::fsmodel
