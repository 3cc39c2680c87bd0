// The FUSE option parser's callback: hands positional arguments and -o items to
// the configuration record and answers -h and -v with the tovfs2 text followed
// by the FUSE library's own. Main thread only, before mounting.
#pragma once

struct fuse_args;

namespace zarvo::tov::tovfs2 {

// `data` is the Config to fill. Returns 0 to drop the argument, 1 to keep it
// for the FUSE library.
int fuse_opt_handler(void* data, const char* arg, int key, struct fuse_args* outargs);

}  // namespace zarvo::tov::tovfs2
