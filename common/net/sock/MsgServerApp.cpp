/*
 * Delegates to AppCast, so the application object itself supplies the settings.
 */
#include "common/net/sock/MsgServerApp.h"

#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"

MsgServerApp* MsgServerApp::Of(AbstractApp* app) { return AppCast<MsgServerApp>(app); }
