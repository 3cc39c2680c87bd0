// The daemon's lock types: the store client's annotated wrappers of the standard mutexes, so
// that clang's thread-safety analysis checks every lock of both (see kucsdk/util/mutex.h).
#pragma once

#include "common/thread_annotations.h"
#include "kucsdk/util/mutex.h"

namespace zarvo::tov::tovfs2 {

using sdk::CondVar;
using sdk::Mutex;
using sdk::MutexLock;
using sdk::SharedLock;
using sdk::SharedMutex;
using sdk::UniqueLock;
using sdk::WriteLock;

}  // namespace zarvo::tov::tovfs2
