/*
 * Delegates to CurrentAppAs, so the answer depends on the calling thread.
 */
#include "common/net/sock/NetApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
NetApp* NetApp::OfCurrentThread() { return CurrentAppAs<NetApp>(); }
