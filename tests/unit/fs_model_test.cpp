// The reference model of the model-based end-to-end test, on its own: its rules must say what
// docs/LIMITATIONS.md says, or the end-to-end test checks the mount against the wrong thing.
#include "support/fs_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/model_runner.h"

namespace zarvo::tov::test::fsmodel {
namespace {

constexpr std::int64_t kLimit = 256 << 10;

Op open_op(int slot, const std::string& path, int flags) {
    Op op;
    op.kind = Kind::Open;
    op.slot = slot;
    op.path = path;
    op.flags = flags;
    return op;
}

Op pwrite_op(int slot, std::int64_t off, std::int64_t len, std::uint32_t seed = 7) {
    Op op;
    op.kind = Kind::Pwrite;
    op.slot = slot;
    op.off = off;
    op.len = len;
    op.seed = seed;
    return op;
}

Op path_op(Kind kind, const std::string& path, const std::string& to = "") {
    Op op;
    op.kind = kind;
    op.path = path;
    op.path2 = to;
    return op;
}

Op slot_op(Kind kind, int slot, std::int64_t off = 0, std::int64_t len = 0) {
    Op op;
    op.kind = kind;
    op.slot = slot;
    op.off = off;
    op.len = len;
    return op;
}

Config direct() {
    Config cfg;
    cfg.direct_io = true;
    return cfg;
}

TEST(FsModelTest, MemoryFilesStreamsAndTheirRefusals) {
    Model m(direct());
    ASSERT_EQ(m.step(open_op(0, "f", O_RDWR | O_CREAT)).want.err, 0);
    EXPECT_EQ(m.step(pwrite_op(0, 100, 10)).want.n, 10);  // a hole before it
    EXPECT_EQ(m.step(pwrite_op(0, 0, 5)).want.n, 5);      // anywhere in memory
    const Expect hole = m.step(slot_op(Kind::Pread, 0, 0, 110));
    EXPECT_EQ(hole.want.data, pattern(7, 5) + std::string(95, '\0') + pattern(7, 10));
    // Past the limit, but not at the end: refused, and nothing changes.
    EXPECT_EQ(m.step(pwrite_op(0, 50, kLimit)).want.err, EINVAL);
    EXPECT_EQ(m.size_of(*m.file_at("f")), 110);
    // At the end the file becomes a stream, which then takes writes at its end only.
    EXPECT_EQ(m.step(pwrite_op(0, 110, kLimit)).want.n, kLimit);
    EXPECT_EQ(m.step(pwrite_op(0, 0, 1)).want.err, EINVAL);
    EXPECT_EQ(m.step(pwrite_op(0, 110 + kLimit, 3)).want.n, 3);
    EXPECT_EQ(m.step(slot_op(Kind::Pread, 0, 0, 10)).want.err, EBADF);
    EXPECT_EQ(m.step(slot_op(Kind::Ftruncate, 0, 5)).want.err, EOPNOTSUPP);
    EXPECT_EQ(m.step(slot_op(Kind::Close, 0)).want.err, 0);
    EXPECT_EQ(m.store().at("f").alts.front().size(), static_cast<size_t>(113 + kLimit));
}

TEST(FsModelTest, AppendableObjectsGrowAtTheirEndOnly) {
    Config cfg = direct();
    cfg.append_auto = true;
    Model m(cfg);
    ASSERT_EQ(m.step(open_op(0, "log", O_WRONLY | O_CREAT | O_APPEND)).want.err, 0);
    ASSERT_EQ(m.step(open_op(1, "log", O_WRONLY)).want.err, 0);
    EXPECT_EQ(m.step(pwrite_op(0, 1000, 4)).want.n, 4);  // O_APPEND: at the end whatever the offset
    EXPECT_EQ(m.step(pwrite_op(1, 0, 4)).want.err, ESPIPE);
    EXPECT_EQ(m.step(pwrite_op(1, 4, 4)).want.n, 4);
    EXPECT_EQ(m.size_of(*m.file_at("log")), 8);
}

// Truncating an open appendable file to 0 is refused; under store faults the open may have
// taken the object for an ordinary file, which takes it: the model says so.
TEST(FsModelTest, TruncatingAnOpenAppendableIsKnownToSucceedUnderFaults) {
    for (bool faults : {false, true}) {
        Config cfg = direct();
        cfg.append_auto = true;
        cfg.faults = faults;
        Model m(cfg);
        ASSERT_EQ(m.step(open_op(0, "log", O_WRONLY | O_CREAT | O_APPEND)).want.err, 0);
        ASSERT_EQ(m.step(pwrite_op(0, 0, 4)).want.n, 4);
        const Expect e = m.step(path_op(Kind::Truncate, "log"));
        EXPECT_EQ(e.want.err, EINVAL);
        EXPECT_EQ(e.known, faults ? kFindingAppendHandle : 0) << faults;
    }
}

TEST(FsModelTest, RenameRules) {
    struct Case {
        std::string src;
        std::string dst;
        int err;
        int known;
    };
    const std::vector<Case> cases = {
        {"missing", "x", ENOENT, 0},
        {"d", "d/sub/x", EINVAL, 0},              // into its own subtree
        {"d/sub", "d", ENOTEMPTY, 0},             // onto its own ancestor
        {"d", "f", ENOTDIR, 0},                   // a directory onto a file
        {"f", "e", EISDIR, 0},                    // a file onto a directory
        {"e", "d", ENOTEMPTY, kIssuePosixNames},  // onto a directory with entries
        {"g", "open", EBUSY, 0},                  // onto a file open in the mount
        {"f", "f", 0, 0},
        {"f", std::string(256, 'n'), ENAMETOOLONG, kIssuePosixNames},
        {"e", "d2", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dst.substr(0, 20));
        Model m(direct());
        for (const char* dir : {"d", "d/sub", "e"}) m.step(path_op(Kind::Mkdir, dir));
        for (const char* file : {"f", "g", "open"}) {
            m.step(open_op(0, file, O_WRONLY | O_CREAT));
            if (std::string(file) != "open") m.step(slot_op(Kind::Close, 0));
        }
        const Expect e = m.step(path_op(Kind::Rename, c.src, c.dst));
        EXPECT_EQ(e.want.err, c.err) << e.rule;
        EXPECT_EQ(e.known, c.known);
    }
}

TEST(FsModelTest, UnlinkedOpenFileKeepsItsBytesAndIsNotStored) {
    Model m(direct());
    m.step(open_op(0, "f", O_RDWR | O_CREAT));
    m.step(pwrite_op(0, 0, 20));
    EXPECT_EQ(m.step(path_op(Kind::Unlink, "f")).known, kIssuePosixNames);
    EXPECT_EQ(m.step(path_op(Kind::Stat, "f")).want.err, ENOENT);
    const Expect read = m.step(slot_op(Kind::Pread, 0, 0, 20));
    EXPECT_EQ(read.want.data, pattern(7, 20));
    EXPECT_EQ(read.known, kIssuePosixNames);
    const Expect st = m.step(slot_op(Kind::Fstat, 0));
    EXPECT_EQ(st.want.nlink, 0);
    EXPECT_EQ(m.step(slot_op(Kind::Close, 0)).want.err, 0);
    EXPECT_TRUE(m.store().empty());
}

// Under store faults the last close of an unlinked file may fail to delete its object. An
// appendable object also took the appends made after the unlink, so its name may come back with
// any of the contents the file had since then.
TEST(FsModelTest, UnlinkedAppendableFileMayLeaveWhatItAppendedUnderFaults) {
    Config cfg = direct();
    cfg.append_auto = true;
    cfg.faults = true;
    Model m(cfg);
    ASSERT_EQ(m.step(open_op(1, "b", O_RDWR | O_CREAT | O_EXCL | O_APPEND)).want.err, 0);
    ASSERT_EQ(m.step(open_op(0, "b", O_RDONLY)).want.err, 0);
    ASSERT_EQ(m.step(pwrite_op(1, 0, 31)).want.n, 31);
    ASSERT_EQ(m.step(path_op(Kind::Unlink, "b")).want.err, 0);
    Op more = slot_op(Kind::Write, 1, 0, 97);
    more.seed = 9;
    ASSERT_EQ(m.step(more).want.n, 97);
    m.step(slot_op(Kind::Close, 1));
    m.step(slot_op(Kind::Close, 0));
    EXPECT_TRUE(m.is_uncertain("b"));
    const auto pool = m.doubt_pool();
    EXPECT_TRUE(pool.count(pattern(7, 31)));
    EXPECT_TRUE(pool.count(pattern(7, 31) + pattern(9, 97)));
}

TEST(FsModelTest, WindowPartsPushedOutTakeNoMoreWrites) {
    Config cfg = direct();
    cfg.window = 2;
    Model m(cfg);
    const std::int64_t part = cfg.part_size;
    m.step(open_op(0, "w", O_WRONLY | O_CREAT));
    EXPECT_EQ(m.step(pwrite_op(0, 0, 10)).want.n, 10);         // in memory
    EXPECT_EQ(m.step(pwrite_op(0, 2 * part, 10)).want.n, 10);  // window: parts 1, 3
    EXPECT_EQ(m.step(pwrite_op(0, part, 10)).want.n, 10);      // part 1 leaves
    EXPECT_EQ(m.step(pwrite_op(0, 5, 10)).want.err, ENOMEM);   // into part 1
    EXPECT_EQ(m.step(pwrite_op(0, 2 * part + 10, 10)).want.n, 10);
    m.step(slot_op(Kind::Close, 0));
    const std::string stored = m.store().at("w").alts.front();
    EXPECT_EQ(stored.size(), static_cast<size_t>(2 * part + 20));
    EXPECT_EQ(stored.substr(static_cast<size_t>(part), 10), pattern(7, 10));
}

Op chmod_op(const std::string& path, int slot, int mode) {
    Op op;
    op.kind = Kind::Chmod;
    op.path = path;
    op.slot = slot;
    op.mode = mode;
    return op;
}

// A mode given while the file's upload is to come is stored with it, on every mount; a stored
// file's mode changes on no mount, and a shared one says so with EPERM (the same mode is fine).
// A file whose release stores it after close(2) is stored by then, unless the store fails.
TEST(FsModelTest, ChmodIsStoredWithAnUploadToComeOrRefusedOnASharedMount) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "not shared");
        Config cfg = direct();
        cfg.shared = shared;
        Model m(cfg);
        ASSERT_EQ(m.step(open_op(0, "f", O_WRONLY | O_CREAT)).want.err, 0);
        ASSERT_EQ(m.step(pwrite_op(0, 0, 10)).want.n, 10);
        EXPECT_EQ(m.step(chmod_op("", 0, 0600)).want.err, 0);
        EXPECT_EQ(m.step(slot_op(Kind::Fstat, 0)).modes.count(0600), 1u);
        ASSERT_EQ(m.step(slot_op(Kind::Close, 0)).want.err, 0);  // stored by close(2)
        EXPECT_EQ(m.step(chmod_op("f", -1, 0600)).want.err, 0);
        const Expect refused = m.step(chmod_op("f", -1, 0644));
        EXPECT_EQ(refused.want.err, shared ? EPERM : 0);
        const Expect st = m.step(path_op(Kind::Stat, "f"));
        EXPECT_EQ(st.modes.count(0600), 1u);
        EXPECT_EQ(st.modes.count(0644), 0u);

        // Closed twice over, the file is stored by the release that follows close(2).
        ASSERT_EQ(m.step(open_op(1, "g", O_WRONLY | O_CREAT)).want.err, 0);
        ASSERT_EQ(m.step(open_op(2, "g", O_RDONLY)).want.err, 0);
        ASSERT_EQ(m.step(pwrite_op(1, 0, 10)).want.n, 10);
        m.step(slot_op(Kind::Close, 2));
        m.step(slot_op(Kind::Close, 1));
        EXPECT_EQ(m.step(chmod_op("g", -1, 0640)).want.err, shared ? EPERM : 0);
        EXPECT_EQ(m.step(path_op(Kind::Stat, "g")).modes.count(0640), 0u);
        m.settle();
        EXPECT_EQ(m.step(path_op(Kind::Stat, "f")).modes.count(0600), 1u);
    }
}

// Under store faults the release storing the file may fail or answer late: a chmod after
// close(2) may then be stored with it or not.
TEST(FsModelTest, ChmodAfterTheCloseMayBeStoredWithALateReleaseUnderFaults) {
    Config cfg = direct();
    cfg.faults = true;
    Model m(cfg);
    ASSERT_EQ(m.step(open_op(1, "g", O_WRONLY | O_CREAT)).want.err, 0);
    ASSERT_EQ(m.step(open_op(2, "g", O_RDONLY)).want.err, 0);
    ASSERT_EQ(m.step(pwrite_op(1, 0, 10)).want.n, 10);
    m.step(slot_op(Kind::Close, 2));
    m.step(slot_op(Kind::Close, 1));
    EXPECT_EQ(m.step(chmod_op("g", -1, 0640)).want.err, 0);
    m.settle();
    EXPECT_EQ(m.file_at("g")->mode, (std::set<int>{0640, 0644}));
}

TEST(FsModelTest, KernelSplitsMakeSomeWritesUnpredictable) {
    // Through the page cache a write from inside a page may reach the daemon in two requests;
    // where the two would end differently the step is left out.
    Model m(Config{});
    m.step(open_op(0, "f", O_RDWR | O_CREAT));
    EXPECT_FALSE(m.applicable(pwrite_op(0, kLimit - 100, 200)));
    EXPECT_TRUE(m.applicable(pwrite_op(0, 0, 200)));
    EXPECT_TRUE(m.applicable(pwrite_op(0, 100, 200)));
}

TEST(FsModelTest, ShrinkKeepsTheStepsThatMatter) {
    std::vector<Op> ops;
    for (int i = 0; i < 40; ++i) ops.push_back(slot_op(Kind::Fsync, i));
    // Fails when slots 7 and 31 are both there.
    auto fails = [](const std::vector<Op>& v) {
        bool a = false, b = false;
        for (const auto& op : v) {
            a = a || op.slot == 7;
            b = b || op.slot == 31;
        }
        return a && b;
    };
    const std::vector<Op> small = shrink(ops, fails, 200);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[0].slot, 7);
    EXPECT_EQ(small[1].slot, 31);
}

// Another client's change is what every call sees afterwards (the runner waits past
// meta_expires): sizes, bytes, names. Names a descriptor holds are left alone; the steps read
// back from their text.
TEST(FsModelTest, AnotherClientsChangeIsSeenByTheNextCalls) {
    Model m(Config{});
    m.step(open_op(0, "f", O_RDWR | O_CREAT));
    m.step(pwrite_op(0, 0, 10));
    Op put = path_op(Kind::OtherPut, "f");
    put.len = 30;
    put.seed = 9;
    EXPECT_FALSE(m.applicable(put));  // open here
    m.step(slot_op(Kind::Close, 0));
    ASSERT_TRUE(m.applicable(put));
    m.step(put);
    EXPECT_EQ(m.step(path_op(Kind::Stat, "f")).want.size, 30);
    m.step(open_op(1, "f", O_RDONLY));
    const Expect read = m.step(slot_op(Kind::Pread, 1, 0, 100));
    ASSERT_EQ(read.reads.size(), 1u);
    EXPECT_EQ(read.reads.front(), pattern(9, 30));
    m.step(slot_op(Kind::Close, 1));

    Op fresh = put;
    fresh.path = "g";
    ASSERT_TRUE(m.applicable(fresh));
    m.step(fresh);
    Op gone = path_op(Kind::OtherDelete, "f");
    ASSERT_TRUE(m.applicable(gone));
    m.step(gone);
    EXPECT_EQ(m.step(path_op(Kind::Stat, "f")).want.err, ENOENT);
    EXPECT_EQ(m.step(path_op(Kind::Readdir, "")).want.names, std::vector<std::string>{"g"});
    m.step(path_op(Kind::Mkdir, "d"));
    EXPECT_FALSE(m.applicable(path_op(Kind::OtherDelete, "d")));
    EXPECT_FALSE(m.applicable(path_op(Kind::OtherDelete, "missing")));

    for (const Op& op : {put, gone}) {
        const auto back = parse_op(describe(op));
        ASSERT_TRUE(back.has_value()) << describe(op);
        EXPECT_EQ(describe(*back), describe(op));
    }
    EXPECT_NE(python_repro({put, gone}, make_profile("others", false)).find("other_put(\"f\", 9, 30)"),
              std::string::npos);
}

// A shrunk sequence may keep the first step of a pair without what made the second apply: the
// script then runs them one by one, as the runner does, and leaves out the step that no longer
// applies (here a write to a descriptor the first step closed, on a file already unlinked).
TEST(FsModelTest, ReproScriptPairsOnlyStepsThatStillApplyTogether) {
    Op close = slot_op(Kind::Close, 0);
    close.with_next = true;
    const std::vector<Op> ops = {open_op(0, "f", O_RDWR | O_CREAT), pwrite_op(0, 0, 10),
                                 path_op(Kind::Unlink, "f"), close, pwrite_op(0, 0, 10)};
    std::string script;
    ASSERT_NO_THROW(script = python_repro(ops, make_profile("direct", false)));
    EXPECT_EQ(script.find("both(lambda"), std::string::npos) << script;
    EXPECT_EQ(script.find("pw(0, 0, 7, 10)", script.find("lambda: c(0)")), std::string::npos)
        << script;

    Op open2 = open_op(1, "g", O_RDWR | O_CREAT);
    open2.with_next = true;
    const std::vector<Op> pair = {open2, pwrite_op(1, 0, 10)};
    script = python_repro(pair, make_profile("direct", false));
    EXPECT_NE(script.find("both(lambda"), std::string::npos) << script;
    // The write's expected answer counts the open before it.
    EXPECT_NE(script.find("pw(1, 0, 7, 10), 10)"), std::string::npos) << script;
}

}  // namespace
}  // namespace zarvo::tov::test::fsmodel
