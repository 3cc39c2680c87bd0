// meta-cache-fill: fills the daemon's inode cache with names the kernel has forgotten (each made
// from a listing entry, looked up once, then forgotten, as `ls -l` of a large tree leaves them)
// and prints the resident memory of the process before and after, for bench/meta-cache.sh.
//
//   meta-cache-fill NAMES
//
// prints "names=N kept=K rss_before_kib=A rss_after_kib=B bytes_per_name=C".
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/cfg.h"
#include "meta/inode_cache.h"

namespace tovfs2 = zarvo::tov::tovfs2;

namespace {

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::atol(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: meta-cache-fill NAMES\n");
        return 2;
    }
    const long names = std::atol(argv[1]);
    tovfs2::cfg._meta_expires = 60;
    tovfs2::cfg._meta_forgotten_max = names;
    const long before = rss_kib();
    char key[96];
    char etag[40];
    for (long i = 0; i < names; ++i) {
        // Names as a data set has them: a directory per thousand files.
        std::snprintf(key, sizeof key, "datasets/train/shard-%05ld/part-%06ld.parquet", i / 1000,
                      i);
        const auto n = static_cast<unsigned>(i);
        std::snprintf(etag, sizeof etag, "%08x%08x%08x%08x", n, n * 7, n * 13, n * 31);
        struct stat st {};
        st.st_mode = S_IFREG | 0666;
        st.st_size = 1 + i % 100000;
        st.st_mtime = 1700000000 + i;
        auto inode = tovfs2::g_inode_cache.ref_from_read_dir(
            key, st, tovfs2::TovfsInode::Clock::now(), nullptr, etag);
        if (!inode) {
            std::fprintf(stderr, "no inode for %s\n", key);
            return 1;
        }
        tovfs2::g_inode_cache.unref(inode);
    }
    const long after = rss_kib();
    std::printf("names=%ld kept=%zu rss_before_kib=%ld rss_after_kib=%ld bytes_per_name=%.0f\n",
                names, tovfs2::g_inode_cache.forgotten_count(), before, after,
                (after - before) * 1024.0 / static_cast<double>(names));
    return 0;
}
