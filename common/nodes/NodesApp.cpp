#include "common/nodes/NodesApp.h"

#include "common/threading/AbstractApp.h"

NodesApp* NodesApp::OfCurrentThread() { return dynamic_cast<NodesApp*>(Thread::CurrentApp()); }
