#include "fuse/cmdline.h"

#include <fuse_lowlevel.h>
#include <fuse_opt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/cfg.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Options of an fstab line that only mount(8), systemd or the FUSE mount helper act on. The
// helper drops most of them before starting the daemon; they are dropped here too, so that
// another helper, or a command line copied from fstab, does not fail the mount.
bool is_mount_only_option(std::string_view opt) {
    constexpr std::string_view kNames[] = {"_netdev", "nofail", "auto",  "noauto", "user",
                                           "users",   "nouser", "owner", "group",  "defaults"};
    for (std::string_view name : kNames) {
        if (opt == name) return true;
    }
    return opt.starts_with("x-") || opt.starts_with("comment=");
}

}  // namespace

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
    if (is_mount_only_option(arg)) return 0;
    return conf.take_option(arg);
}

}  // namespace zarvo::tov::tovfs2
