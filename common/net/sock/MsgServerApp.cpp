#include "common/net/sock/MsgServerApp.h"

#include "common/threading/AbstractApp.h"

MsgServerApp* MsgServerApp::Of(AbstractApp* app) { return dynamic_cast<MsgServerApp*>(app); }
