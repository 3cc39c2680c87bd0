/*
 * Implements the fixture's helpers. The constructor sets small parts in the global cfg and points
 * the global ops at this fixture's ops. open() builds the inode and handle over the fake store
 * behind the fault injector. The write and truncate helpers change `model` only when the handle
 * accepted the whole call, so a test compares read_back() with model. The destructor releases
 * holds first, then drops the handle, stops the manager and restores the saved ops.
 */
#include "support/file_handle_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "mem/read_buffer_ctx.h"

namespace zarvo::tov::test {

using tovfs2::cfg;

std::string make_content(size_t size, unsigned seed) {
    // The same seed always gives the same bytes; each byte is the low byte of one generator
    // output.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::ostream& operator<<(std::ostream& os, const UploadRequests& r) {
    return os << "{puts=" << r.puts << " parts=" << r.parts << " completes=" << r.completes
              << " inits=" << r.inits << " aborts=" << r.aborts << "}";
}

FileHandleFixture::FileHandleFixture() {
    // With kP = 64 KiB, memory files reach at most 256 KiB.
    cfg._multipart_size = kP;
    cfg._max_mem_file_size = 4 * kP;
    cfg._seq_write_size = 0;
    cfg._seq_write_count = 1000;
    cfg._write_ahead_window = 0;
    cfg._mem_limit = 1LL << 30;
    cfg._mem_shrink_interval = 0;
    cfg._multi_thread = 0;
    cfg._append_buffer_size = 0;
    // Saved so that the destructor can put the global pointer back for the next test.
    _saved_ops = tovfs2::g_tov_ops;
    tovfs2::g_tov_ops = &ops;  // the inode cache HEADs through it
}

FileHandleFixture::~FileHandleFixture() {
    // Released first so that no call through faulty stays blocked while the handle is dropped and
    // the manager stopped.
    faulty.release_all();
    handle.reset();
    mgr.stop();
    tovfs2::g_tov_ops = _saved_ops;
}

void FileHandleFixture::open(std::optional<std::string> existing, tovfs2::TovfsFileOpType type,
                             int workers) {
    tovfs2::install_file_handle_hooks();
    // Made here rather than in the constructor, so its buffer size follows a cfg._multipart_size
    // that the test set before open().
    write_pool = std::make_unique<tovfs2::MemPool>("write", cfg._multipart_size);
    int err = 0;
    if (existing) {
        store.add(kKey, *existing);
        inode = cache.ref(kKey, &err, false);
    } else {
        inode = cache.ref_create(kKey, S_IFREG | 0644, 0, 0, err);
    }
    ASSERT_TRUE(inode) << err;
    model = existing.value_or("");
    // Set before mgr.start() so the manager starts this many workers.
    cfg._multi_thread = workers;
    mgr.start();
    tovfs2::FileHandleEnv env{&ops,      &cache,     &mgr,    &read_pool, write_pool.get(),
                              &work_pool, nullptr, gate};
    handle = std::make_shared<tovfs2::TovfsFileHandle>(inode->ino(), type,
                                                       static_cast<int64_t>(model.size()), env);
    // Clears the requests of setup, such as store.add and the cache's HEAD, so tests count only
    // their own calls.
    store.reset_counts();
}

void FileHandleFixture::dirty_write_pool(int count) {
    constexpr uint64_t kOtherIno = 999999;
    std::vector<tovfs2::BufferPtr> taken;
    for (int i = 0; i < count; ++i) {
        tovfs2::BufferPtr buf = write_pool->acquire(kOtherIno, 0);
        ASSERT_TRUE(buf) << i;
        std::memset(buf->data(), 0xA5, buf->max_size());
        taken.push_back(std::move(buf));
    }
    // Every buffer is taken before any is released, so `count` distinct buffers are dirtied.
    for (tovfs2::BufferPtr& buf : taken) write_pool->release(buf, kOtherIno);
}

int64_t FileHandleFixture::write(int64_t offset, int64_t len) {
    const std::string data = make_content(static_cast<size_t>(len), ++_seed);
    const int64_t n = handle->write(data.data(), data.size(), offset);
    if (n == len) {
        const auto end = static_cast<size_t>(offset + len);
        // For example, with a 10-byte model, a write of 5 at offset 20 grows it to 25 with zero
        // bytes at 10..19.
        if (model.size() < end) model.resize(end, '\0');
        model.replace(static_cast<size_t>(offset), data.size(), data);
    }
    return n;
}

int64_t FileHandleFixture::write_run(int64_t from, int64_t to, int64_t chunk) {
    for (int64_t pos = from; pos < to; pos += chunk) {
        // For example, 0 to 150000 in chunks of 65536 writes 65536, 65536, then 18928.
        const int64_t len = std::min(chunk, to - pos);
        if (const int64_t n = write(pos, len); n != len) return n;
    }
    return 0;
}

int FileHandleFixture::truncate_to(int64_t size) {
    const int rc = handle->truncate_to(size);
    if (rc == 0) model.resize(static_cast<size_t>(size), '\0');
    return rc;
}

std::string FileHandleFixture::read_back() {
    std::string out;
    for (;;) {
        tovfs2::ReadBufferCtx ctx;
        const int64_t n = handle->read(ctx, static_cast<size_t>(cfg._multipart_size),
                                       static_cast<off_t>(out.size()), 0);
        if (n < 0) return "error " + std::to_string(n);
        for (size_t i = 0; i < ctx.count(); ++i) out.append(ctx.piece(i).mem, ctx.piece(i).size);
        work_pool.release_buffer(ctx.ext_buffer());
        if (n == 0) return out;
    }
}

UploadRequests FileHandleFixture::requests() const {
    return {store.count(FakeTovClient::kPut), store.count(FakeTovClient::kUploadPart),
            store.count(FakeTovClient::kCompleteMultipart),
            store.count(FakeTovClient::kInitMultipart),
            store.count(FakeTovClient::kAbortMultipart)};
}

void FileHandleFixture::run_queued() {
    while (mgr.pending_task_count() > 0) {
        // Each task runs on the calling thread until none is pending.
        if (tovfs2::TaskPtr t = mgr.get_task()) t->process();
    }
}

}  // namespace zarvo::tov::test
