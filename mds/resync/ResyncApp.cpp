#include "mds/resync/ResyncApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"

ResyncApp* ResyncApp::OfCurrentThread() { return dynamic_cast<ResyncApp*>(Thread::CurrentApp()); }
