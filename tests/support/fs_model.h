// Reference model of a mounted tree for the model-based end-to-end test: directories, files with
// their bytes, open descriptors, and the rules of docs/LIMITATIONS.md on which calls the mount
// accepts and what it stores. Pure computation without I/O; a step is tried on a copy of the model
// and kept once the mount agreed. Used from one thread at a time.
//
// Each step yields an expectation: the result the mount must give, or, where the store may fail
// (fault mode), the results it may give. Rules that depend on a fix not yet on the main line carry
// that issue's number, so that a divergence there is reported as known rather than as a fault.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zarvo::tov::test::fsmodel {

// Issues whose fixes the model expects (see KnownIssues in model_runner.h).
inline constexpr int kIssuePosixNames = 17;   // rename onto a full dir, unlinked open files, names
inline constexpr int kIssueWriteFaults = 18;  // refused writes poison later ones; append faults
inline constexpr int kIssueStoreWord = 24;    // late answers, odd names and keys
inline constexpr int kIssueSharedFlush = 25;  // a FLUSH of a shared descriptor ends the upload
// Divergences this model found that have no issue of their own yet (numbered 19xx after the
// issue that asked for the model).
inline constexpr int kFindingNewFileListed = 1901;    // a created file still open is not listed
inline constexpr int kFindingTruncReadHandle = 1902;  // truncate to 0 refused on a read handle
inline constexpr int kFindingTruncIgnored = 1903;     // O_TRUNC ignored beside a read handle
inline constexpr int kFindingRmdirUnstored = 1904;    // rmdir ignores files not yet stored
inline constexpr int kFindingLargeRwRead = 1905;      // a read ends writes of a large O_RDWR file
inline constexpr int kFindingWindowFlush = 1906;      // another close sends the last part unpadded
inline constexpr int kFindingAppendOpenRace = 1907;   // append mode: a file just closed gets ENOENT
inline constexpr int kFindingUploadOldKey = 1908;     // a renamed stream completes at its old key
inline constexpr int kFindingFailedLoad = 1909;       // a failed image load serves stale bytes
inline constexpr int kFindingWindowRefusal = 1910;    // a refused window write pushes a part out
inline constexpr int kFindingTruncLost = 1911;        // truncate during the release is lost
inline constexpr int kFindingAppendHandle = 1912;     // faults: appendable object, ordinary handle
inline constexpr int kFindingUnlinkedGone = 1913;     // an unlinked open file's object went early

inline constexpr int kSlots = 6;  // descriptors a sequence can hold open at once

enum class Kind {
    Open,
    Close,
    Write,  // write(2) at the descriptor's position
    Pwrite,
    Read,  // read(2) at the descriptor's position
    Pread,
    Ftruncate,
    Truncate,
    Fsync,
    Fstat,
    Stat,
    Mkdir,
    Rmdir,
    Unlink,
    Rename,
    Readdir,
    Chmod,    // chmod(2) of a path, or fchmod(2) of a descriptor when slot is set
    Remount,  // close every descriptor, unmount, mount, compare the tree and the store
    Faults,   // replace the store's fault rules (empty: none)
    // Another client of the store stores pattern(seed, len) at a file's name, or deletes its
    // object, and then meta_expires passes (kOtherClientWait): every call after it sees the
    // change, as docs/LIMITATIONS.md promises. Only names no descriptor holds.
    OtherPut,
    OtherDelete,
};

// How long the runner waits after another client's change: longer than the meta_expires of the
// profile that makes such changes (1 s), so that every cache of the mount has expired.
inline constexpr int kOtherClientWaitMs = 1500;

struct Op {
    Kind kind = Kind::Stat;
    bool with_next = false;  // runs at the same time as the next step, on a second thread
    int slot = -1;           // descriptor slot
    std::string path;        // relative to the sequence's directory
    std::string path2;       // rename destination
    int flags = 0;           // open flags
    std::int64_t off = 0;    // offset, truncation length
    std::int64_t len = 0;    // bytes to write or read
    std::uint32_t seed = 0;  // content of a write: pattern(seed, len)
    int mode = 0;            // chmod: permission bits
    std::string faults;      // JSON rules of a Faults step
};

// What a call gave.
struct Outcome {
    int err = 0;                     // errno; 0 on success
    std::int64_t n = 0;              // bytes written or read
    std::string data;                // bytes read
    std::vector<std::string> names;  // listing, sorted, directories with a trailing "/"
    std::int64_t size = -1;          // stat: size
    bool is_dir = false;             // stat: a directory
    std::int64_t nlink = -1;         // fstat: link count
    int mode = -1;                   // stat, fstat: permission bits
};

// What the mount must give for one step.
struct Expect {
    Outcome want;
    std::vector<std::string> reads;     // acceptable bytes of a read, one per candidate
    std::vector<std::int64_t> sizes;    // acceptable sizes of a stat
    std::set<int> modes;                // acceptable permission bits of a stat (empty: any)
    std::set<int> also_errs;            // errnos the call may give besides want.err
    std::set<std::string> maybe_names;  // listing entries that may or may not appear
    bool unchecked = false;             // nothing to compare (content unknown)
    bool fail_ok = false;               // any error is acceptable (store faults)
    bool prefix_ok = false;             // a refused read may be served in part by the
                                        // kernel's page cache: an error or a correct prefix
    int known = 0;                      // issue whose fix this expectation relies on
    std::string rule;                   // the rule that decided, for reports
};

struct Config {
    std::int64_t part_size = 1 << 20;  // tov.sdk.multipart_size
    std::int64_t max_mem = 256 << 10;  // tov.fs.max_mem_file_size
    int window = 0;                    // tov.fs.write_ahead_window
    bool append_auto = false;          // tov.fs.append_mode=auto
    bool direct_io = false;            // tov.fs.direct_io
    bool faults = false;               // the store may fail: calls may fail with any error
    bool shared = false;               // allow_other: the kernel checks the stored modes
};

// The possible contents of a file; several only when a call that might have taken effect failed.
struct Content {
    std::vector<std::string> alts;  // empty: unknown
    static Content of(std::string s) { return Content{{std::move(s)}}; }
    bool unknown() const { return alts.empty(); }
    void merge(const Content& other);
};

// Bytes of a write: a function of the seed that a reproduction script computes the same way.
std::string pattern(std::uint32_t seed, std::int64_t n);
// One line per step ("pwrite fd=0 off=5 len=3 seed=7"), and back.
std::string describe(const Op& op);
std::optional<Op> parse_op(const std::string& line);
const char* kind_name(Kind kind);

class Model {
  public:
    // How the mount holds an open file (shared by every descriptor of it).
    enum class Handle {
        None,     // not open
        Fresh,    // open, the stored bytes not loaded, nothing written yet
        Mem,      // the whole file in memory: writes anywhere
        Stream,   // a sequential upload: writes at the end only
        Window,   // parts written out of order within the window
        LargeRO,  // above the memory limit, opened for reading
        LargeRW,  // above the memory limit, opened for reading and writing, not yet edited
        LargeWO,  // above the memory limit, opened for writing only: writes are refused
        Append,   // an appendable object
    };

    struct File {
        Content stored;  // the object at the file's key (meaningless once unlinked)
        bool appendable = false;
        bool in_store = true;  // an object exists (a new file becomes one at its first close)
        int opens = 0;
        bool multi_open = false;  // more than one descriptor since the handle was made
        Handle h = Handle::None;
        Content staged;  // what the open file holds
        bool dirty = false;
        bool written = false;  // a write or size change since the handle was made: the close of
                               // the only descriptor stores it and reports; else the release
        bool release_pending = false;  // closed, and the release after close(2) stores it
        bool unlinked = false;
        std::string unlinked_path;  // its name when unlinked: the last close deletes that object
        bool faulted = false;             // a call on it failed under store faults
        int known = 0;                    // an issue whose fix the rest of this open relies on
        int store_known = 0;              // ... that what the last close stores relies on
        int stored_known = 0;             // ... that `stored` relies on
        std::set<std::int64_t> win_open;  // window parts held, by number from 1
        std::set<std::int64_t> win_sent;  // window parts already uploaded
        // Permission bits stat shows and those the object stores (several when a chmod may or
        // may not have been stored). Files are created 0644 (mode 0644, umask 022).
        std::set<int> mode{0644};
        std::set<int> stored_mode{0644};
    };
    struct Entry {
        bool dir = false;
        int file = -1;
    };
    struct Fd {
        int file = -1;
        bool dir = false;
        int acc = 0;  // O_RDONLY, O_WRONLY or O_RDWR
        bool append = false;
        bool direct = false;  // direct_io: every read and write reaches the daemon as one request
        std::int64_t pos = 0;
    };

    explicit Model(Config cfg) : _cfg(cfg) {}
    static const char* handle_name(Handle h);
    // What a step meets, for the coverage summary: the open file's state, else "".
    std::string state_of(const Op& op) const;

    const Config& config() const { return _cfg; }
    // Applies `op` and returns what the mount must answer. On a copy: keep it when they agreed.
    Expect step(const Op& op);
    // The call failed under store faults where the model expected success: record what may or
    // may not have happened instead of step()'s effect (call on the model from before step()).
    void failed(const Op& op);

    // Whether the step can run at all (its slot open or free as needed, its names certain).
    bool applicable(const Op& op) const;
    bool slot_open(int slot) const { return slot >= 0 && slot < kSlots && _fds[slot].has_value(); }
    std::optional<Fd> fd(int slot) const { return _fds[slot]; }
    const File* file_at(const std::string& path) const;
    const File& file(int id) const { return _files.at(id); }
    const std::map<std::string, Entry>& tree() const { return _tree; }
    bool is_uncertain(const std::string& path) const;
    const std::set<std::string>& uncertain() const { return _uncertain; }
    std::int64_t size_of(const File& f) const;

    // Expected store content below the sequence's directory: relative key -> possible contents
    // (directories as "path/" with empty content). Only meaningful with every descriptor closed.
    std::map<std::string, Content> store() const;
    // After a remount with names in doubt: take the tree the mount showed for those names
    // (path -> content, directories with a trailing "/"), and forget the doubts.
    void adopt(const std::map<std::string, std::string>& seen);
    // Contents a name in doubt may hold: whatever any file held before or after a failed call.
    std::set<std::string> doubt_pool() const;
    // Every descriptor is closed and the releases are done: every file has its object.
    void settle();
    // The descriptor's position after a read the kernel served in part.
    void set_pos(int slot, std::int64_t pos) { _fds[slot]->pos = pos; }

  private:
    Expect open(const Op& op);
    Expect close(int slot);
    Expect write(int slot, std::int64_t off, const std::string& data, bool at_pos, bool split);
    Expect write_request(File& f, const Fd& fd, std::int64_t off, const std::string& data);
    bool same_either_way(const Op& op) const;
    Expect read(int slot, std::int64_t off, std::int64_t len, bool at_pos);
    Expect truncate(File& f, std::int64_t len, bool by_path);
    Expect rename(const std::string& src, const std::string& dst);
    Expect remove(const std::string& path, bool dir);
    Expect mkdir(const std::string& path);
    Expect stat(const std::string& path);
    Expect readdir(const std::string& path);
    Expect chmod(const Op& op);
    // Another client's change (fs_model_others.cpp).
    bool other_applicable(const Op& op) const;
    Expect other_put(const std::string& path, const std::string& data);
    Expect other_delete(const std::string& path);

    // 0 when every ancestor of `path` is a directory, else ENOENT or ENOTDIR.
    int parent_err(const std::string& path) const;
    bool has_children(const std::string& dir) const;
    std::int64_t staged_size(const File& f) const;
    // The permission bits a stat of f may show; empty when they are not checked.
    std::set<int> shown_modes(const File& f) const;
    void write_window(File& f, std::int64_t off, const std::string& data, Expect& e);
    void open_handle(File& f, int acc, bool trunc);
    void mark_uncertain(const std::string& path);
    std::string path_of(int id) const;
    void note_doubt(const std::string& path);
    // Unlinked open files named path (self) or below it lost their objects already.
    void forget_unlinked_below(const std::string& path, bool self);

    Config _cfg;
    std::map<std::string, Entry> _tree;  // relative path -> entry; the root is implicit
    std::map<int, File> _files;
    int _next_file = 1;
    std::array<std::optional<Fd>, kSlots> _fds;
    std::set<std::string> _uncertain;  // names (with their subtrees) whose state is in doubt
    std::set<std::string> _doubt;      // contents the names in doubt may hold
};

}  // namespace zarvo::tov::test::fsmodel
