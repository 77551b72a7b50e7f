#include "common/net/sock/NetApp.h"

#include "common/threading/AbstractApp.h"

NetApp* NetApp::OfCurrentThread() { return dynamic_cast<NetApp*>(Thread::CurrentApp()); }
