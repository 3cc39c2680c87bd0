// The thread-safety attribute macros (GUARDED_BY, REQUIRES, ...). One definition serves the
// daemon and the store client, which must not include the daemon's headers.
#pragma once

#include "kucsdk/util/thread_annotations.h"
