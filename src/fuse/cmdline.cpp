#include "fuse/cmdline.h"

#include <fuse_lowlevel.h>
#include <fuse_opt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg.h"

namespace zarvo::tov::tovfs2 {

int fuse_opt_handler(void* data, const char* arg, int key, struct fuse_args* /*outargs*/) {
    Config& conf = *static_cast<Config*>(data);
    if (key == FUSE_OPT_KEY_NONOPT) return conf.take_positional(arg);
    if (key != FUSE_OPT_KEY_OPT) return 1;
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        conf.print_help();
        fuse_cmdline_help();
        fuse_lowlevel_help();
        std::fflush(stdout);
        std::exit(0);
    }
    if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0) {
        conf.print_version();
        std::printf("FUSE library %s, low-level API\n", fuse_pkgversion());
        std::fflush(stdout);
        std::exit(0);
    }
    return conf.take_option(arg);
}

}  // namespace zarvo::tov::tovfs2
