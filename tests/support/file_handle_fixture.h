// A TovfsFileHandle over the in-memory store (behind a fault injector), with its own pools, task
// manager and inode cache, and a model of the bytes the file should hold: the base of the unit
// tests of the write, flush and upload paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "mem/mem_pool.h"
#include "meta/inode_cache.h"
#include "sched/task_mgr.h"
#include "support/cfg_restore.h"
#include "support/fake_tov_client.h"
#include "support/faulty_tov_client.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::test {

// Deterministic bytes for a seed.
std::string make_content(size_t size, unsigned seed);

// Store requests of the upload path.
struct UploadRequests {
    int puts = 0;
    int parts = 0;
    int completes = 0;
    int inits = 0;
    int aborts = 0;
    bool operator==(const UploadRequests&) const = default;
};
std::ostream& operator<<(std::ostream& os, const UploadRequests& r);

class FileHandleFixture : public ::testing::Test {
  public:
    // Part size of most tests: small enough to keep many parts cheap.
    static constexpr int64_t kP = 64 * 1024;
    static inline const std::string kKey = "dir/file";

  protected:
    // Memory files up to 4 parts; streams detected by size only (the count threshold is high);
    // classic staging; no workers until open() asks for them.
    FileHandleFixture();
    ~FileHandleFixture() override;

    // Opens a handle of `type` on kKey: a new file, or one holding `existing`. The write pool
    // gets buffers of the current cfg._multipart_size. Starts `workers` task workers. Request
    // counts start at zero afterwards.
    void open(std::optional<std::string> existing = std::nullopt,
              tovfs2::TovfsFileOpType type = tovfs2::TovfsFileOpType::Invalid, int workers = 0);
    // Cycles `count` buffers full of non-zero bytes through the write pool, as a busy daemon's
    // pool holds them: staged files must not count on fresh buffers being zero.
    void dirty_write_pool(int count);

    // Writes `len` fresh bytes at offset; the model takes them when the write was whole.
    int64_t write(int64_t offset, int64_t len);
    // Sequential writes of `chunk` bytes from `from` up to `to`; stops at the first short
    // result and returns it, else 0.
    int64_t write_run(int64_t from, int64_t to, int64_t chunk);
    // handle->truncate_to; the model follows on success.
    int truncate_to(int64_t size);
    // The whole file as read() returns it, in reads of one part; "error N" on failure.
    std::string read_back();

    UploadRequests requests() const;
    // Runs what the task manager holds, as a worker would (only without workers).
    void run_queued();

    CfgRestore restore_cfg{tovfs2::cfg._multipart_size,     tovfs2::cfg._max_mem_file_size,
                           tovfs2::cfg._seq_write_size,     tovfs2::cfg._seq_write_count,
                           tovfs2::cfg._write_ahead_window, tovfs2::cfg._mem_limit,
                           tovfs2::cfg._mem_shrink_interval, tovfs2::cfg._multi_thread,
                           tovfs2::cfg._append_buffer_size, tovfs2::cfg._block_size};
    FakeTovClient store;
    FaultyTovClient faulty{store};
    tovfs2::TovOps ops{&faulty};
    tovfs2::MemPool read_pool{"read", 4096};
    std::unique_ptr<tovfs2::MemPool> write_pool;
    tovfs2::WorkMemPool work_pool;
    tovfs2::InodeCache cache;
    tovfs2::TaskMgr mgr;
    tovfs2::TovfsInodePtr inode;
    std::shared_ptr<tovfs2::TovfsFileHandle> handle;
    tovfs2::WriteMemoryGate* gate = nullptr;  // given to handles made by open()
    std::string model;  // what the file should hold

  private:
    tovfs2::TovOps* _saved_ops;
    unsigned _seed = 0;
};

}  // namespace zarvo::tov::test
