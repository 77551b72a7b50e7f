/*
 * Makes the thread that runs it sleep for delay_ms_, or returns at once if its ResyncApp has no
 * resync running.
 */
#include "mds/resync/DelayWork.h"

#include <chrono>
#include <thread>

#include "mds/resync/ResyncApp.h"

void DelayWork::Process(char*, unsigned, char*, unsigned) {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  if (app == nullptr || !app->mirror_resync_running()) return;
  if (sleep_) {
    sleep_(delay_ms_);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  }
}
