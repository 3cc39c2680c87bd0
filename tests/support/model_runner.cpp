/*
 * Runs sequences of filesystem calls against a mounted directory and checks each result against an
 * in-memory Model of what the calls should do. A source function hands out Ops one at a time.
 * Session::single steps a copy of the model to get an Expect, runs the real call through Exec, and
 * compares the Outcome with compare. Only after that does it commit the step to the model, so an
 * outcome that is refused leaves the model as it was. Ops flagged with_next may run as a pair on
 * two threads. A Remount step, and a final one after the last op, closes the open slots, compares
 * the object store (read through the emulator) and the mount's tree with the model, and may mount
 * again. replay and generate both end in run_core, which reports the first divergence, breakage or
 * known case in a RunResult.
 */
#include "support/model_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "support/store_objects.h"

namespace zarvo::tov::test::fsmodel {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Gives the symbolic name of the errno values the runner meets, and "success" for 0. Any other
// value becomes "errno N": errno_name(999) gives "errno 999".
std::string errno_name(int err) {
    switch (err) {
        case 0:
            return "success";
        case ENOENT:
            return "ENOENT";
        case EEXIST:
            return "EEXIST";
        case EISDIR:
            return "EISDIR";
        case ENOTDIR:
            return "ENOTDIR";
        case ENOTEMPTY:
            return "ENOTEMPTY";
        case EINVAL:
            return "EINVAL";
        case EBADF:
            return "EBADF";
        case EBUSY:
            return "EBUSY";
        case EIO:
            return "EIO";
        case ENOMEM:
            return "ENOMEM";
        case ESPIPE:
            return "ESPIPE";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case ENAMETOOLONG:
            return "ENAMETOOLONG";
        case EFBIG:
            return "EFBIG";
        case EAGAIN:
            return "EAGAIN";
        case EROFS:
            return "EROFS";
        case ENOTCONN:
            return "ENOTCONN";
        case ECONNABORTED:
            return "ECONNABORTED";
        case EPERM:
            return "EPERM";
        case EACCES:
            return "EACCES";
        case EBADFD:
            return "EBADFD";
        default:
            return "errno " + std::to_string(err);
    }
}

namespace {

// These are the kinds whose Outcome carries bytes; compare accepts a prefix of the model's
// contents only for these.
bool is_read(Kind k) { return k == Kind::Read || k == Kind::Pread; }

// Steps that are not calls of the mount never run beside another.
bool runs_alone(Kind k) {
    // run_steps never pairs a second op of these kinds, and Session::single handles them itself
    // without reaching a system call.
    return k == Kind::Remount || k == Kind::Faults || k == Kind::OtherPut ||
           k == Kind::OtherDelete;
}

// The first offset where two byte strings differ, for messages.
std::string first_difference(const std::string& got, const std::string& want) {
    // The scan stops at the shorter length. For got "abcX" and want "abcY" it stops at i = 3 and
    // reports "got 4 bytes, model 4, first difference at 3".
    const std::size_t n = std::min(got.size(), want.size());
    std::size_t i = 0;
    while (i < n && got[i] == want[i]) ++i;
    std::string out = "got " + std::to_string(got.size()) + " bytes, model " +
                      std::to_string(want.size()) + ", first difference at " + std::to_string(i);
    // One string is a prefix of the other (got "ab", want "abc" gives i = n = 2), so there are no
    // differing bytes to show and only the sizes explain the difference.
    if (i == n) return out;
    // What was read instead tells a stale image from a shifted range or a hole of zeros.
    auto hex = [i](const std::string& s) {
        static const char* digits = "0123456789abcdef";
        std::string h;
        // Shows at most 16 bytes from the first difference on, as 32 lowercase hex digits.
        for (std::size_t k = i; k < s.size() && k < i + 16; ++k) {
            h += digits[static_cast<unsigned char>(s[k]) >> 4];
            h += digits[static_cast<unsigned char>(s[k]) & 15];
        }
        return h;
    };
    // Counts zero bytes from the difference to the end of what was read, not only within the 16
    // shown.
    const auto zeros = std::count(got.begin() + static_cast<std::ptrdiff_t>(i), got.end(), '\0');
    return out + " (got " + hex(got) + ", model " + hex(want) + "; " + std::to_string(zeros) +
           " zero bytes from there)";
}

// Real descriptors of one sequence and the calls on them.
class Exec {
  public:
    // _root is the directory that op paths are relative to. Every slot starts closed, marked by
    // -1.
    explicit Exec(std::string root) : _root(std::move(root)) { _fds.fill(-1); }
    ~Exec() { close_all(); }
    Exec(const Exec&) = delete;
    Exec& operator=(const Exec&) = delete;

    // Each slot is reset to -1, so the destructor calling this again closes nothing twice.
    void close_all() {
        for (int& fd : _fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Runs one Op as the real system call, with no model involved. The Outcome has err 0 on
    // success, and otherwise the errno of the failed call.
    Outcome run(const Op& op) {
        Outcome out;
        // errno is read at once after the failing call, before any later library call can change
        // it.
        auto failed = [&] {
            out.err = errno;
            return out;
        };
        // An empty path names the run's root directory itself.
        const std::string p = op.path.empty() ? _root : _root + "/" + op.path;
        // A slot outside 0..kSlots-1 gives descriptor -1, so calls on it fail with EBADF.
        const int fd = op.slot >= 0 && op.slot < kSlots ? _fds[op.slot] : -1;
        switch (op.kind) {
            case Kind::Open: {
                // O_CLOEXEC keeps the descriptor out of child processes. Mode 0644 combines with
                // the umask of 022 that ModelMount sets.
                const int nfd = ::open(p.c_str(), op.flags | O_CLOEXEC, 0644);
                if (nfd < 0) return failed();
                _fds[op.slot] = nfd;
                return out;
            }
            case Kind::Close: {
                // The slot is cleared before close(2), so a failing close does not leave the
                // number behind for close_all to close a second time.
                _fds[op.slot] = -1;
                if (::close(fd) != 0) return failed();
                return out;
            }
            case Kind::Write:
            case Kind::Pwrite: {
                // The bytes come from pattern(seed, len), so the model knows what was written from
                // the Op alone.
                const std::string data = pattern(op.seed, op.len);
                const ssize_t n = op.kind == Kind::Write
                                      ? ::write(fd, data.data(), data.size())
                                      : ::pwrite(fd, data.data(), data.size(), op.off);
                if (n < 0) return failed();
                out.n = n;
                return out;
            }
            case Kind::Read:
            case Kind::Pread: {
                // The buffer is zero-filled to the requested length and then shrunk to the count
                // actually read.
                std::string buf(static_cast<std::size_t>(op.len), '\0');
                const ssize_t n = op.kind == Kind::Read
                                      ? ::read(fd, buf.data(), buf.size())
                                      : ::pread(fd, buf.data(), buf.size(), op.off);
                if (n < 0) return failed();
                buf.resize(static_cast<std::size_t>(n));
                out.n = n;
                out.data = std::move(buf);
                return out;
            }
            case Kind::Ftruncate:
                if (::ftruncate(fd, op.off) != 0) return failed();
                return out;
            case Kind::Truncate:
                if (::truncate(p.c_str(), op.off) != 0) return failed();
                return out;
            case Kind::Fsync:
                if (::fsync(fd) != 0) return failed();
                return out;
            case Kind::Fstat:
            case Kind::Stat: {
                struct stat st {};
                const int rc = op.kind == Kind::Fstat ? ::fstat(fd, &st) : ::stat(p.c_str(), &st);
                if (rc != 0) return failed();
                out.is_dir = S_ISDIR(st.st_mode);
                // Keeps the permission bits together with the setuid, setgid and sticky bits, and
                // drops the file type.
                out.mode = static_cast<int>(st.st_mode & 07777);
                out.size = st.st_size;
                out.nlink = static_cast<std::int64_t>(st.st_nlink);
                return out;
            }
            case Kind::Mkdir:
                if (::mkdir(p.c_str(), 0755) != 0) return failed();
                return out;
            case Kind::Rmdir:
                if (::rmdir(p.c_str()) != 0) return failed();
                return out;
            case Kind::Unlink:
                if (::unlink(p.c_str()) != 0) return failed();
                return out;
            case Kind::Rename: {
                // The second path is always joined under the root, without the empty-path case of
                // the first.
                const std::string q = _root + "/" + op.path2;
                if (::rename(p.c_str(), q.c_str()) != 0) return failed();
                return out;
            }
            case Kind::Readdir: {
                // list leaves errno set when it fails, which is what failed() records.
                if (!list(p, out.names)) return failed();
                return out;
            }
            case Kind::Chmod: {
                // A slot of 0 or more selects fchmod on that slot's descriptor. A negative slot
                // selects chmod by path.
                const int rc = op.slot >= 0 ? ::fchmod(fd, static_cast<mode_t>(op.mode))
                                            : ::chmod(p.c_str(), static_cast<mode_t>(op.mode));
                if (rc != 0) return failed();
                return out;
            }
            // These kinds do nothing here and return a success Outcome.
            case Kind::Remount:
            case Kind::Faults:
            case Kind::OtherPut:
            case Kind::OtherDelete:
                return out;
        }
        // Reached only for a kind value that no case names.
        return out;
    }

    // Sorted names of a directory, directories with a trailing "/"; false with errno set.
    static bool list(const std::string& dir, std::vector<std::string>& names) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return false;
        // errno is cleared so that the null which readdir returns at the end of the directory can
        // be told apart from an error.
        errno = 0;
        while (dirent* ent = ::readdir(d)) {
            const std::string name = ent->d_name;
            if (name == "." || name == "..") continue;
            bool is_dir = ent->d_type == DT_DIR;
            // Some filesystems leave d_type unset. AT_SYMLINK_NOFOLLOW makes a symbolic link to a
            // directory count as a file.
            if (ent->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
            }
            names.push_back(name + (is_dir ? "/" : ""));
        }
        // errno is saved before closedir, which may change it, and restored for the caller.
        const int err = errno;
        ::closedir(d);
        errno = err;
        if (err != 0) return false;
        // Sorting makes listings compare equal whatever order readdir returns them in.
        std::sort(names.begin(), names.end());
        return true;
    }

  private:
    std::string _root;
    // Holds one descriptor per slot, with -1 for a closed slot.
    std::array<int, kSlots> _fds{};
};

// Empty when the permission bits of a stat are among those `e` allows.
std::string compare_mode(const Expect& e, const Outcome& o) {
    // Directories always pass, and so does an Expect with an empty set of modes.
    if (o.is_dir || e.modes.empty() || e.modes.count(o.mode)) return "";
    std::ostringstream s;
    // std::oct stays in effect on the stream, so the model's modes print in octal too, as in "mode
    // 600, model 644 664".
    s << "mode " << std::oct << o.mode << ", model";
    for (int m : e.modes) s << " " << m;
    return s.str();
}

// Empty when `o` is what `e` allows.
std::string compare(const Op& op, const Expect& e, const Outcome& o) {
    // A lost mount is checked first so that no rule of the Expect can accept it. judge recognizes
    // it by this exact message prefix.
    if (o.err == ENOTCONN || o.err == ECONNABORTED)
        return "the mount is gone: " + errno_name(o.err);
    if (o.err != 0) {
        // An error passes when it is the model's own, when the step may fail under faults
        // (fail_ok), or when it is listed in also_errs.
        if (o.err == e.want.err || e.fail_ok || e.also_errs.count(o.err)) return "";
        return "got " + errno_name(o.err) + ", model expects " +
               (e.want.err ? errno_name(e.want.err) + " (" + e.rule + ")" : "success");
    }
    if (e.want.err != 0) {
        // A read the model refuses still passes when its bytes are a prefix of one of the model's
        // contents. With reads {"abcdef"}, "abc" passes and "abd" does not.
        if (e.prefix_ok && is_read(op.kind)) {
            for (const auto& r : e.reads) {
                if (o.data.size() <= r.size() && r.compare(0, o.data.size(), o.data) == 0) {
                    return "";
                }
            }
            return "a read the model refuses (" + e.rule + ") gave bytes no write put there";
        }
        return "got success, model expects " + errno_name(e.want.err) + " (" + e.rule + ")";
    }
    // For an unchecked Expect, success alone is enough and nothing more is compared.
    if (e.unchecked) return "";
    switch (op.kind) {
        case Kind::Write:
        case Kind::Pwrite:
            // The kernel's second request of a write failed under faults: the first stands.
            if (e.fail_ok && o.n > 0 && o.n < e.want.n) return "";
            if (o.n != e.want.n) {
                return "wrote " + std::to_string(o.n) + " bytes, model " + std::to_string(e.want.n);
            }
            return "";
        case Kind::Read:
        case Kind::Pread:
            // Any one of the model's alternatives may match. Under faults, a strict prefix of an
            // alternative passes too.
            for (const auto& r : e.reads) {
                if (o.data == r) return "";
                // A read that met a store failure part of the way returns what it had.
                if (e.fail_ok && o.data.size() < r.size() &&
                    r.compare(0, o.data.size(), o.data) == 0) {
                    return "";
                }
            }
            // The difference is reported against the first alternative only.
            return "read " + first_difference(o.data, e.reads.empty() ? "" : e.reads.front());
        case Kind::Stat:
            if (o.is_dir != e.want.is_dir) {
                return std::string("a ") + (o.is_dir ? "directory" : "file") + ", model a " +
                       (e.want.is_dir ? "directory" : "file");
            }
            // The size must be one of e.sizes, but the message names want.size.
            if (!o.is_dir && std::find(e.sizes.begin(), e.sizes.end(), o.size) == e.sizes.end()) {
                return "size " + std::to_string(o.size) + ", model " + std::to_string(e.want.size);
            }
            return compare_mode(e, o);
        case Kind::Fstat:
            if (o.is_dir != e.want.is_dir) return "fstat type differs";
            if (o.is_dir) return "";
            // Under faults the file may hold any of the model's alternatives.
            if (e.want.size >= 0 && o.size != e.want.size &&
                std::find(e.sizes.begin(), e.sizes.end(), o.size) == e.sizes.end()) {
                return "size " + std::to_string(o.size) + ", model " + std::to_string(e.want.size);
            }
            // A negative want.nlink means the link count is not checked.
            if (e.want.nlink >= 0 && o.nlink != e.want.nlink) {
                return "nlink " + std::to_string(o.nlink) + ", model " +
                       std::to_string(e.want.nlink);
            }
            return compare_mode(e, o);
        case Kind::Readdir: {
            // Names in maybe_names are dropped from both sides, so they may appear in the listing
            // or not.
            std::vector<std::string> got, want;
            for (const auto& n : o.names) {
                if (!e.maybe_names.count(n)) got.push_back(n);
            }
            for (const auto& n : e.want.names) {
                if (!e.maybe_names.count(n)) want.push_back(n);
            }
            if (got == want) return "";
            std::string s = "listing [";
            // Names longer than 20 characters are cut to their first 8 characters followed by
            // "...".
            for (const auto& n : o.names) s += " " + (n.size() > 20 ? n.substr(0, 8) + "..." : n);
            s += " ], model [";
            for (const auto& n : e.want.names) {
                s += " " + (n.size() > 20 ? n.substr(0, 8) + "..." : n);
            }
            return s + " ]";
        }
        // Other kinds that succeeded where the model expects success pass.
        default:
            return "";
    }
}

// Every name below `root`: path -> content, directories as "path/" with empty content.
std::string walk(const std::string& root, const std::string& rel,
                 std::map<std::string, std::string>& seen) {
    // Recurses depth-first through the sorted listings and stops at the first error, returning its
    // message. An empty string means every name was read.
    std::vector<std::string> names;
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    if (!Exec::list(dir, names)) return "listing " + rel + " failed: " + errno_name(errno);
    for (const auto& n : names) {
        // list marks directories with a trailing "/", and this strips it to get the name.
        const bool is_dir = n.back() == '/';
        const std::string name = is_dir ? n.substr(0, n.size() - 1) : n;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (is_dir) {
            seen[path + "/"] = "";
            // A failure in a subdirectory ends the whole walk with that subdirectory's message.
            if (std::string err = walk(root, path, seen); !err.empty()) return err;
            continue;
        }
        const std::string full = root + "/" + path;
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "open " + path + " failed: " + errno_name(errno);
        std::string data;
        char buf[65536];
        ssize_t got;
        while ((got = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
        const int err = got < 0 ? errno : 0;
        struct stat st {};
        ::fstat(fd, &st);
        ::close(fd);
        if (err != 0) return "read " + path + " failed: " + errno_name(err);
        // The size fstat reports must equal the number of bytes read, so a size the mount reports
        // wrongly shows up even when the content is right.
        if (st.st_size != static_cast<off_t>(data.size())) {
            return "stat of " + path + " gives " + std::to_string(st.st_size) + " bytes, read " +
                   std::to_string(data.size());
        }
        seen[path] = std::move(data);
    }
    return "";
}

// Turns "a/b/" into "a/b". The model's uncertain names carry no trailing slash.
std::string strip_slash(const std::string& k) {
    return !k.empty() && k.back() == '/' ? k.substr(0, k.size() - 1) : k;
}

// Reads the integer that follows the tag in the emulator's stats text, or returns -1 when the tag
// is absent. strtoll yields 0 if no digits follow.
std::int64_t uploads_in_progress(EmulatorProcess& emulator) {
    const std::string text = emulator.stats_text();
    const std::string tag = "\"uploads_in_progress\":";
    const auto at = text.find(tag);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + tag.size(), nullptr, 10);
}

// Compares one view of the tree (the mount's or the store's) with the model.
std::string check_view(const char* what, const Model& model,
                       const std::map<std::string, std::string>& view, std::string* bad_key) {
    // Works in two passes. First, every model name that is not uncertain must be in the view with
    // one of its alternative contents. Second, every name in the view that the model lacks must be
    // uncertain and, for a file, hold bytes from the doubt pool.
    const auto expected = model.store();
    const auto pool = model.doubt_pool();
    for (const auto& [k, c] : expected) {
        if (model.is_uncertain(strip_slash(k))) continue;
        auto it = view.find(k);
        *bad_key = k;
        if (it == view.end()) return std::string(what) + ": " + k + " is missing";
        // Unknown content only has to be present.
        if (c.unknown()) continue;
        if (std::find(c.alts.begin(), c.alts.end(), it->second) == c.alts.end()) {
            // The difference is reported against the first alternative.
            return std::string(what) + ": " + k + " " +
                   first_difference(it->second, c.alts.front());
        }
    }
    for (const auto& [k, content] : view) {
        if (expected.count(k)) continue;
        *bad_key = k;
        if (!model.is_uncertain(strip_slash(k))) {
            return std::string(what) + ": " + k + " is there, the model has no such name";
        }
        // The pool holds contents that calls wrote, so an uncertain file must hold one of them
        // exactly.
        if (k.back() != '/' && !pool.count(content)) {
            return std::string(what) + ": " + k + " holds " + std::to_string(content.size()) +
                   " bytes that no call wrote";
        }
    }
    return "";
}

// Holds the state of one run: references to the mount, profile and options, which must outlive it,
// the model as it stands after committed steps, the descriptors, and the result being built.
struct Session {
    ModelMount& mount;
    const Profile& profile;
    const RunOptions& opt;
    std::string dir;
    Model model;
    Exec exec;
    std::string faults;  // rules in force
    RunResult res;
    std::int64_t uploads_before = 0;
    std::string steps_seen;  // every call with its outcome, for a fault of the model itself

    // exec is given the member dir, which is declared, and so initialized, before exec.
    Session(ModelMount& m, const Profile& p, const RunOptions& o, std::string d)
        : mount(m), profile(p), opt(o), dir(std::move(d)), model(p.model), exec(m.path(dir)) {}

    // Records the result and always returns false, so a caller can end with return stop(...).
    // issue carries the known number, or 0.
    bool stop(RunResult::Status status, std::size_t step, std::string message, int issue = 0) {
        res.status = status;
        res.step = step;
        res.message = std::move(message);
        res.issue = issue;
        return false;
    }

    // Adds to the coverage counters: one per kind and model state, one per refusing rule, and one
    // for a call that failed where the model allowed it.
    void count(const Op& op, const Expect& e, const Outcome& o) {
        const std::string state = model.state_of(op);
        if (!state.empty()) ++res.coverage[std::string(kind_name(op.kind)) + "/" + state];
        if (e.want.err != 0 && !e.rule.empty()) ++res.coverage["refused: " + e.rule];
        if (o.err != 0 && e.want.err == 0 && e.fail_ok) ++res.coverage["failed under faults"];
    }

    // Every line goes into steps_seen for the model-failure report. It is printed to stderr only
    // when TOVFS_MODEL_TRACE was set, which is checked once per process.
    void trace(const Op& op, const Expect& e, const Outcome& o) {
        static const bool on = std::getenv("TOVFS_MODEL_TRACE") != nullptr;
        const std::string line =
            "  " + describe(op) + " -> " +
            (o.err ? errno_name(o.err) : std::to_string(o.n)) + " (model " +
            (e.want.err ? errno_name(e.want.err) : std::to_string(e.want.n)) +
            (e.fail_ok ? ", may fail" : "") + ")\n";
        steps_seen += line;
        if (on) std::fputs(line.c_str(), stderr);
    }

    // Verdicts go in this order: a lost mount is kBroken, with up to 4000 characters of the
    // daemon's stderr; a difference whose known number is listed in opt.known is kKnown; anything
    // else is kDiverged.
    bool judge(const Op& op, const Expect& e, const Outcome& o, std::size_t step) {
        std::string diff = compare(op, e, o);
        if (diff.empty()) return true;
        if (diff.rfind("the mount is gone", 0) == 0) {
            return stop(RunResult::kBroken, step,
                        diff + "\n" + mount.fx().daemon_stderr().substr(0, 4000));
        }
        if (e.known != 0 && opt.known.count(e.known)) {
            return stop(RunResult::kKnown, step, describe(op) + ": " + diff, e.known);
        }
        return stop(RunResult::kDiverged, step, describe(op) + ": " + diff);
    }

    // Applies a step that ran to the model.
    void commit(const Op& op, const Expect& e, const Outcome& o) {
        // The call failed where the model expected success, so the model records the failure
        // instead of the step's effect.
        if (o.err != 0 && e.want.err == 0) {
            model.failed(op);
            return;
        }
        // A short success, such as 4096 of 8192 bytes, is stepped as a write of o.n bytes on a
        // copy of the Op, then marked failed.
        if ((op.kind == Kind::Write || op.kind == Kind::Pwrite) && o.err == 0 && o.n < e.want.n) {
            // A short write under faults: its first bytes were written (the same pattern).
            Op part = op;
            part.len = o.n;
            (void)model.step(part);
            model.failed(op);
            return;
        }
        // The position is taken before step, which moves it by the model's count rather than the
        // real one.
        const std::int64_t pos = model.slot_open(op.slot) ? model.fd(op.slot)->pos : 0;
        (void)model.step(op);
        // A short read, or one the model refuses that the kernel served from its cache.
        if (op.kind == Kind::Read && o.err == 0 && (o.n != e.want.n || e.want.err != 0))
            model.set_pos(op.slot, pos + o.n);
    }

    bool single(const Op& op) {
        // The step index is the number of ops recorded before this one.
        const std::size_t step = res.ops.size();
        res.ops.push_back(op);
        // The op ran alone, so with_next is cleared in the record and a replay of res.ops runs it
        // alone too.
        res.ops.back().with_next = false;
        // These two kinds are traced here, while other() traces its own kinds.
        if (op.kind == Kind::Remount || op.kind == Kind::Faults) trace(op, Expect{}, Outcome{});
        if (op.kind == Kind::Remount) return remount(step);
        if (op.kind == Kind::OtherPut || op.kind == Kind::OtherDelete) return other(op, step);
        if (op.kind == Kind::Faults) {
            // An empty rule string clears the faults. The rules are kept so remount can restore
            // them.
            faults = op.faults;
            const bool ok = faults.empty() ? mount.fx().emulator().clear_faults()
                                           : mount.fx().emulator().set_faults(faults);
            if (!ok) return stop(RunResult::kBroken, step, "the emulator refused " + faults);
            return true;
        }
        // Only a copy is stepped to get the Expect. The session's model changes in commit, after
        // judge accepts the outcome.
        Model trial = model;
        const Expect e = trial.step(op);
        const Outcome o = exec.run(op);
        ++res.calls;
        trace(op, e, o);
        count(op, e, o);
        if (!judge(op, e, o, step)) return false;
        commit(op, e, o);
        return true;
    }

    bool pair(const Op& a, const Op& b) {
        const std::size_t step = res.ops.size();
        res.ops.push_back(a);
        res.ops.push_back(b);
        Model trial = model;
        // Both expectations come from one trial model, stepped with a and then b, and the commits
        // follow the same order.
        const Expect ea = trial.step(a);
        const Expect eb = trial.step(b);
        Outcome oa, ob;
        // a runs on a new thread while b runs on this one. join happens before anything reads oa.
        std::thread other([&] { oa = exec.run(a); });
        ob = exec.run(b);
        other.join();
        res.calls += 2;
        trace(a, ea, oa);
        trace(b, eb, ob);
        ++res.coverage["pairs on two threads"];
        // b is judged only when a passed. Its step index is one past a's.
        if (!judge(a, ea, oa, step) || !judge(b, eb, ob, step + 1)) return false;
        commit(a, ea, oa);
        commit(b, eb, ob);
        return true;
    }

    // Another client changes the store; every cache of the mount expires before the next step.
    // A replacement keeps the object's user metadata (its stored mode, owner and time), as a
    // tool that copies them does: of the same size, only its entity tag tells it apart.
    bool other(const Op& op, std::size_t step) {
        // The store key is the run's directory joined with the op's path.
        trace(op, Expect{}, Outcome{});
        MountFixture& fx = mount.fx();
        const std::string key = dir + "/" + op.path;
        bool done;
        if (op.kind == Kind::OtherPut) {
            // The current user metadata is read first and passed to put. For a missing object, an
            // empty value is used.
            const auto meta = head_user_meta(fx.emulator(), fx.bucket(), key);
            done = fx.put(key, pattern(op.seed, op.len), meta.value_or(decltype(meta)::value_type{}));
        } else {
            done = delete_object(fx.emulator(), fx.bucket(), key);
        }
        if (!done) return stop(RunResult::kBroken, step, "the other client failed: " + describe(op));
        ++res.coverage[kind_name(op.kind)];
        // Waits kOtherClientWaitMs before going on, so that the mount's caches expire before the
        // next step.
        std::this_thread::sleep_for(std::chrono::milliseconds(kOtherClientWaitMs));
        (void)model.step(op);
        return true;
    }

    // Closes every descriptor, mounts again (or not), and compares the whole tree.
    bool remount(std::size_t step) {
        // Each open slot is closed through the usual path of trial, run, judge and commit, so a
        // failing close is judged like any other call.
        for (int s = 0; s < kSlots; ++s) {
            if (!model.slot_open(s)) continue;
            Op close;
            close.kind = Kind::Close;
            close.slot = s;
            Model trial = model;
            const Expect e = trial.step(close);
            const Outcome o = exec.run(close);
            ++res.calls;
            trace(close, e, o);
            if (!judge(close, e, o, step)) return false;
            commit(close, e, o);
        }
        model.settle();
        EmulatorProcess& emu = mount.fx().emulator();
        // Fault rules are lifted while the store is read and compared, and set again only when the
        // check passes.
        if (!faults.empty()) emu.clear_faults();
        std::map<std::string, std::string> stored;
        std::string store_diff;
        std::string store_key;
        std::string mount_key;
        // A file opened more than once may be stored by the release after close(2).
        for (int i = 0; i < 40; ++i) {
            store_diff = store_view(stored);
            if (store_diff.empty()) store_diff = check_view("store", model, stored, &store_key);
            if (store_diff.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Mounting again happens only when opt.remount asks for it. Otherwise the same mount is
        // walked.
        if (opt.remount && !mount.remount()) {
            return stop(RunResult::kBroken, step,
                        "mounting again failed: " + mount.fx().daemon_stderr().substr(0, 4000));
        }
        // The unmount waited for the last releases: the store as it is now is the one to judge.
        store_diff = store_view(stored);
        if (store_diff.empty()) store_diff = check_view("store", model, stored, &store_key);
        std::map<std::string, std::string> seen;
        // The mount's tree is checked first, then the store's, then each file on the mount against
        // its stored bytes.
        if (std::string err = walk(mount.path(dir), "", seen); !err.empty()) {
            return judge_tree(step, "mount: " + err);
        }
        if (std::string diff = check_view("mount", model, seen, &mount_key); !diff.empty()) {
            return judge_tree(step, diff, mount_key);
        }
        if (!store_diff.empty()) return judge_tree(step, store_diff, store_key);
        // Only files are compared with the store. Directory entries end in "/" and carry no
        // content.
        for (const auto& [k, content] : seen) {
            if (k.back() == '/') continue;
            // Without a remount the daemon may still hold what a failed upload left in doubt.
            if (!opt.remount && model.is_uncertain(k)) continue;
            auto it = stored.find(k);
            if (it == stored.end() || it->second != content) {
                return judge_tree(step, "the mount shows " + k + " other than the store holds");
            }
        }
        // Checked only for profiles without faults, against the count taken when the run began.
        // The wait applies only when there was no remount.
        if (!profile.model.faults) {
            // Without an unmount, a release after close(2) may still be aborting an upload that
            // nothing will complete (that of a file unlinked while open, say).
            std::int64_t left = uploads_in_progress(emu) - uploads_before;
            for (int i = 0; i < 40 && left > 0 && !opt.remount; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                left = uploads_in_progress(emu) - uploads_before;
            }
            if (left > 0) {
                return judge_tree(step,
                                  std::to_string(left) + " multipart uploads left in progress");
            }
        }
        // Names the model left uncertain take whatever the mount showed.
        if (!model.uncertain().empty()) model.adopt(seen);
        if (!faults.empty()) emu.set_faults(faults);
        return true;
    }

    // key is the name check_view failed on. An empty key comes from a failure that names none.
    bool judge_tree(std::size_t step, const std::string& diff, const std::string& key = "") {
        // A file whose stored bytes rely on an unfinished fix.
        if (const Model::File* f = model.file_at(key);
            f && f->stored_known && opt.known.count(f->stored_known)) {
            return stop(RunResult::kKnown, step, "remount: " + diff, f->stored_known);
        }
        return stop(RunResult::kDiverged, step, "remount: " + diff);
    }

    std::string store_view(std::map<std::string, std::string>& out) {
        EmulatorProcess& emu = mount.fx().emulator();
        const std::string bucket = mount.fx().bucket();
        // Without an unmount a release may delete an object (that of a file unlinked while
        // open) between the listing and the read: the view is then taken again.
        std::string failed;
        // Takes up to 5 attempts, 50 ms apart. A listing failure ends the view at once, while a
        // failed read retries the whole view.
        for (int attempt = 0; attempt < 5; ++attempt) {
            out.clear();
            failed.clear();
            auto keys = list_keys(emu, bucket, dir + "/");
            if (!keys) return "store: listing failed";
            for (const auto& k : *keys) {
                // Keys are made relative to the run's directory by dropping its "dir/" prefix. The
                // prefix key itself gives an empty name and is skipped.
                const std::string rel = k.substr(dir.size() + 1);
                if (rel.empty()) continue;
                auto data = get_object(emu, bucket, k);
                if (!data) {
                    failed = "store: reading " + k + " failed";
                    break;
                }
                out[rel] = std::move(*data);
            }
            if (failed.empty()) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return failed;
    }
};

// Draws ops until the source returns none or a step stops the run. It returns false when a step
// stopped.
bool run_steps(Session& s, const std::function<std::optional<Op>(const Model&)>& source) {
    bool going = true;
    while (going) {
        std::optional<Op> op = source(s.model);
        if (!op) break;
        // An op the model finds inapplicable is dropped without trace or record.
        if (!s.model.applicable(*op)) continue;
        if (op->with_next) {
            // The second op is drawn before it is known whether the two can pair.
            std::optional<Op> second = source(s.model);
            Model after = s.model;
            // They pair only when a second op exists, is not of a kind that runs alone, and still
            // applies on a copy of the model stepped with the first.
            if (second && !runs_alone(second->kind) &&
                (after.step(*op), after.applicable(*second))) {
                going = s.pair(*op, *second);
                continue;
            }
            // Otherwise both run alone in order. The second is checked again against the model as
            // the first left it.
            going = s.single(*op);
            if (going && second && s.model.applicable(*second)) going = s.single(*second);
            continue;
        }
        going = s.single(*op);
    }
    return going;
}

RunResult run_core(ModelMount& mount, const Profile& profile, const std::string& dir,
                   const std::function<std::optional<Op>(const Model&)>& source,
                   const RunOptions& opt) {
    // Faults are cleared and the emulator's count of uploads in progress is taken as the baseline
    // for remount's check.
    Session s(mount, profile, opt, dir);
    mount.fx().emulator().clear_faults();
    s.uploads_before = uploads_in_progress(mount.fx().emulator());
    // The run's directory must be new: if it already exists, mkdir fails with EEXIST and the run
    // is kBroken at step 0.
    if (::mkdir(mount.path(dir).c_str(), 0755) != 0) {
        s.stop(RunResult::kBroken, 0, "mkdir " + dir + ": " + errno_name(errno));
        return s.res;
    }
    try {
        // When every step passed, a final Remount compares the whole tree. Its op is popped from
        // res.ops, so the record holds only what the source gave.
        if (run_steps(s, source)) {
            Op final_check;
            final_check.kind = Kind::Remount;
            s.single(final_check);
            s.res.ops.pop_back();
        }
    } catch (const std::exception& e) {
        // A fault of the model (or of the generator reading it): the calls that led there, with
        // what the mount answered, are what it takes to find it.
        s.stop(RunResult::kDiverged, s.res.ops.size(),
               std::string("the model failed: ") + e.what() + "\ncalls so far:\n" + s.steps_seen);
    }
    // Descriptors are closed and faults cleared whatever the outcome. A broken run mounts again,
    // so the next run starts on a working mount.
    s.exec.close_all();
    mount.fx().emulator().clear_faults();
    if (s.res.status == RunResult::kBroken) mount.remount();
    return s.res;
}

}  // namespace

ModelMount::ModelMount(const Profile& profile) : _profile(profile) {
    ::umask(022);  // the model's files are created 0644
    // Setting TOVFS_MODEL_DEBUG turns on the daemon's debug log.
    if (std::getenv("TOVFS_MODEL_DEBUG")) _profile.options.push_back("tov.fs.log.level=debug");
    // Every mount of this ModelMount reads through the same cache directory.
    if (_profile.disk_cache) _profile.options.push_back("tov.fs.cache_dir=" + _cache.str());
    // _ok holds only when the emulator is up and the first mount succeeded.
    _ok = _fx.emulator().ok() && _fx.mount(_fx.bucket(), _profile.options);
}

std::string ModelMount::error() {
    // Returns the emulator's error when the emulator failed, and the daemon's stderr otherwise.
    return _fx.emulator().ok() ? _fx.daemon_stderr() : _fx.emulator().error();
}

// Unmounts, then mounts again with the same options. _ok follows the result.
bool ModelMount::remount() {
    _fx.unmount();
    _ok = _fx.mount(_fx.bucket(), _profile.options);
    return _ok;
}

// The daemon is looked up from the mount path.
pid_t ModelMount::daemon_pid() const { return find_daemon_pid(_fx.path()); }

RunResult replay(ModelMount& mount, const Profile& profile, const std::string& dir,
                 const std::vector<Op>& ops, const RunOptions& options) {
    // i is captured by reference and advances once per op handed out. The recorded with_next flags
    // make pairs form again as in the run that recorded them.
    std::size_t i = 0;
    return run_core(
        mount, profile, dir,
        [&](const Model&) -> std::optional<Op> {
            if (i >= ops.size()) return std::nullopt;
            return ops[i++];
        },
        options);
}

RunResult generate(ModelMount& mount, const Profile& profile, const std::string& dir,
                   std::uint64_t seed, int length, const GenOptions& gen,
                   const RunOptions& options) {
    Generator g(seed, gen, profile.model);
    // Gives this rng a stream of its own, derived from the seed, apart from the generator's.
    std::mt19937_64 rng(seed ^ 0x5eed);
    int produced = 0;
    bool paired = false;
    // Steps where the model relies on a fix not yet merged end the sequence as known; most are
    // left out, so that the rest of the sequence still tests something.
    auto relies_on_known = [&](const Model& m, const Op& op) {
        if (!m.applicable(op)) return false;
        Model trial = m;
        const Expect e = trial.step(op);
        return e.known != 0 && options.known.count(e.known) &&
               std::uniform_real_distribution<double>(0, 1)(rng) > gen.keep_known;
    };
    return run_core(
        mount, profile, dir,
        [&](const Model& m) -> std::optional<Op> {
            // produced counts every op handed out, including the second of a pair, against length.
            // Rejected draws do not count.
            if (produced >= length) return std::nullopt;
            ++produced;
            // The second step of a pair goes with the first whatever it relies on.
            if (paired) {
                paired = false;
                return g.next(m);
            }
            // Tries up to 20 draws. The first of a pair is never filtered, and every other draw
            // passes only if it does not rely on a listed known number.
            for (int tries = 0; tries < 20; ++tries) {
                Op op = g.next(m);
                paired = op.with_next;
                if (op.with_next || !relies_on_known(m, op)) return op;
            }
            // After 20 rejected draws, one more is returned without the filter.
            return g.next(m);
        },
        options);
}

}  // namespace zarvo::tov::test::fsmodel
