#include "mds/stats/StatsApp.h"

#include "common/threading/AbstractApp.h"

StatsApp* StatsApp::OfCurrentThread() { return dynamic_cast<StatsApp*>(Thread::CurrentApp()); }
