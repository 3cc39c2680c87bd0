// setattr's changes of mode, owner, group and modification time (a size change is the
// truncation's business). Called from FUSE workers, with the inode of the request and the file
// handle of its descriptor, if any.
//
// The store keeps these in an object's metadata, which only a rewrite of the object changes. So
// a change is stored where that costs no request of its own: with the upload of a file that is
// still to come (the file is open and written, or created and not stored yet), or, for a
// directory, by rewriting its marker, which holds no data. Elsewhere, where the kernel checks
// the stored modes (default_permissions), a change that would differ from what is stored is
// refused with EPERM instead of being claimed; without that check it is accepted without
// effect, as nothing relies on it. Times are stored only with an upload and never refused.
#pragma once

#include <sys/stat.h>

#include <memory>

#include "meta/tovfs_inode.h"

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;
class TovOps;

// What of `change` differs from the attributes `shown`.
TovfsInode::AttrChange attr_difference(const struct stat& shown, TovfsInode::AttrChange change);
// A difference that cannot be stored: 0 (accepted without effect) or -EPERM.
int refuse_unstored(const TovfsInode::AttrChange& difference);

// `change` holds what setattr gives; fields equal to what the inode shows count as unchanged.
// fh: the handle of the descriptor the change came through, else null (the inode's own
// attached handle is asked then). 0 or a negative errno (-EPERM: refused).
int change_attrs(TovfsInode& inode, std::shared_ptr<TovfsFileHandle> fh,
                 TovfsInode::AttrChange change, TovOps& ops);

}  // namespace zarvo::tov::tovfs2
