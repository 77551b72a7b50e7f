/*
 * Resolves the calling thread's application to its ChunkApp interface by way of CurrentAppAs.
 */
#include "mds/chunks/ChunkApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"

namespace chunks {

ChunkApp* ChunkApp::OfCurrentThread() { return CurrentAppAs<ChunkApp>(); }

}  // namespace chunks
