// TovfsFileHandle's entry for writes of appendable objects: the check that a write can be an
// append, then the append writer.
#include <cerrno>

#include "common/log.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

int64_t TovfsFileHandle::append_write(const char* buf, size_t size, off_t offset, bool o_append) {
    if (!o_append) {
        // The store only adds bytes at the end of the object. A write elsewhere (a header
        // rewrite, dd seek=) would land at the end and corrupt the file while reporting
        // success, so it is refused; writing at the end is an append like any other.
        const int64_t end = _ops_append->end_offset();
        if (offset != end) {
            auto inode = get_inode();
            LOG_WARN("append file written off its end, refused: key={} offset={} size={} end={}",
                     inode ? inode->get_key() : "unknown", offset, size, end);
            return -ESPIPE;
        }
    }
    return _ops_append->write(buf, size);
}

}  // namespace zarvo::tov::tovfs2
