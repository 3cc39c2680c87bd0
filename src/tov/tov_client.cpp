/*
 * Maps store HTTP statuses to negative errnos, and gives ITovClient a default batch rename built
 * from one rename_object call per pair.
 */
#include "tov/tov_client.h"

#include <cerrno>

namespace zarvo::tov::tovfs2 {

int status_to_errno(int status) {
    switch (status) {
        case 400:
            return -EINVAL;
        case 403:
            return -EACCES;
        case 404:
            return -ENOENT;
        case 409:
        // Conflict (409) and unavailable (503) share -EAGAIN.
        case 503:
            return -EAGAIN;
        case 416:
            return -ERANGE;
        case 429:
            return -EBUSY;
        default:
            return -EIO;
    }
}

int ITovClient::rename_batch(std::vector<RenamePair>* pairs, const std::atomic<bool>* cancel) {
    int failed = 0;
    for (auto& pair : *pairs) {
        // A pair that already carries an error is counted again but never retried.
        if (pair.err != 0) {
            ++failed;
            continue;
        }
        if (cancel != nullptr && cancel->load()) return -EINTR;
        pair.err = rename_object(pair.src, pair.dst);
        if (pair.err != 0) ++failed;
    }
    return failed;
}

}  // namespace zarvo::tov::tovfs2
