// What a write that cannot go on at once reports instead of waiting on its thread, the gate
// that keeps a write from taking memory that writes waiting before it need, and the signs that
// memory held by writes will come back. The write path of TovfsFileHandle, its windowed writer
// and DeferredWrites use them from request, waiter and task threads; the counters are atomics.
#pragma once

#include <cstdint>

namespace zarvo::tov::tovfs2 {

// Given to TovfsFileHandle::write by a caller that must not block: the write then takes only
// memory it can have at once, stops where it cannot go on, and says why; the caller tries the
// rest again later. Without it a write waits on its thread, as long as the pool lets it.
struct WriteWait {
    enum class Reason {
        kNone,    // the write went through
        kMemory,  // no buffer under the memory limit, or writes waiting before it need it
        kWindow,  // the file holds its window's worth of parts; its own uploads free them
    };
    // The write's place among the waiting ones: lower waited longer. A write that does not
    // wait yet comes after all of them.
    uint64_t rank = UINT64_MAX;
    Reason reason = Reason::kNone;

    bool waiting() const { return reason != Reason::kNone; }
};

// Decides whether a write may take memory now. Called by the write path with the handle's
// mutex held; an implementation takes only a lock of its own.
class WriteMemoryGate {
  public:
    virtual ~WriteMemoryGate() = default;
    // True when a write into file `ino`, which has `staged` bytes, at place `rank`, must leave
    // the memory to writes that wait for it before it: those of files further along, then
    // those that came first. So the writers that hold memory finish first and give it back.
    virtual bool must_yield(uint64_t ino, int64_t staged, uint64_t rank) const = 0;
};

// Part uploads under way: their buffers go back to the write pool when each ends.
int64_t write_uploads_in_flight();
// Grows with every write that staged bytes and with every upload that ended.
uint64_t write_progress();
void note_write_progress();

// Counts one upload under way from construction until end() (or destruction).
class UploadInFlight {
  public:
    UploadInFlight();
    ~UploadInFlight() { end(); }
    UploadInFlight(const UploadInFlight&) = delete;
    UploadInFlight& operator=(const UploadInFlight&) = delete;
    void end();

  private:
    bool _counted = true;
};

}  // namespace zarvo::tov::tovfs2
