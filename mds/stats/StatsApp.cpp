/*
 * Finds the application through the calling thread, so callers pass no pointer.
 */
#include "mds/stats/StatsApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
StatsApp* StatsApp::OfCurrentThread() { return CurrentAppAs<StatsApp>(); }
