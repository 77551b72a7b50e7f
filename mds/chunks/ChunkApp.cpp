#include "mds/chunks/ChunkApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"

namespace chunks {

ChunkApp* ChunkApp::OfCurrentThread() { return dynamic_cast<ChunkApp*>(Thread::CurrentApp()); }

}  // namespace chunks
