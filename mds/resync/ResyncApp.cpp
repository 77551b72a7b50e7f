/*
 * Resolves the resync hooks from the calling thread's application through CurrentAppAs.
 */
#include "mds/resync/ResyncApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"

ResyncApp* ResyncApp::OfCurrentThread() { return CurrentAppAs<ResyncApp>(); }
